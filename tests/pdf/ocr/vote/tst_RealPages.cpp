/*
 * Runs the doctool program on generated scans and measures how much of the known text comes back
 * as released. The scans are made once in initTestCase, and the test then runs the tool for each
 * page, parses the votes table from its standard output and looks the truth lines up in it by key.
 * Standard error has to end with the timing line, which shows the passes that the Russian lane
 * leaves out.
 */
#include "VoteTests.h"

#include "pdf/ocr/scan/OcrText.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace plexa::scan_pdf;

namespace {

// Generated scans read end to end by "doctool ocr recognize" with the real
// engines: the share of the truth lines (other than codes and numbers, which
// bypass recognition and keep their ink) whose key the released texts hold.
class RealPagesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The macro declares dir, which the next line stores for the runs to come.
        ZVK_REQUIRE_OCR_MODELS(dir);
        m_models = dir;
        const auto made = TestSupport::makeScans(m_tmp.path(), {QStringLiteral("zh-en-a6"), QStringLiteral("ru-a6")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
    }

    void releasedShare_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("russian");
        // The names have to be among those made in initTestCase, as the paths of the .pdf and the
        // .tsv are built from them.
        QTest::newRow("zh-en") << "zh-en-a6" << false;
        QTest::newRow("russian") << "ru-a6" << true;
    }
    void releasedShare()
    {
        QFETCH(QString, page);
        QFETCH(bool, russian);
        QStringList args{"ocr", "recognize", "--models", m_models};
        if (russian)
            args << QStringLiteral("--russian");
        args << m_tmp.filePath(page + QStringLiteral(".pdf")) << QStringLiteral("1");
        // One OpenMP thread: Tesseract's thread teams crawl on a busy machine.
        const auto run = TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args, {}, 300000,
                                          {QStringLiteral("OMP_THREAD_LIMIT=1")});
        QVERIFY2(run.exitCode == 0, run.err.constData());

        // Released winners in region order.
        const QList<QByteArray> rows = run.out.split('\n');
        QCOMPARE(rows.first() + '\n', QByteArray("region\tx0\ty0\tx1\ty1\tstructured\twinner\tgeneral\tenglish\t"
                                                 "independent\tadvisor\tcontextual\tconfidence\tscore\trunner_up\t"
                                                 "runner_up_text\treleased\n"));
        // Keyed by region number, so walking the map gives region order whatever the order of the
        // rows. The empty piece after the last line break doesn't have 17 fields and drops out.
        std::map<int, std::string> released;
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> f = rows[i].split('\t');
            if (f.size() == 17 && f[16] == "1")
                released[f[0].toInt()] = ocr_match_key(f[6].toStdString());
        }
        // Keys are joined without a separator, so a truth line that was cut into neighbouring
        // regions can still be found.
        std::string joined;
        for (const auto &[index, key] : released)
            joined += key;

        int lines = 0;
        int found = 0;
        QStringList missed;
        const QByteArray truth = TestSupport::readFile(m_tmp.filePath(page + QStringLiteral(".tsv")));
        for (const QByteArray &row : truth.split('\n')) {
            const std::string text = row.split('\t').first().toStdString();
            if (text.empty() || classify_ocr_text_role(text) == OcrTextRole::immutable)
                continue;
            ++lines;
            if (joined.find(ocr_match_key(text)) != std::string::npos)
                ++found;
            else
                missed << QString::fromStdString(text);
        }
        // Without a single usable truth line the share is 0 and the test fails instead of dividing
        // by zero. For example, 7 of 12 gives 0.58 and passes, while 5 of 11 gives 0.45 and fails.
        const double share = lines ? double(found) / lines : 0;
        qInfo("%s: %d of %d lines released (%.0f%%); not found: %s", qPrintable(page), found, lines, 100 * share,
              qPrintable(missed.join(QStringLiteral(" | "))));
        QVERIFY(share >= 0.5);

        // Trimmed first, since a closing line break would make the last piece empty.
        const QList<QByteArray> log = run.err.trimmed().split('\n');
        QVERIFY(log.last().startsWith("OCR recognition timing: general="));
        if (russian)
            QVERIFY(log.last().contains("advisor=0.000000s; ") && log.last().contains("advisor-crops=0,")
                    && log.last().contains("exact-duplicate-primary-inferences=0,"));
    }

private:
    QString m_models;
    // The scans live in this folder, which is removed together with the test object.
    QTemporaryDir m_tmp;
};

} // namespace

std::unique_ptr<QObject> makeRealPagesTest()
{
    return std::make_unique<RealPagesTest>();
}

#include "tst_RealPages.moc"
