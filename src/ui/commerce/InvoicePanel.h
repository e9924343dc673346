#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/services/AccountViewState.h"
#include "commerce/services/InvoiceService.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QDialog>
#include <QWidget>

class QBoxLayout;
class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTextEdit;
class QVBoxLayout;

namespace TelvoCommerce {

// "待处理" ... "已取消" for the six statuses, "--" for any other value.
QString invoiceStatusText(InvoiceRecordStatus status);

// The invoice panel of the service page: eligible recharge orders to tick and
// apply for, the list of applications and the detail of one. It keeps no rule
// of its own beyond presentation and the profile dialog's checks: requests go
// out as signals, and every answer of the invoice service comes back through
// the setters. GUI thread only.
class InvoicePanel : public QWidget
{
    Q_OBJECT

public:
    enum View { ApplyView = 0, RecordsView = 1, DetailView = 2 };

    explicit InvoicePanel(QWidget *parent = nullptr);

    int currentView() const;
    // The ticked orders, in the order the service delivered them.
    QList<InvoiceEligibleOrder> selectedOrders() const;
    // The application as the form reads now: trimmed texts, the ticked orders.
    InvoiceApplication buildApplication() const;
    // "RECHARGE:<order id>": the key a ticked order is remembered by.
    static QString orderKey(InvoiceOrderType type, const QString &orderId);

public Q_SLOTS:
    void setAccountState(const TelvoCommerce::AccountViewState &state);
    // Shows the panel on its apply view; does nothing while signed out.
    void openPanel();
    void setAvailableOrdersLoading(bool loading);
    void setAvailableOrders(const TelvoCommerce::InvoiceAvailableOrders &orders);
    void setRecordsLoading(bool loading);
    void setRecords(const QList<TelvoCommerce::InvoiceRecord> &records);
    void setSubmitting(bool submitting);
    void setApplicationSubmitted(const TelvoCommerce::InvoiceRecord &record, const QString &message);
    void setDetailLoading(bool loading);
    void setDetail(const TelvoCommerce::InvoiceRecord &record);
    void setMessage(const QString &text, bool error);
    void setInvoiceProfile(const TelvoCommerce::InvoiceProfile &profile);

Q_SIGNALS:
    void closeRequested();
    void availableOrdersRefreshRequested();
    void recordsRefreshRequested();
    void applicationSubmitRequested(const TelvoCommerce::InvoiceApplication &application);
    void detailRequested(const QString &requestId);
    void profileSaveRequested(const TelvoCommerce::InvoiceProfile &profile);
    void profileClearRequested();

private:
    QWidget *buildApplyView();
    QWidget *buildRecordsView();
    QWidget *buildDetailView();
    void showTab(int id);
    void editInvoiceProfile();
    void applySavedInvoiceProfile();
    void syncTaxField();
    void renderAvailableOrders();
    void renderOrderGroup(const QString &title, const QList<InvoiceEligibleOrder> &orders);
    void renderSelectedTotal();
    void renderRecords();
    void showRecordsSpanRow(const QString &text);
    static void clearLayout(QBoxLayout *layout);

    AccountViewState m_accountState;
    QList<InvoiceEligibleOrder> m_rechargeOrders;
    QList<InvoiceRecord> m_records;
    InvoiceProfile m_profile;
    QSet<QString> m_selectedKeys;

    QButtonGroup *m_tabs = nullptr;
    QPushButton *m_applyTab = nullptr;
    QPushButton *m_recordsTab = nullptr;
    QStackedWidget *m_views = nullptr;
    QVBoxLayout *m_orderList = nullptr;
    QLabel *m_total = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_useProfile = nullptr;
    QLineEdit *m_email = nullptr;
    QComboBox *m_type = nullptr;
    QLineEdit *m_title = nullptr;
    QLineEdit *m_taxNo = nullptr;
    QTextEdit *m_remark = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_submit = nullptr;
    QTableWidget *m_recordsTable = nullptr;
    QLabel *m_detailMessage = nullptr;
    QGridLayout *m_detailGrid = nullptr;
    QTableWidget *m_detailItems = nullptr;
};

// "开票信息": the seven fields of the saved invoice profile. "保存" closes it
// only with a well-formed (or empty) e-mail and at least one field filled,
// else it focuses the field at fault; "清除" and "取消" close it.
class InvoiceProfileDialog : public QDialog
{
    Q_OBJECT

public:
    enum Outcome { Cancelled, Saved, Cleared };

    InvoiceProfileDialog(const InvoiceProfile &profile, QWidget *parent = nullptr);

    // The seven fields as typed, trimmed.
    InvoiceProfile profile() const;
    Outcome outcome() const { return m_outcome; }

private:
    void trySave();

    QList<QLineEdit *> m_edits;
    Outcome m_outcome = Cancelled;
};

} // namespace TelvoCommerce
