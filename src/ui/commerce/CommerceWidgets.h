#pragma once

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace TelvoCommerce {

// The small action buttons of the account pages: 28 px high, never stretched,
// pointing-hand cursor; `commerceSecondary` or `commercePrimary` for the style sheet.
QPushButton *secondaryCompactButton(const QString &text, QWidget *parent);
QPushButton *primaryCompactButton(const QString &text, QWidget *parent);

// Marks a status label as error or information and re-polishes it so the
// style sheet's `commerceError` rule follows.
void setErrorState(QWidget *widget, bool error);

// Labels and buttons of the account pages. Every label shows plain text: the
// service's texts (names, descriptions, errors) are never read as markup.
QLabel *plainTextLabel(const QString &text, QWidget *parent);
// A plain label with `commerceMuted`.
QLabel *mutedLabel(const QString &text, QWidget *parent);
// A flat push button with `commerceTextButton` and the pointing-hand cursor.
QPushButton *textButton(const QString &text, QWidget *parent);

} // namespace TelvoCommerce
