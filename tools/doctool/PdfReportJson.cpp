/*
 * Turns a PDF page report into JSON, with its regions and notes as nested arrays.
 * pdfPageReportJson builds both arrays first, then places them in the page object beside the
 * counts, timings and measures. Numbers are passed on as they stand, without rounding.
 */
#include "PdfReportJson.h"

#include <QJsonArray>

namespace DocTool {

namespace {

// Reads the bytes as UTF-8, which is what QString::fromStdString expects.
QString pdfReportJsonText(const std::string &value)
{
    return QString::fromStdString(value);
}

QJsonObject regionJson(const plexa::translation::PdfRegionReport &r)
{
    // The qint64 casts pick QJsonValue's integer constructor explicitly; it has overloads for int,
    // qint64 and double, but none for unsigned types.
    return QJsonObject { { "id", pdfReportJsonText(r.id) }, { "source", pdfReportJsonText(r.source) },
        { "candidate", pdfReportJsonText(r.candidate) }, { "status", pdfReportJsonText(r.status) },
        { "detail", pdfReportJsonText(r.detail) }, { "source_chars", qint64(r.source_chars) },
        { "source_objects", qint64(r.source_objects) }, { "line_measure", r.line_measure } };
}

} // namespace

QJsonObject pdfPageReportJson(const plexa::translation::PdfPageReport &p)
{
    // Regions and notes keep the order of the report, and a page without them prints empty arrays,
    // so both keys are present for every page.
    QJsonArray regions;
    for (const auto &region : p.regions)
        regions.append(regionJson(region));
    QJsonArray notes;
    for (const std::string &note : p.notes)
        notes.append(pdfReportJsonText(note));
    return QJsonObject { { "page", p.page }, { "kind", pdfReportJsonText(p.kind) },
        { "route", pdfReportJsonText(p.route) }, { "text_objects", qint64(p.text_objects) },
        { "units", qint64(p.units) }, { "translated_units", qint64(p.translated_units) },
        { "preserved_units", qint64(p.preserved_units) },
        { "expected_preserved_units", qint64(p.expected_preserved_units) },
        { "removed_source_objects", qint64(p.removed_source_objects) },
        { "source_chars", qint64(p.source_chars) }, { "native_source_chars", qint64(p.native_source_chars) },
        { "ocr_source_chars", qint64(p.ocr_source_chars) },
        { "translated_chars", qint64(p.translated_chars) }, { "probe_measured", p.probe_measured },
        { "visual_guard", p.visual_guard }, { "mean_rgb_error", p.mean_rgb_error },
        { "changed_pixel_ratio", p.changed_pixel_ratio }, { "extraction_seconds", p.extraction_seconds },
        { "provider_seconds", p.provider_seconds }, { "layout_seconds", p.layout_seconds },
        { "completeness", p.completeness }, { "regions", regions }, { "notes", notes } };
}

} // namespace DocTool
