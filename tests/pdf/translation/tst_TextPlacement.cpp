/*
 * Checks how a translated line is fitted, wrapped, drawn and covered on a PDF page, from the width
 * estimate up to a saved file and the doctool command. Most tests fill in a TextLineUnit by hand,
 * place it on a new blank page of a shared document that already holds the CJK font, and read
 * text, bounds and matrices back from the inserted page objects. That document is made once before
 * the first test and dropped after the last. Two tests work on saved files instead and read them
 * with the poppler tools, so the result is also judged by a second PDF library.
 */
#include "PdfTranslationTests.h"

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextPlacement.h"

#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

namespace {

// Both paths are fixed, so the tests depend on these files being present on the machine. Noto has
// the Chinese and Latin characters of the wrapping and alignment rows; DejaVu serves as the font
// that lacks the Chinese ones.
const char *const kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const char *const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A document with one loaded font; pages are added to it.
struct FontDocument
{
    QByteArray fontBytes;
    pa::Document *document = nullptr;
    pa::Font *font = nullptr;
    explicit FontDocument(const char *fontPath)
    {
        QFile file(QString::fromLatin1(fontPath));
        // A file that cannot be opened is not reported here: the bytes stay empty and the load
        // below gets size 0. Callers check `font` before they place anything.
        if (file.open(QIODevice::ReadOnly))
            fontBytes = file.readAll();
        document = pa::create_new_document();
        font = pa::text_load_font(document, reinterpret_cast<const std::uint8_t *>(fontBytes.constData()),
                                  std::uint32_t(fontBytes.size()), pa::FONT_TRUETYPE, true);
    }
    // The font handle is released before the document it was loaded into. Both are tested for null
    // because either call in the constructor may have failed.
    ~FontDocument()
    {
        if (font)
            pa::font_close(font);
        if (document)
            pa::close_document(document);
    }
};

// A fresh 595 x 842 page of a font document. Loading the CJK collection is
// the slow part, so the tests share one document.
struct Canvas
{
    pa::Document *document = nullptr;
    pa::Page *page = nullptr;
    pa::Font *font = nullptr;
    // Appends the page at the end by using the current page count as its index, so the shared
    // document grows by one page per Canvas. Each data row therefore starts with an empty page,
    // which is what lets the tests compare page_count_objects with exact numbers.
    explicit Canvas(const FontDocument &fonts)
        : document(fonts.document)
        , page(pa::page_new(fonts.document, pa::get_page_count(fonts.document), 595, 842))
        , font(fonts.font)
    {
    }
    // Closes only the page. The document and font are borrowed, so the FontDocument must outlive
    // the Canvas; a test that makes its own has to declare it first.
    ~Canvas()
    {
        if (page)
            pa::close_page(page);
    }
};

// Corners are page points with (x0, y0) at the lower left. The fixed id is the one that the
// expected notes and errors spell out, so changing it means changing those strings. Fields not set
// here keep their defaults until a test overrides them.
TextLineUnit unitAt(double x0, double y0, double x1, double y1, double angle = 0)
{
    TextLineUnit unit;
    unit.id = "p0001-r0001";
    unit.x0 = x0, unit.y0 = y0, unit.x1 = x1, unit.y1 = y1;
    unit.angle = angle;
    return unit;
}

// The rectangle keeps PDF coordinates, so top() is the lower edge on the page and bottom() the
// upper one. The boxes in the data tables follow the same convention, and code that converts to
// image pixels has to flip y itself.
QRectF bounds(pa::PageObject *object)
{
    float l = 0, b = 0, r = 0, t = 0;
    pa::page_obj_get_bounds(object, &l, &b, &r, &t);
    return QRectF(QPointF(l, b), QPointF(r, t));
}

// Takes the length of the matrix's first axis, which a turn does not change: a = 12, b = 0 and a =
// 0, b = 12 both give 12. It equals the drawn size only while the scale is carried by the matrix
// and the object's own font size is 1.
double sizeOf(pa::PageObject *object)
{
    pa::FsMatrix m;
    pa::page_obj_get_matrix(object, &m);
    return std::hypot(double(m.a), double(m.b));
}

// Reads each object on its own, without a text page, in the order of insertion. A single space
// comes back as two, because it is drawn as two hair spaces; that is why the expected line
// "abcdefghij  klmnopqrst" has a double blank.
QStringList lineTexts(const std::vector<pa::PageObject *> &objects)
{
    QStringList out;
    for (pa::PageObject *object : objects)
        out << QString::fromStdString(text_object_text(object, nullptr, true));
    return out;
}

// Extremes of the object's turned box in the frame at `angle`: u0, u1, v0, v1.
std::array<double, 4> frameExtent(pa::PageObject *object, double angle)
{
    pa::FsQuadPointsF q;
    pa::page_obj_get_rotated_bounds(object, &q);
    // Turning the corners back by `angle` puts u along the reading direction and v across it. At
    // 90 degrees this gives u = y and v = -x, so text running up the page has u growing upwards.
    const double a = angle * M_PI / 180, c = std::cos(a), s = std::sin(a);
    const double xs[4] = {q.x1, q.x2, q.x3, q.x4}, ys[4] = {q.y1, q.y2, q.y3, q.y4};
    // The start values lie far beyond any page coordinate, so the first corner replaces all four.
    std::array<double, 4> e{1e9, -1e9, 1e9, -1e9};
    for (int k = 0; k < 4; ++k) {
        const double u = xs[k] * c + ys[k] * s, v = -xs[k] * s + ys[k] * c;
        e[0] = std::min(e[0], u), e[1] = std::max(e[1], u), e[2] = std::min(e[2], v), e[3] = std::max(e[3], v);
    }
    return e;
}

// Width and height of `text` at size 1 as the layer bounds it.
QSizeF boundsAtOne(Canvas &canvas, const QString &text)
{
    // The object is used for measuring only and never joins a page. That leaves it owned by this
    // function, which must destroy it once the bounds are read.
    pa::PageObject *object = pa::page_obj_create_text_obj(canvas.document, canvas.font, 1.0f);
    std::u16string utf16 = text.toStdU16String();
    for (char16_t &c : utf16)
        if (c == u' ')
            c = 0x200A; // one of the two hair spaces a space becomes; widths here have no spaces
    pa::text_set_text(object, reinterpret_cast<const unsigned short *>(utf16.c_str()));
    float l = 0, b = 0, r = 0, t = 0;
    pa::page_obj_get_bounds(object, &l, &b, &r, &t);
    pa::page_obj_destroy(object);
    return {r - l, t - b};
}

class TextPlacementTest : public QObject
{
    Q_OBJECT

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started
    // Declared after `layer`, so it is destroyed before it: the document and font have to be
    // released while the PDF layer is still running.
    std::unique_ptr<FontDocument> noto;

private Q_SLOTS:
    // The font is checked here because Qt Test runs none of the test functions when initTestCase
    // fails. A missing font then shows up once instead of in every row.
    void initTestCase()
    {
        noto = std::make_unique<FontDocument>(kNoto);
        QVERIFY(noto->font);
    }
    void cleanupTestCase() { noto.reset(); }

