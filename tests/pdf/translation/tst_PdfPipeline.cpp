#include "PipelineTests.h"

#include "pdf/translation/PdfTranslator.h"
#include "pdf/translation/PdfTranslator_p.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"
#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace plexa::translation;

namespace PipelineTests {

QString committedPdf(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/translation/") + name + QStringLiteral(".pdf");
}

QString generatedPdf(const QString &dir, const QString &name)
{
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".pdf");
    if (QFileInfo::exists(path))
        return path;
    const TestSupport::ProcessResult made = TestSupport::run(
        TestSupport::python(),
        {TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/make_translation_pdfs.py"), dir, name}, {}, 300000);
    if (made.exitCode != 0) {
        qWarning("%s", made.err.constData());
        return {};
    }
    return QFileInfo::exists(path) ? path : QString();
}

QByteArray fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

QStringList strayFiles(const QString &dir, const QStringList &expected)
{
    QStringList stray = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : expected)
        stray.removeAll(name);
    return stray;
}

} // namespace PipelineTests

namespace {

using namespace PipelineTests;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

class PdfPipelineTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_inputs; // generated once for the program

    std::shared_ptr<ITranslationClient> client(const QString &from, const QString &to)
    {
        TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options o;
        o.apiKey = "sk-loopback";
        o.endpoint = m_server.url();
        o.sourceLanguage = from;
        o.targetLanguage = to;
        o.concurrency = 1;
        return std::make_shared<TelvoPdf::TelvoPdfDeepSeekLeaseClient>(o);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        m_inputs = TestSupport::makeTempDir();
    }

    void init()
    {
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
    }

    void translatesTheEnglishSheet()
    {
        auto out = TestSupport::makeTempDir();
        const QString input = committedPdf("english-sheet");
        const QByteArray before = fileSha256(input);
        PdfTranslateOptions options;
        options.source_language = "en";
        std::vector<PdfTranslateProgress> events;
        options.progress = [&events](const PdfTranslateProgress &p) { events.push_back(p); };
        const PdfTranslator translator(client("en", "zh-CN"));
        const QString output = out->filePath("out.pdf");
        const PdfTranslateResult result = translator.translate(utf8(input), utf8(output), options);
        for (const auto &e : events)
            qDebug("%s %d %llu/%llu %s", e.stage.c_str(), e.page, (unsigned long long)e.done,
                   (unsigned long long)e.total, e.message.c_str());
        for (const auto &n : result.notes)
            qDebug("note %s", n.c_str());
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(fileSha256(input), before);
        QCOMPARE(strayFiles(out->path(), {"out.pdf"}), QStringList());
    }
};

} // namespace

std::unique_ptr<QObject> makePdfPipelineTest()
{
    return std::make_unique<PdfPipelineTest>();
}


#include "tst_PdfPipeline.moc"
