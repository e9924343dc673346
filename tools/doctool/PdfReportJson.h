#pragma once

#include "pdf/translation/PdfRunRecords.h"

#include <QJsonObject>

namespace DocTool {

// A page report with its regions, every field under its own name.
QJsonObject pdfPageReportJson(const plexa::translation::PdfPageReport &report);

} // namespace DocTool
