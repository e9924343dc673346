/*
 * Holds the look of the account client as two blocks of Qt style sheet rules and hands them out
 * joined into one string. The first block covers the rail, top bar, banner, cards, buttons, fields
 * and plan tiles; the second covers dialogs, tables and the support, settings and tutorial parts.
 * Single widgets are matched by object name, repeated kinds by a property such as commercePrimary.
 * That text is the sole link to the widgets, so renaming an object or property in the C++ code
 * drops its styling without any compile error.
 */
#include "ui/commerce/CommerceStyleSheet.h"

namespace TelvoCommerce {

namespace {

// The frame of the shell: navigation, banners, wallet, cards and buttons.
const char kShellRules[] = R"css(
QWidget#commerceShell {
    color: #171a24;
    background: #fcfcfd;
    font-family: "SF Pro Text", "PingFang SC", "Segoe UI", "Microsoft YaHei UI", "Noto Sans CJK SC", "Helvetica Neue";
    font-size: 12px;
}
QFrame#commerceNavigationRail { background: #f6f7fb; border: none; border-right: 1px solid #e6e8ef; }
QPushButton#commerceIdentityButton { background: transparent; border: none; border-radius: 12px; padding: 6px; text-align: left; }
QPushButton#commerceIdentityButton:hover { background: #eceef9; }
QLabel#commerceBrandAvatar {
    color: #4655c9; background: #ffffff; border: 1px solid #dcdfea; border-radius: 20px;
    min-width: 40px; max-width: 40px; min-height: 40px; max-height: 40px;
    qproperty-alignment: AlignCenter; font-size: 15px; font-weight: 700;
}
QLabel#commerceIdentityLevel { color: #6b7080; font-size: 11px; }
QLabel#commerceIdentityName { color: #171a24; font-size: 13px; font-weight: 700; }
QPushButton#commerceSettingsNavigation {
    color: #666666; background: transparent; border: none; border-radius: 10px; padding: 0; text-align: center;
}
QPushButton#commerceSettingsNavigation:checked { color: #3843b4; background: #e8ebff; border: 1px solid #c9d0ef; }
QPushButton#commerceSettingsNavigation:hover { color: #4c55c9; background: #eeecff; }
QPushButton[commerceNav="true"] {
    color: #444956; background: transparent; border: none; border-radius: 10px;
    min-height: 36px; max-height: 36px; padding: 0 10px; text-align: left; font-size: 12px; font-weight: 700;
}
QPushButton[commerceNav="true"]:hover { color: #3843b4; background: #eceef9; }
QPushButton[commerceNav="true"]:checked {
    color: #303bac; background: #e8ebff; border-left: 3px solid #4655c9; padding-left: 7px;
}
QFrame#commerceTopBar { background: #fcfcfd; border: none; border-bottom: 1px solid #eceef3; }
QLabel#commercePageTitle { color: #171a24; font-size: 18px; font-weight: 700; }
QLabel#commerceAccountStatus { color: #6b7080; font-size: 12px; }
QFrame#commerceBackendConnectionBanner { background: #b42318; border: none; border-radius: 8px; }
QFrame#commerceBackendConnectionBanner[connectionState="degraded"],
QFrame#commerceBackendConnectionBanner[connectionState="reconnecting"] { background: #b76e00; }
QFrame#commerceBackendConnectionBanner[connectionState="recovered"] { background: #08786a; }
QLabel#commerceOfflineBanner { color: #ffffff; background: transparent; font-size: 12px; font-weight: 700; }
QPushButton#commerceBackendConnectionRetry {
    color: #ffffff; background: rgba(255, 255, 255, 32); border: 1px solid rgba(255, 255, 255, 120);
    border-radius: 7px; min-height: 26px; padding: 0 12px; font-size: 11px; font-weight: 700;
}
QPushButton#commerceBackendConnectionRetry:hover { background: rgba(255, 255, 255, 56); }
QPushButton#commerceBackendConnectionRetry:disabled { color: rgba(255, 255, 255, 180); border: 1px solid rgba(255, 255, 255, 70); }
QScrollArea#commercePageScroll, QScrollArea#commerceAuxiliaryScroll { background: transparent; border: none; }
QWidget#commercePageBody, QWidget#commerceSettingsBody { background: #fcfcfd; }
QFrame#commerceAccountProfileSection, QFrame#commerceAccountLedgerSection {
    background: #ffffff; border: 1px solid #e6e8ef; border-radius: 12px;
}
QLabel#commerceAvatarTile {
    color: #4655c9; background: #eef0fb; border: 1px solid #dcdfea; border-radius: 14px;
    font-size: 20px; font-weight: 700; qproperty-alignment: AlignCenter;
}
QFrame#commerceWalletHero { background: #4c55c9; border: none; border-radius: 14px; }
QFrame#commerceWalletHero QLabel { color: #ffffff; background: transparent; }
QLabel#commerceWalletTitle { font-size: 12px; font-weight: 600; }
QLabel#commerceWalletBalance { font-size: 28px; font-weight: 800; }
QLabel#commerceWalletUnit { font-size: 12px; }
QFrame#commerceServiceMainCard { background: #ffffff; border: 1px solid #e6e8ef; border-radius: 12px; }
QFrame#commerceServiceDivider, QFrame#commerceSettingsDivider { background: #eceef3; border: none; max-height: 1px; }
QFrame[commerceCard="true"] { background: #ffffff; border: 1px solid #e6e8ef; border-radius: 12px; }
QLabel[commerceHeading="true"] { color: #171a24; font-size: 16px; font-weight: 700; }
QLabel[commerceMuted="true"] { color: #6b7080; font-size: 12px; }
QLabel[commerceMetric="true"] { color: #171a24; font-size: 20px; font-weight: 700; }
QLabel[commerceEmptyState="true"] { color: #8a8fa0; font-size: 12px; qproperty-alignment: AlignCenter; }
QPushButton[commercePrimary="true"] {
    color: #ffffff; background: #4655c9; border: 1px solid #3c49b5; border-radius: 8px;
    min-height: 40px; padding: 0 18px; font-weight: 650;
}
QPushButton[commercePrimary="true"]:hover { background: #3946b5; border: 1px solid #303a96; }
QPushButton[commercePrimary="true"]:disabled { color: #f5f4ff; background: #aba7df; }
QPushButton[commerceSecondary="true"] {
    color: #444956; background: #ffffff; border: 1px solid #dce0e8; border-radius: 8px;
    min-height: 38px; padding: 0 14px;
}
QPushButton[commerceSecondary="true"]:hover { color: #3946b5; border: 1px solid #8491e8; background: #f3f5ff; }
QPushButton[commerceSecondary="true"]:disabled { color: #a0a4b0; background: #f4f5f8; border: 1px solid #e3e5eb; }
QPushButton[commerceCompactAction="true"] {
    min-width: 0; min-height: 28px; max-height: 28px; padding: 0 11px; border-radius: 7px; font-size: 12px;
}
QPushButton[commerceTextButton="true"] { color: #4c55c9; background: transparent; border: none; padding: 0; }
QPushButton[commerceTextButton="true"]:hover { color: #3843b4; text-decoration: underline; }
QPushButton[commerceServiceLink="true"] { color: #4c55c9; background: transparent; border: none; padding: 0 4px; }
QPushButton[commerceServiceAction="true"] {
    color: #ffffff; background: #4655c9; border: 1px solid #3c49b5; border-radius: 8px; min-height: 34px; padding: 0 16px;
}
QPushButton[commerceFilter="true"] {
    color: #444956; background: #ffffff; border: 1px solid #dce0e8; border-radius: 7px; min-height: 28px; padding: 0 10px;
}
QPushButton[commerceFilter="true"]:checked { color: #303bac; background: #e8ebff; border: 1px solid #c9d0ef; }
QLineEdit[commerceField="true"], QComboBox[commerceField="true"] {
    color: #171a24; background: #ffffff; border: 1px solid #dce0e8; border-radius: 8px;
    min-height: 36px; padding: 0 10px; selection-background-color: #4c55c9;
}
QLineEdit[commerceField="true"]:focus, QComboBox[commerceField="true"]:focus { border: 1px solid #4c55c9; }
QLineEdit[commerceField="true"]:disabled, QComboBox[commerceField="true"]:disabled { color: #a0a4b0; background: #f4f5f8; }
QComboBox[commerceField="true"]::drop-down { border: none; width: 28px; }
QComboBox[commerceField="true"]::down-arrow { image: url(:/ui/chevron-down.xpm); width: 12px; height: 7px; }
QFrame[commercePlan="true"] { background: #ffffff; border: 1px solid #e3e5eb; border-radius: 12px; }
QFrame[commercePlan="true"][commerceSelected="true"] { background: #eeecff; border: 2px solid #4c55c9; }
QFrame[commercePlan="true"][commerceSelected="true"] QLabel[commercePlanTitle="true"],
QFrame[commercePlan="true"][commerceSelected="true"] QLabel[commercePlanSubtitle="true"],
QFrame[commercePlan="true"][commerceSelected="true"] QLabel[commercePlanPrice="true"] { color: #4148b5; }
QLabel[commercePlanTitle="true"] { color: #171a24; font-size: 14px; font-weight: 700; background: transparent; }
QLabel[commercePlanSubtitle="true"] { color: #6b7080; font-size: 12px; background: transparent; }
QLabel[commercePlanPrice="true"] { color: #171a24; font-size: 22px; font-weight: 800; background: transparent; }
QPushButton[commerceCatalogRefresh="true"] { color: #4c55c9; background: transparent; border: none; }
)css";

// Dialogs, tables and the auxiliary pages.
const char kPageRules[] = R"css(
QDialog#commerceBillingRulesDialog, QDialog#commerceAuthDialog, QDialog#commerceCaptchaDialog,
QDialog#commerceTutorialDialog { background: #ffffff; }
QLabel#commerceBillingRulesEyebrow, QLabel#commerceSupportEyebrow, QLabel#commerceTutorialKicker,
QLabel[commerceSettingsEyebrow="true"] { color: #4c55c9; font-size: 11px; font-weight: 700; }
QPushButton#commerceBillingRulesClose { color: #6b7080; background: transparent; border: none; font-size: 18px; }
QPushButton#commerceBillingRulesClose:hover { color: #171a24; }
QLabel#commerceBillingRulesTitle { color: #171a24; font-size: 18px; font-weight: 700; }
QFrame#commerceBillingRateList { background: #f8f9fc; border: 1px solid #e6e8ef; border-radius: 10px; }
QFrame[commerceBillingRateRow="true"] { background: transparent; border: none; border-bottom: 1px solid #eceef3; }
QLabel[commerceBillingRateName="true"] { color: #444956; }
QLabel[commerceBillingRateValue="true"] { color: #171a24; font-weight: 700; }
QLabel#commerceBillingRulesStatus, QLabel#commerceBillingRulesNote { color: #6b7080; font-size: 11px; }
QLabel#commerceAuthMessage { color: #b42318; min-height: 20px; }
QFrame#commerceAuthTabsFrame { background: #f1f2f7; border: none; border-radius: 10px; }
QPushButton[commerceAuthTab="true"] {
    color: #6b7080; background: transparent; border: none; border-radius: 8px; min-height: 30px; padding: 0 6px; font-weight: 600;
}
QPushButton[commerceAuthTab="true"]:checked { color: #303bac; background: #ffffff; }
QPushButton#commerceWechatLogin { color: #147c4a; }
QLabel#commerceCaptchaDigits {
    color: #303bac; background: #eef0fb; border: 1px solid #c9d0ef; border-radius: 10px;
    min-height: 56px; font-size: 28px; font-weight: 800; qproperty-alignment: AlignCenter;
}
QTableView#commerceLedgerTable, QTableView#commerceInvoiceRecordsTable, QTableView#commerceInvoiceDetailItems,
QTableView#commerceOrderTable {
    background: #ffffff; border: 1px solid #e6e8ef; border-radius: 10px; gridline-color: #f0f1f5;
    selection-background-color: #e8ebff; selection-color: #171a24;
}
QTableView#commerceLedgerTable QHeaderView::section, QTableView#commerceInvoiceRecordsTable QHeaderView::section,
QTableView#commerceInvoiceDetailItems QHeaderView::section, QTableView#commerceOrderTable QHeaderView::section {
    color: #6b7080; background: #f8f9fc; border: none; border-bottom: 1px solid #e6e8ef; padding: 6px 8px; font-weight: 600;
}
QLabel#commerceInvoiceTotal, QLabel[commerceInvoiceTotal="true"] { color: #171a24; font-size: 16px; font-weight: 700; }
QLineEdit#commerceInvoiceRemark, QTextEdit#commerceInvoiceRemark { border: 1px solid #dce0e8; border-radius: 8px; }
QFrame[commerceInvoiceSection="true"] { background: #ffffff; border: 1px solid #e6e8ef; border-radius: 10px; }
QLabel[commerceInvoiceOrder="true"] { color: #444956; }
QPushButton[commerceInvoiceTab="true"] { color: #6b7080; background: transparent; border: none; padding: 4px 10px; }
QPushButton[commerceInvoiceTab="true"]:checked { color: #303bac; border-bottom: 2px solid #4655c9; }
QWidget#commerceSupportPage, QWidget#commerceSettingsPage { background: #fcfcfd; }
QFrame#commerceSupportCard { background: #ffffff; border: 1px solid #e6e8ef; border-radius: 16px; }
QLabel#commerceSupportHeading { color: #171a24; font-size: 24px; font-weight: 800; }
QLabel#commerceSupportDescription { color: #5c6170; font-size: 13px; }
QFrame#commerceSupportQrPanel { background: #f8f9fc; border: 1px solid #e6e8ef; border-radius: 12px; }
QLabel#commerceSupportQrImage { background: #ffffff; border: none; }
QFrame#commerceOdaSettingsCard, QFrame#commerceInvoiceSettingsCard {
    background: #ffffff; border: 1px solid #e6e8ef; border-radius: 12px;
}
QLabel#commerceOdaBadge { color: #303bac; background: #e8ebff; border-radius: 6px; padding: 2px 8px; font-weight: 700; }
QLabel#commerceOdaStatus, QLabel#commerceInvoiceProfileStatus { color: #147c72; }
QLabel#commerceOdaCachePath, QLabel#commerceOdaCacheSize, QLabel#commerceInvoiceProfileSummary { color: #5c6170; }
QLabel[commerceSettingsHeading="true"] { color: #171a24; font-size: 15px; font-weight: 700; }
QLabel[commerceSettingsFieldLabel="true"] { color: #6b7080; font-size: 12px; }
QLabel#commerceTutorialTitle { color: #171a24; font-size: 20px; font-weight: 800; }
QLabel#commerceTutorialDescription { color: #5c6170; font-size: 13px; }
QFrame#commerceTutorialBody { background: #f8f9fc; border: 1px solid #e6e8ef; border-radius: 10px; }
QLabel#commerceTutorialBodyTitle { color: #444956; font-weight: 700; }
QLabel#commerceTutorialUrl { color: #4c55c9; }
QLabel#commerceOdaStatus[commerceError="true"], QLabel#commerceInvoiceProfileStatus[commerceError="true"],
QLabel#commerceTutorialUrl[commerceError="true"] { color: #b42318; }
)css";

} // namespace

// When several rules match a widget, the more specific selector wins, and between equals the later
// one. The connection banner is #b42318 by its name alone; with connectionState "recovered" the
// longer selector wins and gives #08786a, and a state that has no rule falls back to the red. A
// button with both commerceSecondary and commerceCompactAction meets two equal selectors: the
// compact rule stands later, so its 28px minimum height replaces 38px, while the secondary colours
// stay because the compact rule sets none. Moving rules can therefore change the look.
QString commerceStyleSheet()
{
    // Page rules follow shell rules, so they win ties between equally specific selectors. An
    // object name outranks properties in either order: commerceWechatLogin keeps its #147c4a text
    // even if the button also has commerceSecondary, hover included. Qt parses the joined text as
    // one sheet, so a syntax error in one block can cost the styling of both. The literals end at
    // the closing parenthesis followed by css and a quote, which leaves plain parentheses and
    // quotes, as in rgba() or font names, free to use inside rules.
    return QString::fromUtf8(kShellRules) + QString::fromUtf8(kPageRules);
}

} // namespace TelvoCommerce
