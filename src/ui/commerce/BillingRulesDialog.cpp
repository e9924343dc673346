/*
 * Shows the points charged per page for four kinds of document and the character limits behind one
 * billed page. The constructor builds fixed rows with placeholder values, and showAccount()
 * rewrites the texts from an account state as often as it is called. Nothing is calculated or
 * fetched here; negative prices and non-positive limits are treated as not available.
 */
#include "ui/commerce/BillingRulesDialog.h"

#include "ui/commerce/CommerceWidgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TelvoCommerce {

// The window has no system frame, so the "×" button in the top row stands in for the title bar's
// close button.
BillingRulesDialog::BillingRulesDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("commerceBillingRulesDialog"));
    setWindowTitle(tr("扣点规则"));
    setModal(true);
    setFixedWidth(344);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(21, 18, 21, 18);
    layout->setSpacing(11);

    auto *top = new QHBoxLayout;
    auto *eyebrow = plainTextLabel(tr("扣点规则"), this);
    eyebrow->setObjectName(QStringLiteral("commerceBillingRulesEyebrow"));
    auto *close = new QPushButton(QStringLiteral("×"), this);
    close->setObjectName(QStringLiteral("commerceBillingRulesClose"));
    close->setFixedSize(24, 24);
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    top->addWidget(eyebrow);
    top->addStretch(1);
    top->addWidget(close);
    layout->addLayout(top);

    auto *title = plainTextLabel(tr("当前单价"), this);
    title->setObjectName(QStringLiteral("commerceBillingRulesTitle"));
    layout->addWidget(title);

    auto *list = new QFrame(this);
    list->setObjectName(QStringLiteral("commerceBillingRateList"));
    auto *listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    // Builds one name and value row and returns the value label, which the members keep so that
    // showAccount() can change it later. The object name gives each value label its own identity,
    // while the properties are shared by all rows.
    const auto addRow = [&](const QString &name, const char *objectName) {
        auto *row = new QFrame(list);
        row->setProperty("commerceBillingRateRow", true);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(11, 0, 11, 0);
        auto *nameLabel = plainTextLabel(name, row);
        nameLabel->setProperty("commerceBillingRateName", true);
        auto *value = plainTextLabel(QStringLiteral("--"), row);
        value->setObjectName(QString::fromLatin1(objectName));
        value->setProperty("commerceBillingRateValue", true);
        rowLayout->addWidget(nameLabel);
        rowLayout->addStretch(1);
        rowLayout->addWidget(value);
        listLayout->addWidget(row);
        return value;
    };
    m_documentRate = addRow(tr("文档单价"), "commerceDocumentBillingRate");
    m_excelRate = addRow(tr("EXCEL单价"), "commerceExcelBillingRate");
    m_cadRate = addRow(tr("CAD单价"), "commerceCadBillingRate");
    m_pdfRate = addRow(tr("PDF单价"), "commercePdfBillingRate");
    layout->addWidget(list);

    m_status = plainTextLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("commerceBillingRulesStatus"));
    m_status->setWordWrap(true);
    // Hidden until there is something to report, so the layout reserves no space for an empty
    // line.
    m_status->hide();
    layout->addWidget(m_status);
    m_note = plainTextLabel(QString(), this);
    m_note->setObjectName(QStringLiteral("commerceBillingRulesNote"));
    m_note->setWordWrap(true);
    layout->addWidget(m_note);
    // Fills the labels from a default state, so the dialog has consistent text before a real
    // account arrives. All six label members must exist by now.
    showAccount(AccountViewState{});
}

void BillingRulesDialog::showAccount(const AccountViewState &account)
{
    // A negative price means unknown and shows "--", while 0 is a real price: 0 gives "0 点/页" and
    // 5 gives "5 点/页".
    const auto rate = [this](qint64 price, const QString &unit) {
        return price < 0 ? QStringLiteral("--") : tr("%1 点/%2").arg(price).arg(unit);
    };
    m_documentRate->setText(rate(account.documentPowerPerPage, tr("页")));
    m_excelRate->setText(rate(account.excelPowerPerA4Page, tr("计费页")));
    m_cadRate->setText(rate(account.cadPowerPerPage, tr("页")));
    m_pdfRate->setText(rate(account.pdfPowerPerPage, tr("页")));

    // The warning needs all four prices to be missing. If just the document price is known, the
    // other three rows show "--" and the status line stays hidden.
    const bool noPrices = account.documentPowerPerPage < 0 && account.excelPowerPerA4Page < 0
                          && account.cadPowerPerPage < 0 && account.pdfPowerPerPage < 0;
    m_status->setText(noPrices ? tr("后台暂未返回扣点规则，请刷新账户后重试。") : QString());
    m_status->setVisible(noPrices);

    const BillingMeterPolicy &limits = account.meterPolicy;
    // The sentence quotes all three limits, so a single missing one switches to the fallback text
    // instead of printing a zero. The arguments must stay in the order CAD, Word, EXCEL to match
    // %1 to %3.
    if (limits.cadCharsPerPage > 0 && limits.documentCharsPerPage > 0 && limits.excelCharsPerPage > 0)
        m_note->setText(tr("字符折算规则由后台下发。PDF按物理页数、CAD按布局、EXCEL按非空Sheet分别折算；"
                           "当前每计费页阈值：CAD %1 字，Word %2 字，EXCEL %3 字。不足一页按一页计算。")
                            .arg(limits.cadCharsPerPage)
                            .arg(limits.documentCharsPerPage)
                            .arg(limits.excelCharsPerPage));
    else
        m_note->setText(tr("字符折算规则暂不可用，请刷新账户后重试。"));
}

} // namespace TelvoCommerce
