#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/services/AccountViewState.h"
#include "commerce/services/BillingOutboxRepository.h"

#include <QString>
#include <QWidget>

class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace TelvoCommerce {

// "138****8000" for an 11-character number that begins with 1; any other
// value unchanged; "未绑定手机" for none.
QString maskedMobile(const QString &phone);

// The account page of the commerce shell: the profile card (who is signed
// in, nickname editing in place, the mobile number with its SMS code) and the
// points card (figures, the settlement outbox hint, the ledger read page by
// page). It never calls a service: requests go out as signals, and the shell
// hands every answer back through the setters. GUI thread only.
class AccountPage : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ledgerPageSize = 30;
    static constexpr int searchDelayMs = 180;
    static constexpr int smsCooldownSeconds = 60;

    explicit AccountPage(QWidget *parent = nullptr);

    AccountViewState accountState() const { return m_state; }
    // The query last emitted, or the one the last shown ledger page answered.
    LedgerQuery ledgerQuery() const { return m_query; }
    // Seconds left before another SMS code may be asked for; 0 when none runs.
    int smsCooldownLeft() const { return m_cooldownLeft; }

    bool eventFilter(QObject *watched, QEvent *event) override;

public Q_SLOTS:
    void setAccountState(const TelvoCommerce::AccountViewState &state);
    void refreshStatePresentation();
    void setProfileMessage(const QString &text, bool error);
    void beginNicknameEdit();
    void finishNicknameEdit(bool save);
    void setNicknameResult(bool ok, const QString &message);
    void showPhoneEditor(bool show);
    void setPhoneSmsResult(bool ok, const QString &message);
    void setPhoneBindResult(bool ok, const QString &message);

    void setLedgerLoading(bool loading);
    void setLedgerPage(const TelvoCommerce::LedgerPage &ledger);
    void setLedgerError(const QString &message);
    void renderLedgerState(const QString &text, bool error);
    void refreshLedgerSummaryPresentation();
    void requestLedgerPage(int page, bool reset);
    void setBillingOutboxSummary(const TelvoCommerce::BillingOutboxSummary &summary);
    void setBillingOutboxMessage(const QString &text, bool error);
    void setBillingOutboxFlushing(bool flushing);

Q_SIGNALS:
    void signInRequested();
    void logoutRequested();
    void nicknameUpdateRequested(const QString &nickname);
    void phoneSmsCodeRequested(const QString &mobile);
    void phoneBindRequested(const QString &mobile, const QString &smsCode);
    void invoiceRequested();
    void refreshRequested();
    void ledgerQueryRequested(const TelvoCommerce::LedgerQuery &query);
    void rechargeRequested();
    void billingOutboxRetryRequested();

private:
    QWidget *buildProfileCard(QWidget *parent);
    QWidget *buildPhoneEditor(QWidget *parent);
    QWidget *buildLedgerCard(QWidget *parent);
    QString displayName() const;
    void closeNicknameEditor();
    void setNicknameControlsEnabled(bool enabled);
    void stopCooldown();
    void tickCooldown();
    void updatePhoneToggleText();
    void emitQuery();
    void renderLedgerRecords(const QList<LedgerRecord> &records);
    void fitLedgerColumns(bool fitted);

    struct SummaryCache
    {
        qint64 balance = 0;
        qint64 todaySpend = 0;
        qint64 monthSpend = 0;
        qint64 latestSpend = 0;
        bool valid = false;
    };

    AccountViewState m_state;
    LedgerQuery m_query;
    SummaryCache m_summary;
    int m_cooldownLeft = 0;

    // Profile card.
    QLabel *m_profileMessage = nullptr;
    QLabel *m_avatar = nullptr;
    QLabel *m_nickname = nullptr;
    QPushButton *m_nicknameEdit = nullptr;
    QLineEdit *m_nicknameEditor = nullptr;
    QPushButton *m_nicknameSave = nullptr;
    QPushButton *m_nicknameCancel = nullptr;
    QLabel *m_username = nullptr;
    QLabel *m_phone = nullptr;
    QPushButton *m_phoneToggle = nullptr;
    QLabel *m_emailSeparator = nullptr;
    QLabel *m_email = nullptr;
    QPushButton *m_action = nullptr;
    QFrame *m_phoneEditor = nullptr;
    QLineEdit *m_mobileField = nullptr;
    QLineEdit *m_codeField = nullptr;
    QPushButton *m_sendCode = nullptr;
    QPushButton *m_confirmBind = nullptr;
    QTimer *m_cooldownTimer = nullptr;

    // Points card.
    QLabel *m_balance = nullptr;
    QLabel *m_todaySpend = nullptr;
    QLabel *m_monthSpend = nullptr;
    QLabel *m_latestSpend = nullptr;
    QFrame *m_outboxHint = nullptr;
    QLabel *m_outboxMessage = nullptr;
    QPushButton *m_outboxRetry = nullptr;
    QButtonGroup *m_filters = nullptr;
    QComboBox *m_dateFilter = nullptr;
    QLineEdit *m_search = nullptr;
    QTimer *m_searchTimer = nullptr;
    QTableWidget *m_table = nullptr;
    QLabel *m_pager = nullptr;
    QPushButton *m_previous = nullptr;
    QPushButton *m_next = nullptr;
};

} // namespace TelvoCommerce
