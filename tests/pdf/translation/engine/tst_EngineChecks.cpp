// The checks before the pipeline runs: the lease, the paths in order, the
// channel and language handed on, and where the OCR models are looked for.

#include "EngineTests.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <unistd.h>

using EngineTests::Recorder;
using EngineTests::StandIn;
using TelvoPdf::detail::executePdfTask;

namespace {

const QString kLease = QStringLiteral("PDF translation requires a valid account DeepSeek credential lease.");
const QString kCancelled = QStringLiteral("PDF translation was cancelled.");
const QString kUnreadable = QStringLiteral("The PDF input is not readable.");
const QString kSameFile = QStringLiteral("The PDF output path must be different from the source file.");
const QString kExists = QStringLiteral("The PDF output already exists; overwrite is disabled.");
const QString kNoFolder = QStringLiteral("Could not create the PDF output directory.");

} // namespace

class EngineChecksTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_input;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    DocumentTaskResult runWith(const DocumentTaskConfig &config, StandIn *standIn, Recorder *recorder = nullptr,
                               bool cancel = false)
    {
        Recorder local;
        Recorder *r = recorder ? recorder : &local;
        return executePdfTask(config, r->progress(), r->log(), [cancel] { return cancel; }, r->diagnostics(),
                              standIn->run());
    }

