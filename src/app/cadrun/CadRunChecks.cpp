// The start's checks at the click, on the run's own settings: the input and
// output it names, the folder's plan, a writable output folder, then the
// questions the user answers before anything is signed in, estimated or
// charged. GUI thread only.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchFilePlanner.h"
#include "batch/OutputNamePolicy.h"
#include "translation/resources/GlossaryMatcher.h"
#include "ui/views/OutputFolderCheck.h"

#include <QDateTime>
#include <QFileInfo>

int CadRun::converterRequirement(const QStringList &inputPaths, CadOutputFormat format)
{
    const bool dwgOutput = format == CadOutputFormat::Dwg;
    for (const QString &path : inputPaths) {
        if (QFileInfo(path).suffix().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0)
            return dwgOutput ? 3 : 1;
    }
    return dwgOutput ? 2 : 0;
}

void CadRun::checkStart(const CadConverterState &converter)
{
    using Kind = CadRunFailure::Kind;
    using Box = CadRunFailure::Box;
    m_startAsk = StartAsk::None;
    m_startPlan.reset();
    if (!m_settings)
        return;
    const CadRunSettings &settings = *m_settings;
    const QString input = settings.inputPath;
    const QString output = settings.outputPath;
    const CadWriteMode mode = CadRunRecords::writeModeFromKey(settings.writeMode);
    const CadOutputFormat format = CadRunRecords::outputFormatFromKey(settings.outputFormat);

    QStringList inputs;
    if (!QFileInfo(input).isDir()) {
        if (!BatchFilePlanner::isSupportedCadFile(input)) {
            endStart(QString(), QString(), Kind::UnsupportedInput, Box::Warning, tr("不支持的文件格式"),
                     tr("只能翻译可读取的 DXF 和 DWG 文件。"), false);
            return;
        }
        const QString expectedSuffix = format == CadOutputFormat::Dwg ? QStringLiteral("dwg") : QStringLiteral("dxf");
        if (QFileInfo(output).suffix().compare(expectedSuffix, Qt::CaseInsensitive) != 0) {
            endStart(QString(), QString(), Kind::OutputName, Box::Warning, tr("输出路径无效"),
                     tr("输出文件扩展名必须与所选图纸格式一致。"), false);
            return;
        }
        // An output that names the input itself (directly or through a link)
        // is never older than the input, so this also keeps the input safe.
        if (OutputNamePolicy::isOutputUpToDate(QFileInfo(input), QFileInfo(output))) {
            endStart(QString(), QString(), Kind::UpToDate, Box::Information, tr("无需重复翻译"),
                     tr("输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n如需重新翻译，请修改源文件、更换输出路径，或删除现有输出文件。"),
                     false);
            return;
        }
        inputs << input;
    } else {
        BatchFilePlan plan = BatchFilePlanner::createPlan(input, output, settings.sourceLanguage,
                                                          settings.targetLanguage, mode, format);
        if (!plan.ok) {
            endStart(QString(), QString(), Kind::FolderScan, Box::Warning, tr("批量扫描失败"), plan.error, false);
            return;
        }
        for (const BatchFileItem &item : std::as_const(plan.items))
            inputs << item.inputPath;
        m_startPlan = std::move(plan);
    }

    // A folder that cannot take the results is named now, before any
    // estimate, charge or translation is spent on them.
    const OutputFolderCheck writable = checkOutputFolder(m_startPlan ? output : QFileInfo(output).absolutePath());
    if (!writable.ok()) {
        Q_EMIT diagnosticLine(CadRunLog::kError, writable.detail);
        m_startPlan.reset();
        endStart(QString(), QString(), Kind::OutputFolder, Box::Warning, tr("输出文件夹不可写入"),
                 writable.userMessage, false);
        return;
    }

    if (!inputs.isEmpty() && !converter.available) {
        const int requirement = converterRequirement(inputs, format);
        if (requirement != 0 || !converter.noticeShown) {
            m_startAsk = StartAsk::Converter;
            m_converterRequirement = requirement;
            Q_EMIT converterMissing(input, requirement);
            return;
        }
    }
    askBilingualMode();
}

void CadRun::answerConverterMissing(bool continueWithDxf)
{
    if (m_startAsk != StartAsk::Converter)
        return;
    m_startAsk = StartAsk::None;
    // Without the converter a DWG input or output cannot be made at all.
    if (m_converterRequirement != 0 || !continueWithDxf) {
        m_startPlan.reset();
        endStart(QString(), QString(), CadRunFailure::Kind::ConverterMissing, CadRunFailure::Box::None, QString(),
                 QString(), false);
        return;
    }
    askBilingualMode();
}

void CadRun::askBilingualMode()
{
    const CadRunSettings &settings = *m_settings;
    if (CadRunRecords::writeModeFromKey(settings.writeMode) == CadWriteMode::Replace) {
        acceptStart();
        return;
    }
    if (GlossaryMatcher::normalizeLanguage(settings.sourceLanguage) == QLatin1String("auto")) {
        m_startPlan.reset();
        endStart(QString(), QString(), CadRunFailure::Kind::SourceLanguage, CadRunFailure::Box::Warning,
                 tr("请选择源语言"), tr("原文前插入/原文后追加必须明确选择源语言，不能使用自动识别。"), false);
        return;
    }
    m_startAsk = StartAsk::Bilingual;
    Q_EMIT bilingualModeToConfirm();
}

void CadRun::answerBilingualMode(bool accepted)
{
    if (m_startAsk != StartAsk::Bilingual)
        return;
    m_startAsk = StartAsk::None;
    if (!accepted) {
        m_startPlan.reset();
        endStart(QString(), QString(), CadRunFailure::Kind::BilingualDeclined, CadRunFailure::Box::None, QString(),
                 QString(), false);
        return;
    }
    acceptStart();
}

void CadRun::acceptStart()
{
    std::optional<BatchFilePlan> plan = std::exchange(m_startPlan, std::nullopt);
    // The run's clock counts from the click the user last answered.
    markStarted(QDateTime::currentMSecsSinceEpoch());
    setRunning(true, false);
    const quint64 epoch = m_epoch;
    Q_EMIT startChecked(m_settings->inputPath, plan);
    if (epoch == m_epoch)
        signIn(plan);
}
