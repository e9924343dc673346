/*
 * Runs PDF pages through the reader and prints what a consumer receives. PdfiumParser drives
 * PrintingConsumer, which prints the calls and at the same time feeds paths to the outline-text
 * collector and counts paths, visible characters and occupied page zones. Once parse_page has
 * returned, printEvidence turns that state into the evidence line, and the embedded texts follow.
 * The state belongs to one page, so a new consumer is made for each.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include "pdf/reader/OutlineTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include <QFile>
#include <QJsonObject>

#include <algorithm>
#include <cwctype>
#include <set>

using namespace plexa::pdf;

// doctool pdf walk [--page N] [--glyphs] FILE: the page reader's consumer
// calls, one JSON line each in call order, then the page's outline-text
// evidence and its SHX annotation texts.
namespace {

QJsonArray opsJson(const PathOp *ops, std::size_t count)
{
    QJsonArray out;
    for (std::size_t i = 0; i < count; ++i) {
        // An op becomes seven numbers, the kind and then three points, whether or not that kind
        // uses them all, so the position of a value in the array is fixed.
        const PathOp &op = ops[i];
        out.append(QJsonArray{int(op.kind), DocTool::point(op.points[0].x), DocTool::point(op.points[0].y),
                              DocTool::point(op.points[1].x), DocTool::point(op.points[1].y),
                              DocTool::point(op.points[2].x), DocTool::point(op.points[2].y)});
    }
    return out;
}

QJsonArray pointJson(const plexa::Point2D<double> &p)
{
    return DocTool::points({p.x, p.y});
}

// Prints each call and keeps the counters the PDF translator hands to the
// outline-text decision.
class PrintingConsumer : public IConsumer
{
public:
    // Keeps a reference to the reader, which therefore has to outlive the consumer; add_text calls
    // back into it.
    PrintingConsumer(int page, const PdfiumParser &reader, bool glyphs)
        : page_(page)
        , reader_(reader)
        , glyphs_(glyphs)
    {
    }

    void begin_page(double width, double height) override
    {
        width_ = width;
        height_ = height;
        outline_.begin_page({width, height});
        DocTool::printJsonLine(QJsonObject{{"call", "begin_page"}, {"page", page_ + 1},
                                           {"width", DocTool::point(width)}, {"height", DocTool::point(height)}});
    }

    void add_path(const PathOp *ops, std::size_t count, const PathStyle &style) override
    {
        // The count and the collector both take in every path, so the evidence can be weighed
        // against the page's total.
        ++paths_;
        outline_.add_path(ops, count, style);
        QJsonArray dash;
        for (const double d : style.dash)
            dash.append(DocTool::point(d));
        DocTool::printJsonLine(QJsonObject{
            {"call", "add_path"},
            {"ops", opsJson(ops, count)},
            {"stroke", style.stroke},
            {"fill", style.fill},
            {"evenOdd", style.even_odd},
            {"width", DocTool::point(style.width)},
            {"roundCap", style.round_cap},
            {"dash", dash},
            {"strokeColor", int(style.stroke_color)},
            {"fillColor", int(style.fill_color)},
            {"pageWidth", DocTool::point(style.page_width)},
            {"axisRatio", DocTool::point(style.axis_ratio)},
            {"axisAngle", DocTool::point(style.axis_angle)},
        });
    }

    void add_text(const TextRun &run, const TextStyle &style) override
    {
        // Outlines are looked up by the run's number in call order, so runs_ has to advance on
        // every add_text, invisible runs included; skipping one would pair later runs with the
        // wrong glyphs.
        const GlyphContours contours = reader_.run_glyph_outlines(runs_++);
        // Invisible text is printed but adds neither characters nor zones, so it does not sway the
        // outline-text decision through these counts.
        if (style.visible) {
            // Adds 1 for a character that is neither white space nor below code 33. The || binds
            // tighter than ?:, so either test alone gives 0: "A 7" adds 2.
            for (const wchar_t c : run.text)
                chars_ += std::iswspace(std::wint_t(c)) || std::uint32_t(c) < 33 ? 0 : 1;
            // Splits the page into a 4 by 4 grid and records the cell of the run's origin,
            // matrix[4] and matrix[5]. On a 600 by 800 page an origin at 450, 100 gives column 3
            // and row 0, so zone 3. Clamping puts origins outside the page, or exactly on its far
            // edge, into a border cell, and the size test avoids dividing by zero.
            if (width_ > 0 && height_ > 0) {
                const int col = std::clamp(int(run.matrix[4] / width_ * 4), 0, 3);
                const int row = std::clamp(int(run.matrix[5] / height_ * 4), 0, 3);
                zones_.insert(row * 4 + col);
            }
        }
        QJsonObject line{
            {"call", "add_text"},
            {"text", QString::fromStdWString(run.text)},
            {"matrix", DocTool::points({run.matrix[0], run.matrix[1], run.matrix[2], run.matrix[3], run.matrix[4],
                                        run.matrix[5]})},
            {"fontSize", DocTool::point(run.font_size)},
            {"font", QString::fromStdString(run.font_name)},
            {"visible", style.visible},
            {"color", int(style.color)},
        };
        // The contours key holds the outline data with --glyphs and just the number of contours
        // without it, so its JSON type depends on the option.
        if (glyphs_) {
            QJsonArray all;
            for (const auto &contour : contours)
                all.append(opsJson(contour.data(), contour.size()));
            line.insert("contours", all);
        } else {
            line.insert("contours", qint64(contours.size()));
        }
        DocTool::printJsonLine(line);
    }

    void add_image(const ImageInfo &image) override
    {
        DocTool::printJsonLine(QJsonObject{
            {"call", "add_image"},
            {"origin", pointJson(image.origin)},
            {"topLeft", pointJson(image.top_left)},
            {"xAxis", pointJson(image.x_axis)},
            {"yAxis", pointJson(image.y_axis)},
            {"width", DocTool::point(image.width)},
            {"height", DocTool::point(image.height)},
            {"rotation", DocTool::point(image.rotation)},
            {"pixelWidth", image.pixel_width},
            {"pixelHeight", image.pixel_height},
        });
    }

    void end_page() override { DocTool::printJsonLine(QJsonObject{{"call", "end_page"}}); }

    void printEvidence() const
    {
        // Meaningful after parse_page has gone through the page, since its calls fill the
        // collector and the counters. The zone count handed to the decision is the number of
        // different cells, at most 16, however many runs share one.
        const OutlineTextEvidence e = outline_.finish();
        QJsonArray boxes;
        for (const OutlineTextBox &b : e.boxes)
            boxes.append(QJsonObject{{"box", DocTool::points({b.x_min, b.y_min, b.x_max, b.y_max})},
                                     {"members", qint64(b.members)},
                                     {"vertical", b.vertical}});
        DocTool::printJsonLine(QJsonObject{
            {"call", "outline_evidence"},
            {"candidatePaths", qint64(e.candidate_paths)},
            {"glyphCandidates", qint64(e.glyph_candidates)},
            {"complexCandidates", qint64(e.complex_candidates)},
            {"groupedPaths", qint64(e.grouped_paths)},
            {"groupedCandidates", qint64(e.grouped_candidates)},
            {"groups", qint64(e.groups)},
            {"runPaths", qint64(e.run_paths)},
            {"groupedPathShare", e.grouped_path_share},
            {"confidence", e.confidence},
            {"boxes", boxes},
            {"qualifies", qualifies_for_outline_ocr(e, paths_, chars_, zones_.size())},
        });
    }

private:
    int page_;
    const PdfiumParser &reader_;
    bool glyphs_;
    double width_ = 0, height_ = 0;
    std::size_t runs_ = 0;
    std::size_t paths_ = 0;
    std::size_t chars_ = 0;
    std::set<int> zones_;
    OutlineTextEvidenceCollector outline_;
};

int runPdfWalk(const QStringList &args)
{
    DocTool::PdfDocument doc;
    DocTool::Options options;
    int first = 0, last = -1;
    const int status = DocTool::openPages(args, {QStringLiteral("--glyphs")},
                                          QStringLiteral("pdf walk [--page N] [--glyphs] FILE"), &doc, &options,
                                          &first, &last);
    if (status >= 0)
        return status;
    // The document from openPages serves to settle the page range; the walk itself goes through a
    // reader that opens the file separately.
    PdfiumParser reader;
    const QString path = options.positional.at(0);
    if (!reader.open(QFile::encodeName(path).toStdString())) {
        DocTool::printError(QStringLiteral("cannot open %1").arg(path));
        return 1;
    }
    const bool glyphs = options.flags.contains(QStringLiteral("--glyphs"));
    for (int i = first; i <= last; ++i) {
        PrintingConsumer consumer(i, reader, glyphs);
        // Lines are printed during parsing, so a page that fails may already have produced some of
        // its calls; its evidence line is then left out.
        if (!reader.parse_page(i, consumer)) {
            DocTool::printError(QStringLiteral("page %1 cannot be read").arg(i + 1));
            return 1;
        }
        consumer.printEvidence();
        for (const EmbeddedTextEvidence &e : reader.embedded_text_evidence(i))
            DocTool::printJsonLine(QJsonObject{{"call", "embedded_text"},
                                               {"text", QString::fromStdWString(e.text)},
                                               {"box", DocTool::points({e.x_min, e.y_min, e.x_max, e.y_max})}});
    }
    return 0;
}

const bool pdfWalkRegistered = DocTool::registerCommand("pdf", "walk",
    "pdf walk [--page N] [--glyphs] FILE  the page reader's consumer calls as JSON lines", &runPdfWalk);

} // namespace
