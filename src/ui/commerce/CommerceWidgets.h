#pragma once

#include <QString>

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

} // namespace TelvoCommerce
