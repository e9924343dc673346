/*
 * Builds the plan card and turns mouse and keyboard input into one callback. The plan id lives in
 * a dynamic property rather than a member, and planId() reads it back from there. Until a handler
 * is set, an activation is accepted but has no further effect.
 */
#include "ui/commerce/ServicePlanCard_p.h"

#include "ui/commerce/CommerceWidgets.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace TelvoCommerce::Internal {

namespace {

// Sets the named property to true, so that a style sheet can tell title, price and subtitle apart.
QLabel *cardLabel(const QString &text, const char *property, QWidget *parent)
{
    QLabel *label = plainTextLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setProperty(property, true);
    // The card takes the clicks, wherever they land.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

ServicePlanCard::ServicePlanCard(const QString &title, const QString &subtitle, const QString &price,
                                 const QString &planId, QWidget *parent)
    : QFrame(parent)
{
    setCursor(Qt::PointingHandCursor);
    // Takes focus by Tab as well as by click; without focus keyPressEvent() would not be reached.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(76);
    setProperty("commercePlan", true);
    setProperty("commercePlanId", planId);
    setProperty("commerceSelected", false);
    auto *layout = new QVBoxLayout(this);
    // Tight vertically: the style sheet's 22 px price and the two other lines
    // fill the fixed 76 px.
    layout->setContentsMargins(11, 4, 11, 4);
    // Margins and spacing take 4 + 4 + 1 + 1 = 10 px, which leaves 66 px for the three lines.
    layout->setSpacing(1);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(cardLabel(title, "commercePlanTitle", this), 0, Qt::AlignCenter);
    layout->addWidget(cardLabel(price, "commercePlanPrice", this), 0, Qt::AlignCenter);
    auto *sub = cardLabel(subtitle, "commercePlanSubtitle", this);
    sub->setProperty("commerceMuted", true);
    layout->addWidget(sub, 0, Qt::AlignCenter);
}

QString ServicePlanCard::planId() const
{
    return property("commercePlanId").toString();
}

// Acts on release, not on press, so dragging off the card before letting go cancels the click.
void ServicePlanCard::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) {
        event->accept();
        if (m_onClick)
            m_onClick();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

// Key_Enter is the keypad's key. Other keys go to the base class, which lets them travel on to the
// parent.
void ServicePlanCard::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (isEnabled() && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        event->accept();
        if (m_onClick)
            m_onClick();
        return;
    }
    QFrame::keyPressEvent(event);
}

} // namespace TelvoCommerce::Internal