    void emWidths_data()
    {
        // The widths follow from 0.55 em for a Latin letter, digit or space and 1 em for a Chinese
        // character. "ab c" is 4 x 0.55 = 2.2, and "DN50 阀门" is 5 x 0.55 + 2 = 4.75. Malformed
        // UTF-8 makes the whole result 0, even after valid letters: a byte that can never occur, a
        // three-byte sequence cut after two, and an encoded surrogate.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<double>("width");
        QTest::newRow("latin") << QByteArray("ab c") << 2.2;
        QTest::newRow("cjk") << QByteArray("泵站") << 2.0;
        QTest::newRow("mixed") << QByteArray("DN50 阀门") << 4.75;
        QTest::newRow("bad lead") << QByteArray("ab\xff") << 0.0;
        QTest::newRow("cut sequence") << QByteArray("ab\xe6\xb3") << 0.0;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << 0.0;
    }
    void emWidths()
    {
        QFETCH(QByteArray, text);
        QFETCH(double, width);
        // QCOMPARE compares doubles with a relative tolerance, so the rounding in sums of 0.55
        // does not matter.
        QCOMPARE(translation_em_width(text.toStdString()), width);
    }

    // How the translation is broken into lines, and the note that says so.
    void wrapping_data()
    {
        QTest::addColumn<QRectF>("box");
        QTest::addColumn<bool>("singleLine");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("note");
        const QString none;
        // One line allows about 8.66 pt, two lines 5 pt: one line wins.
        QTest::newRow("one line over two") << QRectF(50, 50, 100, 10) << false << "abcdefghij klmnopqrst"
                                           << QStringList{"abcdefghij  klmnopqrst"} << none;
        // The four characters have no space between them, yet the line may break there. Two per
        // line need about half the width of all four, so the 24 pt box allows roughly twice the
        // size of a single line.
        QTest::newRow("cjk breaks between characters")
            << QRectF(50, 50, 24, 60) << false << "这是一个" << QStringList{"这是", "一个"}
            << "wrapped translation p0001-r0001 into 2 lines";
        // Same box as the row above, but the text is one unbroken word. It stays whole and gets
        // smaller, and the note reports the reduction instead of a wrap.
        QTest::newRow("latin word never breaks")
            << QRectF(50, 50, 24, 60) << false << "abcdefgh" << QStringList{"abcdefgh"}
            << "reduced translated text size to fit p0001-r0001";
        // Six equal tokens: 2 and 3 lines tie at the largest size; fewer lines win.
        QTest::newRow("six equal tokens") << QRectF(50, 50, 30, 30) << false << "一二三四五六"
                                          << QStringList{"一二三", "四五六"}
                                          << "wrapped translation p0001-r0001 into 2 lines";
        // Same text and box as the Chinese row above, so only single_line differs. The flag wins
        // even though two lines would allow larger text, and no note is given.
        QTest::newRow("single line never wraps") << QRectF(50, 50, 24, 60) << true << "这是一个"
                                                 << QStringList{"这是一个"} << none;
    }
    void wrapping()
    {
        QFETCH(QRectF, box);
        QFETCH(bool, singleLine);
        QFETCH(QString, translation);
        QFETCH(QStringList, lines);
        QFETCH(QString, note);
        Canvas canvas(*noto);
        TextLineUnit unit = unitAt(box.left(), box.top(), box.right(), box.bottom());
        unit.single_line = singleLine;
        std::vector<pa::PageObject *> inserted;
        std::string gotNote, error;
        // The call's own error text becomes the failure message, so a failing row says why the
        // placement was refused.
        QVERIFY2(place_translated_text(canvas.document, canvas.page, canvas.font, unit, translation.toStdString(),
                                       inserted, gotNote, error),
                 error.c_str());
        QCOMPARE(lineTexts(inserted), lines);
        QCOMPARE(QString::fromStdString(gotNote), note);
        // Each line must be exactly one page object. This holds because the font has every
        // character in these rows; text that needs a second font is split into more objects.
        QCOMPARE(pa::page_count_objects(canvas.page), int(lines.size()));
    }

