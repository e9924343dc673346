#pragma once

#include "commerce/services/AccountViewState.h"

#include <QDialog>

class QLabel;

namespace TelvoCommerce {

// The "扣点规则" dialog of the service page: the four per-page prices and the
// character limits of one billed page, as the last account state gives them.
// Frameless and modal; "×" rejects it.
class BillingRulesDialog : public QDialog
{
    Q_OBJECT

public:
    explicit BillingRulesDialog(QWidget *parent = nullptr);

    void showAccount(const AccountViewState &account);

private:
    QLabel *m_documentRate = nullptr;
    QLabel *m_excelRate = nullptr;
    QLabel *m_cadRate = nullptr;
    QLabel *m_pdfRate = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_note = nullptr;
};

} // namespace TelvoCommerce
