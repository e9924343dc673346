#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QDialog>
#include <QString>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace TelvoCommerce {

// Four digits to type back before an SMS code is requested. Made and checked
// on this client alone: it slows a hurried click, it is no security control
// (the service rate-limits SMS codes).
class CaptchaDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CaptchaDialog(QWidget *parent = nullptr);

    // Draws new digits and empties the answer.
    void refreshChallenge();
    // True when the answer matches; otherwise draws new digits.
    bool verify();

private:
    QString m_challenge;
    QLabel *m_digits = nullptr;
    QLineEdit *m_answer = nullptr;
    QLabel *m_message = nullptr;
};

// Password, SMS, registration and reset sign-in. Checks input, emits a
// request and waits for the shell to report the answer through the setters;
// it never talks to a service. Lives as long as the shell.
class AuthDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AuthDialog(QWidget *parent = nullptr);

    void openForMode(TelvoCommerce::AuthMode mode);
    AuthMode mode() const { return m_mode; }
    void selectMode(TelvoCommerce::AuthMode mode);
    void setMessage(const QString &text, bool error);
    void setSubmitting(bool submitting);
    void notifySmsCodeSent();
    void authenticationSucceeded();
    void clearSecrets();
    void reject() override;
    bool ensurePolicyAgreement();
    QString mobileForCurrentMode() const;

public Q_SLOTS:
    void submit();
    void requestSmsCode();
    void updateCooldown();

Q_SIGNALS:
    void authRequested(const TelvoCommerce::AuthRequest &request);
    void smsCodeRequested(const QString &mobile, TelvoCommerce::AuthMode mode);
    void wechatLoginRequested();
    void userAgreementRequested();
    void privacyPolicyRequested();

private:
    QWidget *buildPasswordPage();
    QWidget *buildSmsPage();
    QWidget *buildRegisterPage();
    QWidget *buildResetPage();
    QString submitText() const;
    void clearPendingRemembrance();
    void showNormalMessage(const QString &text);
    void refuse(const QString &text);

    AuthMode m_mode = AuthMode::PasswordLogin;
    int m_cooldownRemaining = 0;
    QTimer *m_cooldownTimer = nullptr;
    bool m_pendingPassword = false;
    bool m_pendingRemember = false;
    QString m_pendingAccount;

    QButtonGroup *m_tabs = nullptr;
    QStackedWidget *m_pages = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_password = nullptr;
    QCheckBox *m_remember = nullptr;
    QLineEdit *m_smsMobile = nullptr;
    QLineEdit *m_smsCode = nullptr;
    QPushButton *m_smsSend = nullptr;
    QLineEdit *m_registerUsername = nullptr;
    QLineEdit *m_registerPassword = nullptr;
    QLineEdit *m_registerConfirm = nullptr;
    QLineEdit *m_registerNickname = nullptr;
    QLineEdit *m_forgotMobile = nullptr;
    QLineEdit *m_forgotCode = nullptr;
    QLineEdit *m_forgotPassword = nullptr;
    QLineEdit *m_forgotConfirm = nullptr;
    QPushButton *m_forgotSend = nullptr;
    QCheckBox *m_policyAgree = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_submit = nullptr;
    CaptchaDialog *m_captcha = nullptr;
};

} // namespace TelvoCommerce
