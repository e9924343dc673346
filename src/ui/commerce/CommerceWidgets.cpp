/*
 * Builds the small buttons and labels that pages share, tagging them with the dynamic properties
 * that the style sheet's selectors look for. The two compact buttons differ in one property and
 * share compactButton for their shape; mutedLabel builds on plainTextLabel in the same way. These
 * factories set properties on new widgets, while setErrorState changes one on an existing widget
 * and so has to refresh its style. A given parent owns the result; with a null parent, the caller
 * does until a layout or parent takes it.
 */
#include "ui/commerce/CommerceWidgets.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace TelvoCommerce {

namespace {

// The kind argument is the name of a property, not a value: "commerceSecondary" set to true brings
// that rule's colours, and commerceCompactAction adds the small geometry on top. A misspelt name
// still compiles and just creates a property that no rule matches.
QPushButton *compactButton(const QString &text, const char *kind, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty(kind, true);
    button->setProperty("commerceCompactAction", true);
    // Maximum lets a layout shrink the button but not stretch it past its size hint, so it stays
    // as wide as its text needs in a wide row.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Has to come before setFixedHeight, which sets both the minimum and maximum height to 28. In
    // the opposite order this call would put the minimum height back to 0.
    button->setMinimumSize(0, 0);
    button->setFixedHeight(28);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

QPushButton *secondaryCompactButton(const QString &text, QWidget *parent)
{
    return compactButton(text, "commerceSecondary", parent);
}

QPushButton *primaryCompactButton(const QString &text, QWidget *parent)
{
    return compactButton(text, "commercePrimary", parent);
}

// Shows or clears the error colour, for widgets whose object name has a commerceError rule:
// commerceOdaStatus turns from #147c72 to #b42318 on true and back on false. Other widgets get the
// property without a visible change. The widget must not be null.
void setErrorState(QWidget *widget, bool error)
{
    widget->setProperty("commerceError", error);
    // Qt evaluates property selectors when a widget is polished, so setting the property alone
    // would leave the old colour on screen. Unpolishing first drops the old styling, and polishing
    // matches the rules afresh.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

QLabel *plainTextLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // By default QLabel guesses the format and would render text that looks like HTML. With the
    // format fixed, "<b>" appears as typed, and that also holds for later setText calls on this
    // label.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    // Starting from plainTextLabel keeps muted text free of HTML rendering too.
    QLabel *label = plainTextLabel(text, parent);
    label->setProperty("commerceMuted", true);
    return label;
}

// Unlike the compact buttons it sets no fixed height or size policy, so it takes its size from the
// text and from a rule with no border or padding, and sits in a line like a link.
QPushButton *textButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("commerceTextButton", true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace TelvoCommerce
