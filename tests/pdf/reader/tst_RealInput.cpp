#include "ReaderTests.h"

#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>

using namespace ReaderTest;

namespace {

QString dataDir()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/");
}

// JSON lines of a process's standard output.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

struct Box
{
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

Box boxOf(const QJsonValue &value)
{
    const QJsonArray a = value.toArray();
    return {a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble(), a.at(3).toDouble()};
}

// Share of `word`'s area that one box of `groups` covers, the best one.
double covered(const Box &word, const QList<Box> &groups)
{
    double best = 0;
    for (const Box &g : groups) {
        const double w = std::max(0.0, std::min(word.x1, g.x1) - std::max(word.x0, g.x0));
        const double h = std::max(0.0, std::min(word.y1, g.y1) - std::max(word.y0, g.y0));
        best = std::max(best, w * h / ((word.x1 - word.x0) * (word.y1 - word.y0)));
    }
    return best;
}

} // namespace

// The page walk against python3-pdfminer, and the outline-text evidence on
// lettering that cairo turned into curves.
class RealInputTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void walkMatchesPdfminer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<QString>("rotate"); // empty: the file; else a built page with this /Rotate
        // vertical.pdf, usecmap.pdf and userunit.pdf are left out: Debian's
        // pdfminer has no UniGB-UCS2-V CMap and loses the last operator of a
        // stream that ends without white space.
        for (const char *name : {"cairo-shapes.pdf", "reportlab-text.pdf", "type3.pdf"})
            QTest::newRow(name) << dataDir() + QLatin1String(name) << QStringList{} << QString();
        QTest::newRow("libtasn1 1-3, 7") << "/usr/share/doc/libtasn1-doc/libtasn1.pdf"
                                         << QStringList{"1", "2", "3", "7"} << QString();
        QTest::newRow("shared-mime-info 4, 6") << "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
                                               << QStringList{"4", "6"} << QString();
        // A TJ that opens with a displacement: [-250(Section)-250(2.11)]TJ.
        QTest::newRow("shared-mime-info 5") << "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
                                            << QStringList{"5"} << QString();
        for (const char *rotate : {"90", "180", "270"})
            QTest::newRow(qPrintable(QStringLiteral("built, /Rotate %1").arg(QLatin1String(rotate))))
                << QString() << QStringList{} << QString::fromLatin1(rotate);
    }
    void walkMatchesPdfminer()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, pages);
        QFETCH(QString, rotate);
        QTemporaryDir dir;
        if (!rotate.isEmpty()) {
            // A path, a filled rectangle, a text run and an image; the stream
            // ends in white space, which Debian's pdfminer needs.
            const std::string content =
                "q 0 0 1 rg 10 20 60 30 re f Q q 2 w 1 0 0 RG 30 40 m 80 60 l 120 40 130 90 150 70 c S Q"
                " BT /F1 12 Tf 40 200 Td (Rotated) Tj ET q 40 0 0 30 100 120 cm /Im1 Do Q\n";
            PdfBuilder builder;
            auto page = builder.addPage(content, 200, 300);
            builder.setPageKey(page, "/Rotate", rotate.toStdString());
            builder.addStandardFont(page, "/F1", "/Helvetica");
            builder.addImage(page, "/Im1", 2, 1, std::string("\xff\x00\x00\x00\x00\xff", 6));
            path = writePdf(dir, builder.save());
        }
        QVERIFY2(QFileInfo::exists(path), qPrintable(path + QStringLiteral(" missing: run scripts/install-deps")));
        const auto result = TestSupport::run(TestSupport::python(),
                                             QStringList{dataDir() + QStringLiteral("crosscheck_walk.py"),
                                                         TestSupport::binDir() + QStringLiteral("/doctool"), path,
                                                         QStringLiteral("0.05")}
                                                 + pages);
        QVERIFY2(result.exitCode == 0, QByteArray(result.out + result.err).constData());
    }

    // Words filled as outlines group into boxes over them; the same words as
    // text give no group.
    void outlineLetteringGroups()
    {
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("lettering.pdf"));
        const auto generated = TestSupport::run(TestSupport::python(),
                                                {dataDir() + QStringLiteral("gen_lettering.py"), pdf});
        QVERIFY2(generated.exitCode == 0, generated.err.constData());
        const QList<QJsonObject> words = jsonLines(generated.out);
        QCOMPARE(words.size(), 22);

        const auto walked = TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"),
                                             {"pdf", "walk", pdf});
        QCOMPARE(walked.exitCode, 0);
        QList<QJsonObject> evidence;
        QString texts[2];
        for (const QJsonObject &line : jsonLines(walked.out)) {
            if (line.value("call") == QLatin1String("outline_evidence"))
                evidence << line;
            else if (line.value("call") == QLatin1String("add_text"))
                texts[evidence.size() < 1 ? 0 : 1] += line.value("text").toString();
        }
        QCOMPARE(evidence.size(), 2);
        QVERIFY(texts[0].isEmpty());
        for (const QJsonObject &w : words)
            QVERIFY2(texts[1].contains(w.value("word").toString()), qPrintable(texts[1]));

        const QJsonObject outlines = evidence.at(0);
        QVERIFY2(outlines.value("confidence").toDouble() >= 0.48, QJsonDocument(outlines).toJson().constData());
        QVERIFY(outlines.value("qualifies").toBool());
        QList<Box> groups;
        for (const QJsonValue &b : outlines.value("boxes").toArray())
            groups << boxOf(b.toObject().value("box"));
        QCOMPARE(qsizetype(outlines.value("groups").toInt()), groups.size());
        // Rows gather glyph parts of one size, so a box spans a line's
        // x-height letters (or its CJK strokes), not the ascenders: a drawn
        // word counts as found when a box covers a third of it.
        int cjkFound = 0, cjk = 0;
        for (const QJsonObject &w : words) {
            const QString word = w.value("word").toString();
            const double share = covered(boxOf(w.value("box")), groups);
            if (word.at(0).unicode() >= 0x3000) {
                ++cjk;
                cjkFound += share >= 1.0 / 3;
            } else {
                QVERIFY2(share >= 1.0 / 3, qPrintable(word + QStringLiteral(" %1").arg(share)));
            }
        }
        // The first CJK line gives no group: the centres of its strokes of one
        // size spread wider than a row's cut (0.75 x that size), so each cut
        // holds fewer than 5 of them.
        QVERIFY2(cjkFound >= cjk / 2, qPrintable(QStringLiteral("%1 of %2").arg(cjkFound).arg(cjk)));
        // Every box lies on the lettering.
        for (const Box &g : groups) {
            const bool onWords = std::any_of(words.begin(), words.end(), [&](const QJsonObject &w) {
                const Box b = boxOf(w.value("box"));
                return g.x0 < b.x1 && b.x0 < g.x1 && g.y0 < b.y1 && b.y0 < g.y1;
            });
            QVERIFY(onWords);
        }

        const QJsonObject text = evidence.at(1);
        QCOMPARE(text.value("groups").toInt(), 0);
        QVERIFY(text.value("boxes").toArray().isEmpty());
        QVERIFY(!text.value("qualifies").toBool());
    }
};

std::unique_ptr<QObject> makeRealInputTest()
{
    return std::make_unique<RealInputTests>();
}

#include "tst_RealInput.moc"
