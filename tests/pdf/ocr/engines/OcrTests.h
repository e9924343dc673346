#pragma once

#include <QObject>

#include <memory>

// The test objects of the OCR engines, run one after another by main().
std::unique_ptr<QObject> makeDimensionTextTest();
