#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

std::unique_ptr<QObject> makeLanguagePickerTest();
std::unique_ptr<QObject> makeGlossaryPageTest();
std::unique_ptr<QObject> makeLegacyGlossaryTest();

// Types `text` into `widget` key by key, also characters without a key code.
void typeText(QWidget *widget, const QString &text);
