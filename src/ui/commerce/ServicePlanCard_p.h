#pragma once

#include <QFrame>

#include <functional>

class QLabel;

namespace TelvoCommerce::Internal {

// One recharge plan on the service page: a focusable frame of three labels
// styled through `commercePlan` and `commerceSelected`. A left release inside
// the card, or Return, Enter or Space, runs the click handler while the card
// is enabled. Not part of the page's interface; its folder and tests only.
class ServicePlanCard : public QFrame
{
    Q_OBJECT

public:
    ServicePlanCard(const QString &title, const QString &subtitle, const QString &price, const QString &planId,
                    QWidget *parent = nullptr);

    QString planId() const;
    void setClickHandler(std::function<void()> handler) { m_onClick = std::move(handler); }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::function<void()> m_onClick;
};

} // namespace TelvoCommerce::Internal
