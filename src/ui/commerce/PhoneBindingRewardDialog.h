#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace TelvoCommerce {

// Invites a signed-in user without a bound mobile number to bind one for free
// points. Validates input, shows progress and results and runs the resend
// countdown; the main window wires it to the account service.
class PhoneBindingRewardDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PhoneBindingRewardDialog(qint64 rewardPoints, QWidget *parent = nullptr);

    void setSmsResult(bool success, const QString &message);
    void setBindResult(bool success, const QString &message);
    void setMessage(const QString &text, bool error);
    void startSmsCooldown();
    void updateSmsButton();

Q_SIGNALS:
    void sendCodeRequested(const QString &mobile);
    void bindRequested(const QString &mobile, const QString &code);

private:
    void sendCode();
    void bind();
    void tick();

    QLineEdit *m_mobile = nullptr;
    QLineEdit *m_code = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_send = nullptr;
    QPushButton *m_bind = nullptr;
    QTimer *m_cooldownTimer = nullptr;
    int m_smsCooldownRemaining = 0;
};

} // namespace TelvoCommerce