    void failures_data()
    {
        // Each row is stopped by a different kind of check. Three spaces are valid, non-empty
        // UTF-8 and get past the text check, but leave nothing to put on a line. The flat box has
        // y0 equal to y1, so there is no height to derive a size from.
        QTest::addColumn<QRectF>("box");
        QTest::addColumn<QByteArray>("translation");
        QTest::addColumn<QString>("error");
        QTest::newRow("only spaces") << QRectF(50, 50, 100, 10) << QByteArray("   ")
                                     << "translation could not be wrapped safely for p0001-r0001";
        QTest::newRow("empty") << QRectF(50, 50, 100, 10) << QByteArray()
                               << "translation is empty or invalid UTF-8 for p0001-r0001";
        QTest::newRow("bad utf-8") << QRectF(50, 50, 100, 10) << QByteArray("ab\xc3")
                                   << "translation is empty or invalid UTF-8 for p0001-r0001";
        QTest::newRow("flat box") << QRectF(50, 50, 100, 0) << QByteArray("ab")
                                  << "invalid layout metrics for p0001-r0001";
    }
    void failures()
    {
        QFETCH(QRectF, box);
        QFETCH(QByteArray, translation);
        QFETCH(QString, error);
        Canvas canvas(*noto);
        const TextLineUnit unit = unitAt(box.left(), box.top(), box.right(), box.bottom());
        std::vector<pa::PageObject *> inserted;
        std::string note, got;
        QVERIFY(!place_translated_text(canvas.document, canvas.page, canvas.font, unit, translation.toStdString(),
                                       inserted, note, got));
        QCOMPARE(QString::fromStdString(got), error);
        // A refused translation must leave the page untouched, so no object may remain from a
        // partly finished attempt.
        QCOMPARE(pa::page_count_objects(canvas.page), 0);
    }

