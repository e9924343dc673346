#include "RewriteTests.h"

#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/ScanPdfRewriter.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace plexa::scan_pdf;

namespace {

QString withoutSpace(QString text)
{
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}

// Least edit distance of `line` to any stretch of `text`.
int distanceInText(const QList<uint> &line, const QList<uint> &text)
{
    std::vector<int> prev(std::size_t(text.size()) + 1, 0);
    std::vector<int> cur(prev.size());
    for (qsizetype i = 1; i <= line.size(); ++i) {
        cur[0] = int(i);
        for (qsizetype j = 1; j <= text.size(); ++j)
            cur[std::size_t(j)] = std::min({prev[std::size_t(j)] + 1, cur[std::size_t(j) - 1] + 1,
                                            prev[std::size_t(j) - 1] + (line[i - 1] == text[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return *std::min_element(prev.begin(), prev.end());
}

// Character error rate of a page's text against its truth lines, white space
// left out: each line is found where it reads best, so the order in which a
// reader strings the columns together does not count.
double lineCer(const QString &truthTsv, const QString &pageText)
{
    const QList<uint> text = withoutSpace(pageText.normalized(QString::NormalizationForm_KC)).toUcs4();
    long distance = 0;
    long length = 0;
    for (const QByteArray &row : TestSupport::readFile(truthTsv).split('\n')) {
        const QByteArray line = row.split('\t').first();
        if (line.isEmpty())
            continue;
        const QList<uint> l = withoutSpace(QString::fromUtf8(line).normalized(QString::NormalizationForm_KC)).toUcs4();
        distance += distanceInText(l, text);
        length += l.size();
    }
    return length ? double(distance) / double(length) : 1.0;
}

} // namespace

// The generated A6 scans rewritten end to end with the real engines: the
// result is published through the audits, the input never changes, and the
// truth lines other than codes and numbers (which keep their ink) are found
// in the searchable text.
class RealPagesTest : public QObject
{
    Q_OBJECT

    QString m_models;
    QTemporaryDir m_tmp;
    int m_published = 0;

private Q_SLOTS:
    void initTestCase()
    {
        ZVK_REQUIRE_OCR_MODELS(dir);
        m_models = dir;
        const auto made = TestSupport::makeScans(m_tmp.path(), {QStringLiteral("zh-en-a6"), QStringLiteral("ru-a6"), QStringLiteral("zh-en-a6-turned"),
                                                            QStringLiteral("latin-columns-a6"), QStringLiteral("latin-columns-a6-smudged")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // The zh-en page thresholded to 1 bit as a JBIG2 scan, and as the
        // Group 4 fax of the same rows: poppler misreads the MMR-coded JBIG2
        // page, so the fax page stands for its ink.
        for (const char *mode : {"jbig2", "g4"}) {
            const QString name = QStringLiteral("zh-en-a6-") + QLatin1String(mode);
            const auto page = TestSupport::run(
                TestSupport::python(),
                {TestSupport::sourceDir() + QStringLiteral("/tests/pdf/ocr/publish/make_pages.py"), QLatin1String(mode),
                 m_tmp.filePath(QStringLiteral("zh-en-a6.pdf")), m_tmp.filePath(name + QStringLiteral(".pdf"))});
            QVERIFY2(page.exitCode == 0, page.err.constData());
            QVERIFY(QFile::copy(m_tmp.filePath(QStringLiteral("zh-en-a6.tsv")), m_tmp.filePath(name + QStringLiteral(".tsv"))));
        }
    }

    void rewrite_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("floorPercent");
        // Code-like ends of mixed lines ('M12-30A ... 2024-02-29', 'DN50')
        // and 'Ø25MM' are bypassed as immutable and keep their ink, and the
        // table rule before 'Spec' is read as '|': ten of fourteen lines.
        QTest::newRow("zh-en") << "zh-en-a6" << "auto" << "zh-CN" << 70;
        // Chinese to a western language: no English passes and no second
        // engine, the general reader alone; the page must still qualify
        // and carry its lines.
        QTest::newRow("zh-en to en") << "zh-en-a6" << "zh-CN" << "en" << 70;
        // Tesseract's rus+eng reads 'Ra' as Cyrillic and lowers a capital on
        // this page: four of its six lines come out exactly.
        QTest::newRow("russian") << "ru-a6" << "ru" << "zh-CN" << 66;
        // The page as a 1-bit JBIG2 scan: read from the samples the PDF
        // layer decodes, as the rendering engine draws it blank.
        QTest::newRow("zh-en, JBIG2 scan") << "zh-en-a6-jbig2" << "auto" << "zh-CN" << 60;
    }
    void rewrite()
    {
        QFETCH(QString, page);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, floorPercent);
        const QString input = m_tmp.filePath(page + QStringLiteral(".pdf"));
        const QString output = m_tmp.filePath(page + QLatin1Char('-') + to + QStringLiteral("-out.pdf"));
        const QByteArray hash = QCryptographicHash::hash(TestSupport::readFile(input), QCryptographicHash::Sha256);
        RewriteOptions options;
        options.model_dir = m_models.toStdString();
        options.source_language = from.toStdString();
        options.target_language = to.toStdString();
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output.toStdString(), options);
        QCOMPARE(QCryptographicHash::hash(TestSupport::readFile(input), QCryptographicHash::Sha256), hash);
        QVERIFY2(result.succeeded, result.error.c_str());
        ++m_published;
        QVERIFY(result.audit_reopened && result.audit_geometry_ok);
        QVERIFY(result.pages.front().audit_passed);

        const auto text = TestSupport::run(QStringLiteral("pdftotext"), {output, QStringLiteral("-")});
        QCOMPARE(text.exitCode, 0);
        const QString found = withoutSpace(QString::fromUtf8(text.out));
        // Lines the reader was unsure of are named by their boxes and kept
        // as drawn: they count when their ink is still all there.
        QList<QRect> unsure;
        const QRegularExpression named(QStringLiteral("^line read unsure kept as drawn at (\\d+),(\\d+)-(\\d+),(\\d+) "));
        for (const std::string &l : result.pages.front().log)
            if (const QRegularExpressionMatch m = named.match(QString::fromStdString(l)); m.hasMatch())
                unsure << QRect(QPoint(m.captured(1).toInt(), m.captured(2).toInt()),
                                QPoint(m.captured(3).toInt(), m.captured(4).toInt()));
        const auto render = [&](const QString &pdf, const QString &name) {
            const QString prefix = m_tmp.filePath(name);
            const auto run = TestSupport::run(QStringLiteral("pdftoppm"),
                                              {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-gray"),
                                               QStringLiteral("-singlefile"), pdf, prefix});
            return run.exitCode == 0 ? QImage(prefix + QStringLiteral(".pgm")) : QImage();
        };
        QImage before;
        QImage after;
        if (!unsure.isEmpty()) {
            const bool jbig2 = page.endsWith(QLatin1String("-jbig2"));
            before = render(jbig2 ? m_tmp.filePath(page.chopped(6) + QStringLiteral("-g4.pdf")) : input,
                            page + QStringLiteral("-in"));
            after = render(output, page + QLatin1Char('-') + to + QStringLiteral("-render"));
            QVERIFY(!before.isNull() && after.size() == before.size());
        }
        int lines = 0;
        int present = 0;
        int kept = 0;
        QStringList missing;
        for (const QByteArray &row : TestSupport::readFile(m_tmp.filePath(page + QStringLiteral(".tsv"))).split('\n')) {
            const QList<QByteArray> f = row.split('\t');
            const QByteArray line = f.first();
            if (line.isEmpty() || classify_ocr_text_role(line.toStdString()) == OcrTextRole::immutable)
                continue;
            ++lines;
            if (found.contains(withoutSpace(QString::fromUtf8(line)))) {
                ++present;
                continue;
            }
            const QRect box(QPoint(f.value(1).toInt(), f.value(2).toInt()), QPoint(f.value(3).toInt() - 1, f.value(4).toInt() - 1));
            // The named box holds the whole line and nothing was written
            // over any part of it (a line of two cells may have one written).
            const bool named = std::any_of(unsure.begin(), unsure.end(), [&](const QRect &r) {
                return r.intersected(box).width() * 10 >= box.width() * 8 && r.contains(box.center());
            }) && std::none_of(result.pages.front().texts.begin(), result.pages.front().texts.end(),
                               [&](const ReconstructedText &t) {
                                   return QRectF(QPointF(t.x0, t.y0), QPointF(t.x1, t.y1)).intersects(QRectF(box));
                               });
            if (named) {
                int inkBefore = 0;
                int inkAfter = 0;
                for (int y = box.top(); y <= box.bottom(); ++y)
                    for (int x = box.left(); x <= box.right(); ++x) {
                        inkBefore += qGray(before.pixel(x, y)) < 128;
                        inkAfter += qGray(after.pixel(x, y)) < 128;
                    }
                QVERIFY2(std::abs(inkAfter - inkBefore) <= inkBefore / 30,
                         qPrintable(QStringLiteral("'%1' kept as drawn lost ink: %2 -> %3")
                                        .arg(QString::fromUtf8(line)).arg(inkBefore).arg(inkAfter)));
                ++kept;
                continue;
            }
            missing << QString::fromUtf8(line);
        }
        QVERIFY(lines > 0);
        qInfo("%d of %d lines found, %d more kept as drawn", present, lines, kept);
        present += kept;
        QVERIFY2(present * 100 >= floorPercent * lines,
                 qPrintable(QStringLiteral("%1 of %2; missing: %3").arg(present).arg(lines).arg(missing.join(" | "))));

        // The cell rule crosses the 'e' of "Flange DN50": the cell is
        // written whole or left as drawn, never read with the rule as a
        // letter ("Flangle") or cut before its size.
        if (page == QLatin1String("zh-en-a6")) {
            QVERIFY2(!found.contains(QStringLiteral("Flangl")), qPrintable(found));
            if (found.contains(QStringLiteral("Flange")))
                QVERIFY2(found.contains(QStringLiteral("FlangeDN50")), qPrintable(found));
        }
    }

    // Three real pages read by three workers with the real engines come out
    // as the serial run writes them, whether or not layouts are read beside
    // detections: the same file (but for the identifier
    // that is new on every save) and the same texts page by page.
    void parallelMatchesSerial()
    {
        const QString input = m_tmp.filePath(QStringLiteral("three.pdf"));
        const auto joined = TestSupport::run(QStringLiteral("pdfunite"),
                                             {m_tmp.filePath(QStringLiteral("zh-en-a6.pdf")),
                                              m_tmp.filePath(QStringLiteral("ru-a6.pdf")),
                                              m_tmp.filePath(QStringLiteral("zh-en-a6.pdf")), input});
        QVERIFY2(joined.exitCode == 0, joined.err.constData());
        // The last run has the room to read layouts beside detections.
        const std::pair<int, double> runs[] = {{1, RewriteOptions{}.memory_budget_mb},
                                               {3, RewriteOptions{}.memory_budget_mb},
                                               {3, 1e6}};
        QByteArray files[3];
        std::vector<std::string> texts[3];
        for (int k = 0; k < 3; ++k) {
            const auto [workers, budget] = runs[k];
            const QString output = m_tmp.filePath(QStringLiteral("three-%1.pdf").arg(k));
            RewriteOptions options;
            options.model_dir = m_models.toStdString();
            options.page_workers = workers;
            options.memory_budget_mb = budget;
            const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output.toStdString(), options);
            QVERIFY2(result.succeeded, result.error.c_str());
            QCOMPARE(result.pages.size(), 3u);
            QVERIFY(result.pages_rewritten >= 2);
            for (const PageRewriteReport &page : result.pages)
                for (const ReconstructedText &t : page.texts)
                    texts[k].push_back(std::to_string(page.page_index) + ":" + t.text);
            files[k] = withoutFreshId(TestSupport::readFile(output));
        }
        QVERIFY(!texts[0].empty());
        for (int k = 1; k < 3; ++k) {
            QVERIFY2(texts[k] == texts[0], qPrintable(QStringLiteral("run %1").arg(k)));
            QVERIFY2(files[k] == files[0], qPrintable(QStringLiteral("run %1").arg(k)));
        }
    }

    // The page fed in upright, a quarter left, upside down and a quarter
    // right: each is read in its own direction and written where it lies,
    // its words running the way its lines run on the page.
    void turnedPages()
    {
        const QString input = m_tmp.filePath(QStringLiteral("zh-en-a6-turned.pdf"));
        const QString output = m_tmp.filePath(QStringLiteral("zh-en-a6-turned-out.pdf"));
        RewriteOptions options;
        options.model_dir = m_models.toStdString();
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output.toStdString(), options);
        QVERIFY2(result.succeeded, result.error.c_str());
        ++m_published;
        QVERIFY(result.audit_reopened && result.audit_geometry_ok);
        QCOMPARE(result.page_count, 4);
        QCOMPARE(result.pages_rewritten, 4);

        QStringList truth;
        for (const QByteArray &row :
             TestSupport::readFile(m_tmp.filePath(QStringLiteral("zh-en-a6-turned.tsv"))).split('\n')) {
            const QByteArray line = row.split('\t').first();
            if (!line.isEmpty() && classify_ocr_text_role(line.toStdString()) != OcrTextRole::immutable)
                truth << QString::fromUtf8(line);
        }
        QVERIFY(!truth.isEmpty());
        for (int page = 1; page <= 4; ++page) {
            QVERIFY(result.pages[std::size_t(page - 1)].audit_passed);
            const QString number = QString::number(page);
            const auto text = TestSupport::run(QStringLiteral("pdftotext"),
                                               {QStringLiteral("-f"), number, QStringLiteral("-l"), number, output,
                                                QStringLiteral("-")});
            QCOMPARE(text.exitCode, 0);
            const QString found = withoutSpace(QString::fromUtf8(text.out));
            QStringList missing;
            for (const QString &line : truth)
                if (!found.contains(withoutSpace(line)))
                    missing << line;
            QVERIFY2((truth.size() - missing.size()) * 100 >= 70 * truth.size(),
                     qPrintable(QStringLiteral("page %1 missing: %2").arg(page).arg(missing.join(" | "))));

            // The word boxes of a page turned a quarter stand on end.
            const auto boxes = TestSupport::run(QStringLiteral("pdftotext"),
                                                {QStringLiteral("-f"), number, QStringLiteral("-l"), number,
                                                 QStringLiteral("-bbox"), output, QStringLiteral("-")});
            QCOMPARE(boxes.exitCode, 0);
            const QRegularExpression word(QStringLiteral(
                "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">Material:"));
            const QRegularExpressionMatch m = word.match(QString::fromUtf8(boxes.out));
            QVERIFY2(m.hasMatch(), boxes.out.constData());
            const double w = m.captured(3).toDouble() - m.captured(1).toDouble();
            const double h = m.captured(4).toDouble() - m.captured(2).toDouble();
            QVERIFY2(page % 2 == 0 ? h > 2 * w : w > 2 * h, qPrintable(m.captured(0)));
        }
    }

    // A typed two-column Latin page, scanned, clean or with one line blurred
    // and speckled: the rewritten page's text layer reads within a point of
    // CER of what Tesseract reads on the same scan.
    void typedLatinPageAsTesseractReadsIt_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("clean") << "latin-columns-a6";
        QTest::newRow("one line smudged") << "latin-columns-a6-smudged";
    }
    void typedLatinPageAsTesseractReadsIt()
    {
        QFETCH(QString, page);
        const QString input = m_tmp.filePath(page + QStringLiteral(".pdf"));
        const QString truth = m_tmp.filePath(page + QStringLiteral(".tsv"));
        const QString output = m_tmp.filePath(page + QStringLiteral("-out.pdf"));
        RewriteOptions options;
        options.model_dir = m_models.toStdString();
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output.toStdString(), options);
        QVERIFY2(result.succeeded, result.error.c_str());
        ++m_published;
        QCOMPARE(result.pages_rewritten, 1);
        QVERIFY(result.pages.front().audit_passed);
        const auto layer = TestSupport::run(QStringLiteral("pdftotext"), {output, QStringLiteral("-")});
        QCOMPARE(layer.exitCode, 0);
        const double ours = lineCer(truth, QString::fromUtf8(layer.out));

        const QString prefix = m_tmp.filePath(page + QStringLiteral("-page"));
        const auto rendered = TestSupport::run(QStringLiteral("pdftoppm"),
                                               {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-png"),
                                                QStringLiteral("-singlefile"), input, prefix});
        QCOMPARE(rendered.exitCode, 0);
        // Tesseract as a user runs it on the page: its own page layout
        // analysis finds the columns.
        const auto read = TestSupport::run(QStringLiteral("tesseract"),
                                           {prefix + QStringLiteral(".png"), QStringLiteral("-"), QStringLiteral("-l"),
                                            QStringLiteral("eng")});
        QVERIFY2(read.exitCode == 0, read.err.constData());
        const double tess = lineCer(truth, QString::fromUtf8(read.out));
        qInfo("CER: rewritten %.4f, Tesseract %.4f", ours, tess);
        QVERIFY2(ours <= tess + 0.01, qPrintable(QStringLiteral("rewritten %1, Tesseract %2; layer:\n%3")
                                                     .arg(ours).arg(tess).arg(QString::fromUtf8(layer.out))));
    }

    void cleanupTestCase() { QVERIFY(m_published >= 1); }
};

std::unique_ptr<QObject> makeRealPagesTest()
{
    return std::make_unique<RealPagesTest>();
}

#include "tst_RealPages.moc"
