#pragma once

#include "support/TestSupport.h"

#include <QString>
#include <QStringList>

namespace TestSupport {

// The OCR model folder the build lays out (Resources/pdf-ocr-models: det.onnx,
// rec.onnx, ppocr_keys_v1.txt, tessdata/). Returns an empty string and sets
// *error when it is incomplete; use ZVK_REQUIRE_OCR_MODELS in tests.
QString ocrModelsDir(QString *error = nullptr);

// Runs tests/data/ocr/make_scans.py: the named scan pages (and their truths) into dir.
ProcessResult makeScans(const QString &dir, const QStringList &pages);

} // namespace TestSupport

#define ZVK_REQUIRE_OCR_MODELS(var)                                                    \
    QString var;                                                                       \
    {                                                                                  \
        QString ocrModelsError_;                                                       \
        var = TestSupport::ocrModelsDir(&ocrModelsError_);                             \
        if (var.isEmpty())                                                             \
            QFAIL(qPrintable(ocrModelsError_));                                        \
    }
