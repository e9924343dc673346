#pragma once

#include <QObject>

#include <memory>

// The test objects of test_app_caddwg.
std::unique_ptr<QObject> makeCadDwgTest();
