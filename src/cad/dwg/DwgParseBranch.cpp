/*
 * Adapts DwgConverter to the callable types that the DXF parser and the writer router accept, and
 * registers both adapters. Each conversion lambda runs the converter when it is called and copies
 * the result's fields into the receiver's own outcome type, so neither receiver handles a
 * DwgConversionResult.
 */
#include "cad/dwg/DwgParseBranch.h"

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"

DxfConverterBranch dwgConverterBranch()
{
    DxfConverterBranch branch;
    branch.available = [] { return DwgConverter::available(); };
    branch.snapshotWorkPath = []() -> QString {
        // The empty path and -1 select the configured location and limit, read anew at each call,
        // so a changed setting takes effect without installing the branch again. An empty return
        // means that the cache folder could not be created.
        OdaCacheStorage storage(QString(), -1);
        return storage.ensureReady(nullptr) ? storage.workPath() : QString();
    };
    branch.convertToDxf = [](const QString &input, const QString &outputDxf) {
        const DwgConversionResult converted = DwgConverter::convertToDxf(input, outputDxf, true);
        DxfConverterOutcome outcome;
        outcome.success = converted.success;
        outcome.errorMessage = converted.errorMessage;
        outcome.failureKind = converted.failureKind;
        outcome.converterLabel = converted.converterLabel;
        outcome.notice = converted.notice;
        return outcome;
    };
    return branch;
}

CadDwgOutputConverter dwgOutputConverter()
{
    return [](const QString &dxfPath, const QString &dwgPath) {
        const DwgConversionResult converted = DwgConverter::convertFromDxf(dxfPath, dwgPath);
        return CadDwgOutputOutcome{converted.success, converted.errorMessage, converted.failureKind};
    };
}

void installDwgConverterBranch()
{
    NativeDxfParser::setConverterBranch(dwgConverterBranch());
    CadWriterRouter::setDwgOutputConverter(dwgOutputConverter());
}
