#pragma once

#include "app/window/MainWindow.h"

#include <QObject>
#include <QString>

#include <memory>

class QComboBox;
class QSpinBox;

namespace TelvoCommerce {
class ICommerceBackend;
class ISecretStore;
} // namespace TelvoCommerce

std::unique_ptr<QObject> makeConstructionTest();
std::unique_ptr<QObject> makeEventsTest();
std::unique_ptr<QObject> makeCadStartTest();
std::unique_ptr<QObject> makeStandinTest();

// The build settings of the tests: the product site on a reserved name, the
// converter vendor's site on a closed loopback port.
BuildSettings windowTestSettings();

// A window on the given backend (offline when null) and the test program's
// keyring, shown offscreen, its first sign-in dialog closed once it opened.
std::unique_ptr<MainWindow> makeWindow(TelvoCommerce::ICommerceBackend *backend = nullptr);
TelvoCommerce::ISecretStore *testKeyring();
// Closes the sign-in dialog when it shows (it opens on the loop's first turns).
void dismissSignIn(MainWindow &window);

// The drawing page's controls by their object names or items.
QComboBox *sourcePicker(MainWindow &window);
QComboBox *targetPicker(MainWindow &window);
QComboBox *writeModePicker(MainWindow &window);
QComboBox *outputFormatPicker(MainWindow &window);
QComboBox *processingModePicker(MainWindow &window);
QSpinBox *fontScaleBox(MainWindow &window);
QLineEdit *drawingInput(MainWindow &window);
QLineEdit *drawingOutput(MainWindow &window);
QPushButton *drawingStart(MainWindow &window);