    // The floor is min(0.3 x height, 2): 2 pt for a 20 pt unit, 1.5 pt for a 5 pt one.
    void readabilityFloor_data()
    {
        QTest::addColumn<double>("height");
        // A factor of 1.05 asks for 2 x 1.05 = 2.1 pt or 1.5 x 1.05 = 1.575 pt, which is accepted.
        // A factor of 0.95 asks for 1.9 or 1.425 pt, which is refused.
        QTest::addColumn<double>("fit"); // the size the box allows, over the floor
        QTest::newRow("20 pt unit above 2") << 20.0 << 1.05;
        QTest::newRow("20 pt unit below 2") << 20.0 << 0.95;
        QTest::newRow("5 pt unit above 1.5") << 5.0 << 1.05;
        QTest::newRow("5 pt unit below 1.5") << 5.0 << 0.95;
    }
    void readabilityFloor()
    {
        QFETCH(double, height);
        QFETCH(double, fit);
        Canvas canvas(*noto);
        // The text is longer than the 120 characters the error message quotes, so the failing rows
        // also check that the quote is cut.
        const QString text = QString(150, QLatin1Char('m'));
        const double floor = std::min(0.3 * height, 2.0);
        // Width grows in proportion to size, so the width at size 1 times the wanted size gives a
        // box that allows just that size. The heights of 20 and 5 pt are well above it, so width
        // alone decides, and single_line below keeps wrapping from offering a larger size.
        const double width = boundsAtOne(canvas, text).width() * floor * fit;
        TextLineUnit unit = unitAt(10, 10, 10 + width, 10 + height);
        unit.single_line = true;
        std::vector<pa::PageObject *> inserted;
        std::string note, error;
        const bool ok = place_translated_text(canvas.document, canvas.page, canvas.font, unit, text.toStdString(),
                                              inserted, note, error);
        QCOMPARE(ok, fit > 1);
        if (ok) {
            QVERIFY(std::fabs(sizeOf(inserted[0]) - floor * fit) < 0.01);
        } else {
            QCOMPARE(QString::fromStdString(error),
                     "translated text remains unreadably small after wrapping in p0001-r0001: " + text.left(120));
            QCOMPARE(pa::page_count_objects(canvas.page), 0);
        }
    }

