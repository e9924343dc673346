/*
 * Finds the OCR models next to the built binary and has a Python script write scan pages, so tests
 * can fail early with a clear message.
 */
#include "support/OcrModels.h"

#include "support/TestSupport.h"

#include <QFileInfo>

namespace TestSupport {

QString ocrModelsDir(QString *error)
{
    const QString dir = binaryDir() + QStringLiteral("/Resources/pdf-ocr-models");
    // Stops at the first missing file, so the error names one even if several are missing.
    for (const char *name : {"det.onnx", "rec.onnx", "ppocr_keys_v1.txt"}) {
        if (!QFileInfo(dir + QLatin1Char('/') + QLatin1String(name)).isFile()) {
            if (error) {
                *error = QStringLiteral("OCR model %1 missing in %2: run scripts/install-deps, then cmake")
                             .arg(QLatin1String(name), dir);
            }
            return {};
        }
    }
    return dir;
}

ProcessResult makeScans(const QString &dir, const QStringList &pages)
{
    return run(python(), QStringList{sourceDir() + QStringLiteral("/tests/data/ocr/make_scans.py"), dir} + pages);
}

} // namespace TestSupport
