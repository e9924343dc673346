#pragma once

#include "pdf/translation/PdfRunRecords.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

std::unique_ptr<QObject> makePdfPipelineTest();
std::unique_ptr<QObject> makePipelineToolTest();

namespace PipelineTests {

// tests/data/pdf/translation/NAME.pdf
QString committedPdf(const QString &name);
// make_translation_pdfs.py NAME... into `dir`, once per folder; empty when it failed.
QString generatedPdf(const QString &dir, const QString &name);
// SHA-256 of a file in hex; empty when unreadable.
QByteArray fileSha256(const QString &path);
// File names in `dir` other than those listed.
QStringList strayFiles(const QString &dir, const QStringList &expected);

} // namespace PipelineTests
