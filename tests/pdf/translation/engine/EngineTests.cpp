#include "EngineTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>

namespace EngineTests {

QString fixture(const QString &name)
{
    return QDir(TestSupport::sourceDir()).filePath(QStringLiteral("tests/data/pdf/translation/") + name);
}

QString doctool()
{
    return QDir(TestSupport::binDir()).filePath(QStringLiteral("doctool"));
}

QStringList translateArgs(const QUrl &endpoint, const QString &keyVariable, const QStringList &options,
                          const QString &in, const QString &out)
{
    return QStringList{QStringLiteral("pdf"),        QStringLiteral("translate"), QStringLiteral("--endpoint"),
                       endpoint.toString(),          QStringLiteral("--key-env"), keyVariable,
                       QStringLiteral("--ca-file"),  ChatCompletionsServer::caCertificateFile()}
           + options + QStringList{in, out};
}

DocumentTaskConfig task(const QString &input, const QString &output, const QUrl &endpoint)
{
    DocumentTaskConfig config;
    config.inputPath = input;
    config.outputPath = output;
    config.targetLanguage = QStringLiteral("zh-CN");
    config.pdfTranslationChannel = 0;
    config.credential.apiKey = "sk-engine-test";
    config.credential.chatCompletionsUrl = endpoint;
    config.credential.model = QStringLiteral("deepseek-v4-flash");
    return config;
}

TelvoPdf::PdfDocumentEngine::ProgressCallback Recorder::progress()
{
    return [this](int percent, const QString &stage) {
        QMutexLocker lock(&m_mutex);
        m_percents.append(percent);
        m_stages.append(stage);
    };
}

TelvoPdf::PdfDocumentEngine::LogCallback Recorder::log()
{
    return [this](const QString &level, const QString &message) {
        QMutexLocker lock(&m_mutex);
        m_logs.append(level + QLatin1Char(' ') + message);
    };
}

TelvoPdf::PdfDocumentEngine::LogCallback Recorder::diagnostics()
{
    return [this](const QString &level, const QString &message) {
        QMutexLocker lock(&m_mutex);
        m_diagnostics.append(level + QLatin1Char(' ') + message);
    };
}

QList<int> Recorder::percents() const
{
    QMutexLocker lock(&m_mutex);
    return m_percents;
}

QStringList Recorder::stages() const
{
    QMutexLocker lock(&m_mutex);
    return m_stages;
}

QStringList Recorder::logs() const
{
    QMutexLocker lock(&m_mutex);
    return m_logs;
}

QStringList Recorder::diagnosticLines() const
{
    QMutexLocker lock(&m_mutex);
    return m_diagnostics;
}

TelvoPdf::detail::PdfPipelineRun StandIn::run()
{
    return [this](std::shared_ptr<plexa::translation::ITranslationClient>, const std::string &input,
                  const std::string &output, const plexa::translation::PdfTranslateOptions &options) {
        ++calls;
        seen = options;
        seenInput = input;
        seenOutput = output;
        if (!outputBytes.isEmpty())
            TestSupport::writeFile(QString::fromStdString(output), outputBytes);
        plexa::translation::PdfTranslateResult answer = result;
        answer.output_path = output;
        return answer;
    };
}

} // namespace EngineTests
