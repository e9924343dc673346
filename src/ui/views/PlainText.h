#pragma once

#include <QString>

class QMessageBox;

// Texts that come from services, files or drawings are never rendered as
// markup: tool tips and message boxes carrying them go through here.
namespace PlainText {

// The text as a tool tip: unchanged unless Qt would take it for markup,
// then escaped so that it shows as typed.
QString toolTip(const QString &text);

// Makes the box show its texts literally.
void makePlain(QMessageBox &box);

} // namespace PlainText