    // Each line's box at the final size lies in its slot, at the start, the
    // middle or the end the unit asks for.
    void linesSitInTheirSlots_data()
    {
        QTest::addColumn<double>("angle");
        QTest::addColumn<bool>("oriented");
        QTest::addColumn<int>("alignment");
        // Five angles, two kinds of box and three alignments give 30 rows. The 30 degree rows are
        // the ones where the page box is much larger than the line itself.
        for (const double angle : {0.0, 90.0, 180.0, 270.0, 30.0})
            for (const bool oriented : {false, true})
                for (const int alignment : {0, 1, 2})
                    QTest::addRow("%g deg %s align %d", angle, oriented ? "oriented" : "boxed", alignment)
                        << angle << oriented << alignment;
    }
    void linesSitInTheirSlots()
    {
        QFETCH(double, angle);
        QFETCH(bool, oriented);
        QFETCH(int, alignment);
        Canvas canvas(*noto);
        const double a = angle * M_PI / 180, c = std::cos(a), s = std::sin(a);
        // A 160 x 14 line turned about (300, 400); the box is its page box.
        const double corners[4][2] = {{0, 0}, {160, 0}, {160, 14}, {0, 14}};
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (const auto &p : corners) {
            // Turns each corner of the flat line by `angle` and moves it to (300, 400). At 90
            // degrees the corner (160, 14) becomes (286, 560), so the page box is x 286..300 and y
            // 400..560.
            const double x = 300 + p[0] * c - p[1] * s, y = 400 + p[0] * s + p[1] * c;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        TextLineUnit unit = unitAt(x0, y0, x1, y1, angle);
        unit.alignment = alignment;
        unit.single_line = true;
        if (oriented) {
            unit.has_oriented_box = true;
            // The line's first corner, (300, 400), projected on the turned axes gives umin and
            // vmin; the 160 x 14 size is simply added, since a turn keeps lengths. At 90 degrees
            // that is u 400..560 and v -300..-286.
            unit.umin = 300 * c + 400 * s, unit.umax = unit.umin + 160;
            unit.vmin = -300 * s + 400 * c, unit.vmax = unit.vmin + 14;
        }
        std::vector<pa::PageObject *> inserted;
        std::string note, error;
        QVERIFY2(place_translated_text(canvas.document, canvas.page, canvas.font, unit, "Pump 泵站", inserted, note,
                                       error),
                 error.c_str());
        // Both the Latin and the Chinese part come from the one font, so a single object covers
        // the whole line and its extent can be compared with the slot.
        QCOMPARE(inserted.size(), std::size_t(1));
        // Slot and line in the frame where "start" is the low end of u.
        std::array<double, 4> line, slot;
        if (oriented) {
            line = frameExtent(inserted[0], angle);
            slot = {unit.umin, unit.umax, unit.vmin, unit.vmax};
        } else {
            const std::array<double, 4> box = frameExtent(inserted[0], 0);
            // Without an oriented box the slot is the page box, and the reading direction counts
            // as the nearer page axis: 30 degrees is treated as horizontal. For 180 and 270
            // degrees that axis is negated, so x 140..300 becomes -300..-140 and the start of the
            // line is again the low end. The other axis needs no flip, because only containment
            // and centring are checked across the line.
            const bool alongX = std::fabs(c) >= std::fabs(s);
            const bool forward = alongX ? c >= 0 : s >= 0;
            // Along the reading direction first, then across it.
            if (alongX) {
                line = forward ? std::array<double, 4>{box[0], box[1], box[2], box[3]}
                               : std::array<double, 4>{-box[1], -box[0], box[2], box[3]};
                slot = forward ? std::array<double, 4>{x0, x1, y0, y1} : std::array<double, 4>{-x1, -x0, y0, y1};
            } else {
                line = forward ? std::array<double, 4>{box[2], box[3], box[0], box[1]}
                               : std::array<double, 4>{-box[3], -box[2], box[0], box[1]};
                slot = forward ? std::array<double, 4>{y0, y1, x0, x1} : std::array<double, 4>{-y1, -y0, x0, x1};
            }
        }
        const double tol = 0.05;
        QVERIFY2(line[0] >= slot[0] - tol && line[1] <= slot[1] + tol && line[2] >= slot[2] - tol
                     && line[3] <= slot[3] + tol,
                 qPrintable(QStringLiteral("line %1..%2 x %3..%4 outside slot %5..%6 x %7..%8")
                                .arg(line[0]).arg(line[1]).arg(line[2]).arg(line[3])
                                .arg(slot[0]).arg(slot[1]).arg(slot[2]).arg(slot[3])));
        // Across the line the text is centred whatever the alignment, so the two midpoints must
        // agree.
        const double across = (line[2] + line[3]) / 2 - (slot[2] + slot[3]) / 2;
        QVERIFY(std::fabs(across) <= tol);
        // Each alignment has its own zero: the low ends meet for 0, the high ends for 2, and the
        // midpoints for 1.
        const double along = alignment == 0   ? line[0] - slot[0]
                             : alignment == 2 ? line[1] - slot[1]
                                              : (line[0] + line[1]) / 2 - (slot[0] + slot[1]) / 2;
        QVERIFY2(std::fabs(along) <= tol, qPrintable(QString::number(along)));
    }

    // A font without the target's characters would draw empty boxes that
    // still extract as the translation: the placement fails instead.
    void fontWithoutTheCharactersFails()
    {
        // Declared before the Canvas so that it is destroyed after it: the page has to be closed
        // before its document.
        const FontDocument dejaVu(kDejaVu);
        QVERIFY(dejaVu.font);
        Canvas canvas(dejaVu);
        const TextLineUnit unit = unitAt(50, 50, 200, 64);
        std::vector<pa::PageObject *> inserted;
        std::string note, error;
        QVERIFY(!place_translated_text(canvas.document, canvas.page, canvas.font, unit, "泵站 pump", inserted, note,
                                       error));
        QCOMPARE(QString::fromStdString(error),
                 "translated text has characters the output font cannot draw for p0001-r0001");
        QCOMPARE(pa::page_count_objects(canvas.page), 0);
        // Latin text and spaces, which the font maps to its space glyph, still place.
        QVERIFY2(place_translated_text(canvas.document, canvas.page, canvas.font, unit, "pump station", inserted,
                                       note, error),
                 error.c_str());
    }

    // Symbols the output font lacks (the diameter sign, superscript and
    // subscript digits) are drawn from the fallback font within the line,
    // one text object per run, in reading order and inside the unit's box.
    void symbolsComeFromTheFallbackFont_data()
    {
        QTest::addColumn<QString>("translation");
        // The expected pieces, in reading order. The middle one is the symbol in every row, which
        // the font check below relies on. Spaces at the edge of a run are not compared, so it
        // makes no difference which run carries the space before the diameter sign.
        QTest::addColumn<QStringList>("runs");
        QTest::newRow("diameter") << QStringLiteral("螺栓孔 ⌀18，共四处")
                                  << QStringList{QStringLiteral("螺栓孔"), QStringLiteral("⌀"), QStringLiteral("18，共四处")};
        QTest::newRow("footnote mark") << QStringLiteral("注⁵：见第 5 页")
                                       << QStringList{QStringLiteral("注"), QStringLiteral("⁵"), QStringLiteral("：见第 5 页")};
        QTest::newRow("subscript") << QStringLiteral("CO₂ 管路排气")
                                   << QStringList{QStringLiteral("CO"), QStringLiteral("₂"), QStringLiteral(" 管路排气")};
    }
    void symbolsComeFromTheFallbackFont()
    {
        QFETCH(QString, translation);
        QFETCH(QStringList, runs);
        if (!noto)
            QSKIP("Noto Sans CJK is not installed");
        Canvas canvas(*noto);
        const TextLineUnit unit = unitAt(50, 500, 400, 514);
        std::vector<pa::PageObject *> inserted;
        std::string note, error;
        // Without a fallback the line fails as before.
        QVERIFY(!place_translated_text(canvas.document, canvas.page, canvas.font, unit, translation.toStdString(),
                                       inserted, note, error));
        QCOMPARE(QString::fromStdString(error),
                 "translated text has characters the output font cannot draw for p0001-r0001");
        // The fallback font is loaded into the same document as the page, and being declared after
        // the Canvas it is released first. The refused call above has left the page empty, so the
        // second attempt starts clean.
        FallbackFont fallback(canvas.document);
        if (!fallback.font())
            QSKIP("no fallback font is installed");
        QVERIFY2(place_translated_text(canvas.document, canvas.page, canvas.font, unit, translation.toStdString(),
                                       inserted, note, error, &fallback),
                 error.c_str());
        QCOMPARE(int(inserted.size()), int(runs.size()));
        // Loaded only after the placement, because a text page describes the page's objects as
        // they were when it was made.
        pa::TextPage *text = pa::text_load_page(canvas.page);
        double previousRight = -1e9;
        for (int k = 0; k < runs.size(); ++k) {
            // A space is drawn as two hair spaces.
            QCOMPARE(QString::fromStdString(text_object_text(inserted[std::size_t(k)], text, true)).simplified(),
                     runs.at(k).simplified());
            char name[128] = {};
            pa::font_get_base_font_name(pa::text_obj_get_font(inserted[std::size_t(k)]), name, sizeof name);
            // Only the middle run may use the fallback; the runs on either side must stay in the
            // main font.
            QCOMPARE(QByteArray(name).contains("DejaVu"), k == 1);
            const QRectF box = bounds(inserted[std::size_t(k)]);
            // Neighbouring runs may overlap by up to half a point, since glyph bounds do not end
            // exactly where the next glyph's advance begins. Anything more would mean runs out of
            // order or drawn over each other.
            QVERIFY2(box.left() >= previousRight - 0.5, qPrintable(QString::number(k)));
            QVERIFY(box.left() >= 50 - 0.05 && box.right() <= 400 + 0.05);
            previousRight = box.right();
        }
        pa::text_close_page(text);
    }

    // Placed, generated and saved: poppler finds each translation inside its
    // unit, and a render differs from the unedited page only where covers and
    // lines were drawn.
    void savedPageKeepsEverythingElse()
    {
        QTemporaryDir dir;
        PdfBuilder pdf;
        // The blue diagonal and "Keep me" stand for content that must survive unchanged. The
        // diagonal stays clear of all three texts: at y = 700 it is near x = 450, far to the right
        // of "Drain valve". The second text is turned by 90 degrees, so a vertical line is covered
        // and replaced too.
        const PdfBuilder::Ref ref = pdf.addPage(
            "0 0 1 RG 40 40 m 500 780 l S BT /F1 12 Tf 72 700 Td (Drain valve) Tj ET "
            "BT /F1 12 Tf 0 1 -1 0 300 300 Tm (Turned label) Tj ET BT /F1 9 Tf 72 600 Td (Keep me) Tj ET");
        pdf.addStandardFont(ref, "/F1", "/Helvetica");
        const QByteArray bytes = pdf.save();
        const QString before = dir.filePath("before.pdf"), after = dir.filePath("after.pdf");
        QVERIFY(TestSupport::writeFile(before, bytes));

        // The document keeps reading from this buffer, so `bytes` has to stay alive and unchanged
        // until close_document.
        pa::Document *document = pa::load_mem_document64(bytes.constData(), std::size_t(bytes.size()), nullptr);
        pa::Page *page = pa::load_page(document, 0);
        pa::TextPage *text = pa::text_load_page(page);
        std::string error;
        std::vector<std::string> notes;
        // The units hold pointers to these objects, and the cover is computed from them, so the
        // vector must not be resized or dropped while the units are in use.
        std::vector<PageTextObject> objects = collect_page_text_objects(page, text, false, error, notes, false);
        std::vector<TextLineUnit> units = build_text_line_units(0, objects, false, false, notes, nullptr, 595, 842);
        pa::text_close_page(text);
        // A font belongs to the document it was loaded into, so the shared handle cannot be used
        // here; only its file bytes are reused.
        pa::Font *font = pa::text_load_font(document, reinterpret_cast<const std::uint8_t *>(noto->fontBytes.constData()),
                                            std::uint32_t(noto->fontBytes.size()), pa::FONT_TRUETYPE, true);
        std::vector<QRectF> drawn;
        std::vector<std::pair<QString, QRectF>> placedUnits;
        for (TextLineUnit &unit : units) {
            if (unit.text == "Keep me")
                continue;
            unit.cover = true;
            const QString translation = unit.text == "Drain valve" ? QStringLiteral("排水阀") : QStringLiteral("转向标签");
            std::vector<pa::PageObject *> covers, inserted;
            std::string note;
            // The cover goes in before the translation because later page objects paint over
            // earlier ones; the other way round it would hide the new text.
            QVERIFY(draw_source_cover(page, unit, covers, error, 595, 842));
            QVERIFY2(place_translated_text(document, page, font, unit, translation.toStdString(), inserted, note, error),
                     error.c_str());
            for (pa::PageObject *object : covers)
                drawn.push_back(bounds(object));
            for (pa::PageObject *object : inserted)
                drawn.push_back(bounds(object));
            placedUnits.push_back({translation, QRectF(QPointF(unit.x0, unit.y0), QPointF(unit.x1, unit.y1))});
        }
        QCOMPARE(placedUnits.size(), std::size_t(2));
        // Edits to page objects reach the saved file only once the content stream has been
        // rebuilt, so this must follow the last insertion and come before the save.
        QVERIFY(pa::page_generate_content(page));
        QVERIFY2(save_pdf_copy(document, after.toStdString(), error), error.c_str());
        pa::font_close(font);
        pa::close_page(page);
        pa::close_document(document);

        const QString layout = QString::fromUtf8(TestSupport::run("pdftotext", {"-bbox-layout", after, "-"}).out);
        // Captures xMin, yMin, xMax, yMax and the word itself. Both translations are free of
        // spaces, so each is expected to come out as a single word, including the turned one.
        const QRegularExpression word(
            QStringLiteral(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
        for (const auto &[translation, box] : placedUnits) {
            bool found = false;
            for (auto it = word.globalMatch(layout); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                if (m.captured(5) != translation)
                    continue;
                // poppler measures y from the top of the page, hence 842 minus the value. Only the
                // centre is tested, because a word box built from font metrics can be taller than
                // the unit.
                const QPointF centre((m.captured(1).toDouble() + m.captured(3).toDouble()) / 2,
                                     842 - (m.captured(2).toDouble() + m.captured(4).toDouble()) / 2);
                found = box.contains(centre);
            }
            QVERIFY2(found, qPrintable(translation));
        }

        // 150 dpi renders; boxes in page points, grown by 2 px.
        const double scale = 150.0 / 72;
        auto raster = [&](const QString &path) {
            // With -singlefile the tool adds just ".ppm" to the given root, so before.pdf is
            // rendered to before.pdf.ppm.
            TestSupport::run("pdftoppm", {"-r", "150", "-singlefile", path, path});
            return QImage(path + ".ppm");
        };
        const QImage a = raster(before), b = raster(after);
        // The loop below reads both images with the coordinates of the first, so their sizes have
        // to match.
        QCOMPARE(a.size(), b.size());
        int outside = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                if (a.pixel(x, y) == b.pixel(x, y))
                    continue;
                bool in = false;
                for (const QRectF &box : drawn) {
                    // Turns page points into pixels with y pointing down. bottom() is the box's
                    // upper edge on the page, so an upper edge at 712 gives (842 - 712) x 2.083 -
                    // 2, about 268.8. The 2 px margin takes in the antialiased edges, which reach
                    // slightly past the exact bounds.
                    const QRectF px(box.left() * scale - 2, (842 - box.bottom()) * scale - 2, box.width() * scale + 4,
                                    box.height() * scale + 4);
                    in = in || px.contains(x + 0.5, y + 0.5);
                }
                outside += !in;
            }
        QCOMPARE(outside, 0);
    }

    // doctool pdf place on a file: listed units placed, sources removed, the
    // file published; a page that fails leaves no output.
    void placeTool_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<int>("exitCode");
        // The page argument counts from 1, in step with the p0001 in the unit id. The document has
        // one page, so 9 does not exist.
        QTest::newRow("placed") << "1" << 0;
        QTest::newRow("no such page") << "9" << 1;
    }
    void placeTool()
    {
        QFETCH(QString, page);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        PdfBuilder pdf;
        const PdfBuilder::Ref ref = pdf.addPage("BT /F1 12 Tf 72 700 Td (Drain valve) Tj ET BT /F1 12 Tf 72 600 Td (Keep me) Tj ET");
        pdf.addStandardFont(ref, "/F1", "/Helvetica");
        const QString in = dir.filePath("in.pdf"), out = dir.filePath("out.pdf"), map = dir.filePath("map.json");
        QVERIFY(TestSupport::writeFile(in, pdf.save()));
        QVERIFY(TestSupport::writeFile(map, QStringLiteral(R"({"p0001-r0001":"排水阀"})").toUtf8()));
        const TestSupport::ProcessResult run =
            TestSupport::run(TestSupport::binDir() + "/doctool",
                             {"pdf", "place", "--page", page, "--translations", map, "--remove-sources", in, out});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(QFileInfo::exists(out), exitCode == 0);
        // Counting the files also catches leftovers: the input and the map are always there, the
        // output joins them on success, and no temporary file may remain after either outcome.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), exitCode == 0 ? 3 : 2);
        if (exitCode != 0)
            return;
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        // The tool prints one JSON object per line: the first reports success, the second the
        // number of placed units. The map names one unit, so one is placed and "Keep me" stays as
        // it was.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value("ok").toBool(), true);
        QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value("placed").toInt(), 1);
        const TestSupport::ProcessResult text = TestSupport::run("pdftotext", {out, "-"});
        const QString extracted = QString::fromUtf8(text.out);
        QVERIFY(extracted.contains(QStringLiteral("排水阀")));
        QVERIFY(extracted.contains(QStringLiteral("Keep me")));
        // The old words must be gone from the extracted text as well, which a cover painted over
        // them would not achieve.
        QVERIFY(!extracted.contains(QStringLiteral("Drain")));
    }