private Q_SLOTS:
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_input = path(QStringLiteral("in.pdf"));
        QVERIFY(QFile::copy(EngineTests::fixture(QStringLiteral("english-sheet.pdf")), m_input));
    }

    void lease_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("expirySeconds"); // 0: no expiry
        QTest::addColumn<bool>("usable");
        QTest::newRow("no expiry") << QByteArray("k") << "https://h.example/chat/completions" << 0 << true;
        QTest::newRow("scheme in capitals") << QByteArray("k") << "HTTPS://h.example/chat/completions" << 0 << true;
        QTest::newRow("two minutes left") << QByteArray("k") << "https://h.example/v1" << 120 << true;
        QTest::newRow("30 s left") << QByteArray("k") << "https://h.example/v1" << 30 << false;
        QTest::newRow("expired") << QByteArray("k") << "https://h.example/v1" << -5 << false;
        QTest::newRow("no key") << QByteArray() << "https://h.example/v1" << 0 << false;
        QTest::newRow("plain http") << QByteArray("k") << "http://h.example/v1" << 0 << false;
        QTest::newRow("no URL") << QByteArray("k") << "" << 0 << false;
    }

    void lease()
    {
        QFETCH(QByteArray, key);
        QFETCH(QString, url);
        QFETCH(int, expirySeconds);
        QFETCH(bool, usable);
        DocumentTaskConfig config = EngineTests::task(m_input, path(QStringLiteral("out.pdf")));
        config.credential.apiKey = key;
        config.credential.chatCompletionsUrl = QUrl(url);
        if (expirySeconds != 0)
            config.credential.expiresAt = QDateTime::currentDateTimeUtc().addSecs(expirySeconds);
        QCOMPARE(TelvoPdf::detail::isUsablePdfCredential(config.credential, QDateTime::currentDateTimeUtc()), usable);

        StandIn standIn;
        const DocumentTaskResult result = runWith(config, &standIn);
        QCOMPARE(standIn.calls, usable ? 1 : 0);
        if (!usable) {
            QVERIFY(!result.success);
            QCOMPARE(result.errorMessage, kLease);
        }
    }

    // Several checks fail at once: the first in order decides.
    void earlyChecksInOrder_data()
    {
        QTest::addColumn<bool>("badLease");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("missingInput");
        QTest::addColumn<bool>("sameFile");
        QTest::addColumn<bool>("outputExists");
        QTest::addColumn<QString>("message");
        QTest::newRow("lease first") << true << true << true << true << true << kLease;
        QTest::newRow("then cancel") << false << true << true << true << true << kCancelled;
        QTest::newRow("then input") << false << false << true << true << true << kUnreadable;
        QTest::newRow("then same file") << false << false << false << true << true << kSameFile;
        QTest::newRow("then existing output") << false << false << false << false << true << kExists;
    }

    void earlyChecksInOrder()
    {
        QFETCH(bool, badLease);
        QFETCH(bool, cancelled);
        QFETCH(bool, missingInput);
        QFETCH(bool, sameFile);
        QFETCH(bool, outputExists);
        QFETCH(QString, message);
        const QString input = missingInput ? path(QStringLiteral("missing.pdf")) : m_input;
        const QString output = sameFile ? input : path(QStringLiteral("out.pdf"));
        if (outputExists && !sameFile)
            QVERIFY(TestSupport::writeFile(output, "keep me"));
        DocumentTaskConfig config = EngineTests::task(input, output);
        if (badLease)
            config.credential.apiKey.clear();
        StandIn standIn;
        const DocumentTaskResult result = runWith(config, &standIn, nullptr, cancelled);
        QVERIFY(!result.success);
        QCOMPARE(result.errorMessage, message);
        QCOMPARE(standIn.calls, 0);
        if (outputExists && !sameFile)
            QCOMPARE(TestSupport::readFile(output), QByteArray("keep me"));
    }

    // The output names the input another way: refused, the input untouched.
    void outputNamesInputAnotherWay_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("relative") << "relative";
        QTest::newRow("dot-dot") << "dot-dot";
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("linked folder") << "folder-link";
    }

    void outputNamesInputAnotherWay()
    {
        QFETCH(QString, kind);
        const QByteArray before = TestSupport::readFile(m_input);
        QString output;
        const QString keepCurrent = QDir::currentPath();
        if (kind == QLatin1String("relative")) {
            QVERIFY(QDir::setCurrent(m_dir->path()));
            output = QStringLiteral("in.pdf");
        } else if (kind == QLatin1String("dot-dot")) {
            QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
            output = path(QStringLiteral("sub/../in.pdf"));
        } else if (kind == QLatin1String("symlink")) {
            output = path(QStringLiteral("link.pdf"));
            QVERIFY(QFile::link(m_input, output));
        } else if (kind == QLatin1String("hardlink")) {
            output = path(QStringLiteral("hard.pdf"));
            QCOMPARE(::link(QFile::encodeName(m_input).constData(), QFile::encodeName(output).constData()), 0);
        } else {
            QVERIFY(QFile::link(m_dir->path(), path(QStringLiteral("alias"))));
            output = path(QStringLiteral("alias/in.pdf"));
        }
        DocumentTaskConfig config = EngineTests::task(m_input, output);
        config.overwrite = true; // the same-file check must not depend on it
        StandIn standIn;
        const DocumentTaskResult result = runWith(config, &standIn);
        QDir::setCurrent(keepCurrent);
        QCOMPARE(result.errorMessage, kSameFile);
        QCOMPARE(standIn.calls, 0);
        QCOMPARE(TestSupport::readFile(m_input), before);
    }

    void outputFolderIsMadeOrRefused()
    {
        StandIn standIn;
        const QString deep = path(QStringLiteral("a/b/c/out.pdf"));
        const DocumentTaskResult made = runWith(EngineTests::task(m_input, deep), &standIn);
        QCOMPARE(standIn.calls, 1);
        QVERIFY(QFileInfo(path(QStringLiteral("a/b/c"))).isDir());
        QVERIFY(!made.success); // the stand-in wrote nothing

        QVERIFY(TestSupport::writeFile(path(QStringLiteral("file")), "x"));
        const DocumentTaskResult refused = runWith(EngineTests::task(m_input, path(QStringLiteral("file/out.pdf"))), &standIn);
        QCOMPARE(refused.errorMessage, kNoFolder);
        QCOMPARE(standIn.calls, 1);
    }

    // What the pipeline and the options log get for each channel.
    void channels_data()
    {
        QTest::addColumn<int>("configured");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << 0 << "vector-only";
        QTest::newRow("1") << 1 << 1 << "vector+regional-ocr";
        QTest::newRow("2") << 2 << 2 << "smart";
        QTest::newRow("7 runs as 0") << 7 << 0 << "vector-only";
        QTest::newRow("-1 runs as 0") << -1 << 0 << "vector-only";
    }

    void channels()
    {
        QFETCH(int, configured);
        QFETCH(int, channel);
        QFETCH(QString, name);
        DocumentTaskConfig config = EngineTests::task(m_input, path(QStringLiteral("out.pdf")));
        config.pdfTranslationChannel = configured;
        config.sourceLanguage = QStringLiteral("auto");
        config.glossary.terms.append(GlossaryTerm{});
        StandIn standIn;
        Recorder recorder;
        runWith(config, &standIn, &recorder);
        QCOMPARE(standIn.calls, 1);
        const auto &o = standIn.seen;
        QCOMPARE(o.channel, channel);
        QCOMPARE(o.translate_scanned_pages, channel != 0);
        QCOMPARE(o.outline_ocr, channel != 0);
        QVERIFY(!o.allow_scanned_only && !o.protect_tokens && !o.allow_signed && !o.overwrite);
        QVERIFY(o.glossary.empty());
        QVERIFY(o.font_path.empty() && o.ocr_cache_dir.empty());
        QCOMPARE(o.failure_policy, 0);
        QCOMPARE(o.publication_threshold, 0.8);
        QVERIFY(o.review_mode && o.refuse_form_text && o.native_stream && o.progress);
        QCOMPARE(o.source_language, std::string("auto"));
        const QString models = QString::fromStdString(o.ocr_model_dir);
        QCOMPARE(models.isEmpty(), channel == 0);
        const QString ocrModel = channel == 0 ? QStringLiteral("disabled") : models;
        QVERIFY(recorder.hasLog(QStringLiteral("INFO Using embedded source Nerida PDF Translate engine.")));
        QVERIFY2(recorder.hasLog(QStringLiteral("INFO PDF source-engine options: source=auto target=zh-CN "
                                                "model=deepseek-v4-flash baseUrl=https://127.0.0.1:9/chat/completions "
                                                "channel=%1 ocrModel=%2 overwrite=off protection=off")
                                     .arg(name, ocrModel)),
                 qPrintable(recorder.logs().join(QLatin1Char('\n'))));
        QCOMPARE(QFileInfo(QString::fromStdString(standIn.seenInput)).absoluteFilePath(), m_input);
        QCOMPARE(QString::fromStdString(standIn.seenOutput), path(QStringLiteral("out.pdf")));
    }

    // A password in the lease's URL stays out of the options line.
    void urlPasswordNotLogged()
    {
        DocumentTaskConfig config = EngineTests::task(
            m_input, path(QStringLiteral("out.pdf")), QUrl(QStringLiteral("https://user:hunter2@h.example/v1/chat")));
        StandIn standIn;
        Recorder recorder;
        runWith(config, &standIn, &recorder);
        const QStringList logs = recorder.logs();
        QVERIFY(!logs.join(QLatin1Char('\n')).contains(QLatin1String("hunter2")));
        QVERIFY(logs.join(QLatin1Char('\n')).contains(QLatin1String(" baseUrl=https://user@h.example/v1/chat ")));
    }

    void targetLanguage_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("sent");
        QTest::newRow("zh-hans in capitals, blanks") << " ZH-HANS " << "zh-CN";
        QTest::newRow("zh") << "zh" << "zh-CN";
        QTest::newRow("zh-cn") << "zh-cn" << "zh-CN";
        QTest::newRow("blank") << "  " << "zh-CN";
        QTest::newRow("zh-TW unchanged") << "zh-TW" << "zh-TW";
        QTest::newRow("en trimmed") << " en " << "en";
    }

    void targetLanguage()
    {
        QFETCH(QString, configured);
        QFETCH(QString, sent);
        QCOMPARE(TelvoPdf::detail::normalizedPdfTargetLanguage(configured), sent);
        DocumentTaskConfig config = EngineTests::task(m_input, path(QStringLiteral("out.pdf")));
        config.targetLanguage = configured;
        config.sourceLanguage = QStringLiteral(" en ");
        StandIn standIn;
        runWith(config, &standIn);
        QCOMPARE(QString::fromStdString(standIn.seen.target_language), sent);
        QCOMPARE(standIn.seen.source_language, std::string(" en ")); // passed on as configured
    }

    // Only the application's own folders are searched; a model folder in the
    // folder the program was started from is never loaded.
    void modelFolderSearch()
    {
        const QString app = path(QStringLiteral("bundle/bin"));
        QVERIFY(QDir().mkpath(app));
        const QString first = QDir::cleanPath(path(QStringLiteral("bundle/Resources/pdf-ocr-models")));
        const auto found = [&app] { return QDir::cleanPath(TelvoPdf::detail::pdfOcrModelDirectory(app)); };
        QVERIFY(QFileInfo(TelvoPdf::detail::pdfOcrModelDirectory(app)).isAbsolute());

        const QString keepCurrent = QDir::currentPath();
        QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere/pdf-ocr-models"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere/tools/pdf_translate/model"))));
        QVERIFY(QDir::setCurrent(path(QStringLiteral("elsewhere"))));
        const QString none = found();
        QDir::setCurrent(keepCurrent);
        QCOMPARE(none, first);

        QVERIFY(QDir().mkpath(path(QStringLiteral("bundle/tools/pdf_translate/model"))));
        QCOMPARE(found(), QDir::cleanPath(path(QStringLiteral("bundle/tools/pdf_translate/model"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("bundle/bin/tools/pdf_translate/model"))));
        QCOMPARE(found(), QDir::cleanPath(path(QStringLiteral("bundle/bin/tools/pdf_translate/model"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("bundle/pdf-ocr-models"))));
        QCOMPARE(found(), QDir::cleanPath(path(QStringLiteral("bundle/pdf-ocr-models"))));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("bundle/bin/pdf-ocr-models")), "a file counts"));
        QCOMPARE(found(), QDir::cleanPath(path(QStringLiteral("bundle/bin/pdf-ocr-models"))));
        QVERIFY(QDir().mkpath(first));
        QCOMPARE(found(), first);
        QCOMPARE(TelvoPdf::detail::pdfOcrModelDirectory(QString()), QString());
    }

    void pdfPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("pdf");
        QTest::newRow("lower") << "a/b.pdf" << true;
        QTest::newRow("upper") << "B.PDF" << true;
        QTest::newRow("mixed") << "c.Pdf" << true;
        QTest::newRow("two dots") << "c.tar.pdf" << true;
        QTest::newRow("docx") << "d.docx" << false;
        QTest::newRow("no suffix") << "pdf" << false;
        QTest::newRow("pdf in the middle") << "e.pdf.bak" << false;
    }

    void pdfPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, pdf);
        QCOMPARE(TelvoPdf::isPdfPath(path), pdf);
    }
};

std::unique_ptr<QObject> makeEngineChecksTest()
{
    return std::make_unique<EngineChecksTest>();
}

#include "tst_EngineChecks.moc"