    void covers_data()
    {
        QTest::addColumn<QRectF>("unitBox");
        QTest::addColumn<QRectF>("objectBox");
        // Worked through for the first row: x runs from 100 - 3.5 to 150 + 3.5, a width of 57, and
        // y from 100 - 7 to 110 + 7, a height of 24. With a source object from 90 to 160 the run
        // starts at 86.5 and is 77 wide. At the page corner the negative parts are cut off,
        // leaving 53.5 x 17.
        QTest::addColumn<QRectF>("cover"); // empty: the call fails
        // 10 pt high: margins 3.5 across the line's run and 7 over and under it.
        QTest::newRow("margins") << QRectF(100, 100, 50, 10) << QRectF(100, 100, 50, 10)
                                 << QRectF(96.5, 93, 57, 24);
        QTest::newRow("source objects widen it") << QRectF(100, 100, 50, 10) << QRectF(90, 100, 70, 10)
                                                 << QRectF(86.5, 93, 77, 24);
        QTest::newRow("clipped at the page corner") << QRectF(0, 0, 50, 10) << QRectF(0, 0, 50, 10)
                                                    << QRectF(0, 0, 53.5, 17);
        QTest::newRow("zero height") << QRectF(100, 100, 50, 0) << QRectF(100, 100, 50, 0) << QRectF();
    }
    void covers()
    {
        QFETCH(QRectF, unitBox);
        QFETCH(QRectF, objectBox);
        QFETCH(QRectF, cover);
        Canvas canvas(*noto);
        PageTextObject source;
        source.left = objectBox.left(), source.right = objectBox.right();
        // top() of the QRectF is the lower page edge, so it fills `bottom`, and the other way
        // round.
        source.bottom = objectBox.top(), source.top = objectBox.bottom();
        TextLineUnit unit = unitAt(unitBox.left(), unitBox.top(), unitBox.right(), unitBox.bottom());
        // The unit keeps only a pointer, so `source` has to live until the last draw_source_cover
        // call.
        unit.source_objects = {&source};
        unit.cover = true;
        std::vector<pa::PageObject *> covers;
        std::string error;
        const bool ok = draw_source_cover(canvas.page, unit, covers, error, 595, 842);
        QCOMPARE(ok, !cover.isEmpty());
        if (!ok) {
            QCOMPARE(QString::fromStdString(error), QStringLiteral("invalid source cover metrics for p0001-r0001"));
            QVERIFY(covers.empty());
            return;
        }
        QCOMPARE(covers.size(), std::size_t(1));
        float l = 0, b = 0, r = 0, t = 0;
        QVERIFY(pa::page_obj_get_bounds(covers[0], &l, &b, &r, &t));
        QVERIFY(std::fabs(l - cover.left()) < 0.01 && std::fabs(b - cover.top()) < 0.01);
        QVERIFY(std::fabs(r - cover.right()) < 0.01 && std::fabs(t - cover.bottom()) < 0.01);
        unsigned int cr = 0, cg = 0, cb = 0, ca = 0;
        QVERIFY(pa::page_obj_get_fill_color(covers[0], &cr, &cg, &cb, &ca));
        // No channel can exceed 255, so the sum reaches 1020 only when all four are at the
        // maximum: opaque white.
        QCOMPARE(cr + cg + cb + ca, 4u * 255u);
        // Without `cover` nothing is drawn.
        unit.cover = false;
        // With the flag off the call still succeeds and leaves the vector alone, so the count
        // stays at the one cover drawn before.
        QVERIFY(draw_source_cover(canvas.page, unit, covers, error, 595, 842));
        QCOMPARE(covers.size(), std::size_t(1));
    }
};

} // namespace

std::unique_ptr<QObject> makeTextPlacementTest()
{
    return std::make_unique<TextPlacementTest>();
}

#include "tst_TextPlacement.moc"
