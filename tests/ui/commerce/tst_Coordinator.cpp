// The coordinator over the offline backend: start-up, logout guard,
// connectivity, and every wire of the coordinator, one table row each.

#include "ShellTests.h"
#include "UiCommerceTests.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BackendConnectivityMonitor.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/InvoiceService.h"
#include "commerce/services/RechargeService.h"
#include "support/EventWait.h"
#include "ui/commerce/AccountPage.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <functional>

using namespace TelvoCommerce;

namespace {

// The backend and shell are declared before the coordinator that holds pointers to them, so they
// are built first and destroyed last. Reordering the members would leave the coordinator working
// with objects that are not yet built or already gone.
struct Fixture
{
    FakeCommerceBackend backend;
    CommerceShell shell;
    CommerceCoordinator coordinator{&shell, &backend};

    // This body runs after all members are constructed, so the zero delay applies to requests made
    // from here on, not to anything done in the coordinator's constructor.
    Fixture() { backend.setDelayMs(0); }

    // Calls the account service directly instead of going through the shell's authRequested
    // signal, so tests of that wire do not depend on it. Returns false if the account is still
    // signed out after kEventWaitMs. True means only that the state has flipped: follow-up
    // requests may still be in flight, which is why wires() waits for pendingReplies() to reach 0.
    bool signIn()
    {
        coordinator.accountService()->authenticate(demoPasswordSignIn());
        return QTest::qWaitFor([this] { return coordinator.accountService()->isAuthenticated(); }, TestSupport::kEventWaitMs);
    }
};

// Spies on every signal of the given objects; reports whether any fired.
class AnySignal
{
public:
    explicit AnySignal(const QList<QObject *> &objects)
    {
        for (QObject *object : objects) {
            const QMetaObject *meta = object->metaObject();
            // Method indexes in a meta-object run from the base class upwards, so starting at
            // QObject's own count skips destroyed and objectNameChanged but still covers signals
            // inherited from classes in between.
            for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
                if (meta->method(i).methodType() == QMetaMethod::Signal)
                    m_spies.push_back(std::make_unique<QSignalSpy>(object, meta->method(i)));
            }
        }
    }
    // Counts add up from construction, so a signal that fired and went by earlier still reports
    // true. Build the object after unrelated traffic has settled and before the action under test.
    // With an empty object list the result is always false.
    bool fired() const
    {
        return std::any_of(m_spies.cbegin(), m_spies.cend(), [](const auto &spy) { return spy->count() > 0; });
    }

private:
    // QSignalSpy is a QObject and can be neither copied nor moved, so the vector holds pointers to
    // keep the spies in place as it grows.
    std::vector<std::unique_ptr<QSignalSpy>> m_spies;
};

// What a person could see of the shell and its dialogs: texts, enablement,
// visibility, styles and row counts.
QStringList fingerprint(QWidget *root)
{
    QStringList lines;
    // The search is recursive and follows QObject parents, so dialogs parented to the root are
    // included along with their contents. The root widget itself is not.
    const auto widgets = root->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        QString text;
        // The first matching cast decides the text. A widget of another kind, or a view without a
        // model, still gets a line with empty text, so changes to its enablement, visibility or
        // style are noticed.
        if (auto *label = qobject_cast<QLabel *>(w))
            text = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            text = button->text();
        else if (auto *edit = qobject_cast<QLineEdit *>(w))
            text = edit->text();
        else if (auto *view = qobject_cast<QAbstractItemView *>(w); view && view->model()) {
            const QAbstractItemModel *model = view->model();
            for (int r = 0; r < model->rowCount(); ++r) {
                // The separator keeps cell borders visible: cells "a" and "bc" give "a;bc;", while
                // "ab" and "c" give "ab;c;". Only top-level rows are read, so children of tree
                // items do not show up.
                for (int c = 0; c < model->columnCount(); ++c)
                    text += model->index(r, c).data().toString() + QLatin1Char(';');
            }
        }
        // The flags are written as 1 or 0, so an enabled, hidden label with no style ends in
        // "|1|0|". isVisibleTo(root) asks whether the widget would show if the root did, so the
        // result does not depend on the root being on screen. For widgets inside a dialog the
        // check stops at the dialog window, so opening or closing it changes their lines.
        lines << QStringLiteral("%1|%2|%3|%4|%5|%6")
                     .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text)
                     .arg(w->isEnabled())
                     .arg(w->isVisibleTo(root))
                     .arg(w->styleSheet());
    }
    return lines;
}

// A one-record page for row 42, with total set to match the single record.
LedgerPage sampleLedger()
{
    LedgerPage page;
    LedgerRecord record;
    record.id = QStringLiteral("L-1");
    record.description = QStringLiteral("行 42");
    record.quantityText = QStringLiteral("-42");
    page.records << record;
    page.balance = 4242;
    page.total = 1;
    return page;
}

// A paid order shared by rows 50, 52 and 55, which hand it to the shell as a list entry, as part
// of a purchase session and as a confirmed payment.
CommerceOrder sampleOrder()
{
    CommerceOrder order;
    order.id = QStringLiteral("ORDER-42");
    order.orderNumber = QStringLiteral("NO-42");
    order.displayName = QStringLiteral("行 42 订单");
    order.status = CommerceOrderStatus::Paid;
    return order;
}

// Shared by rows 61, 63 and 65: in a record list, as a submitted application and as an opened
// detail.
InvoiceRecord sampleInvoice()
{
    InvoiceRecord record;
    record.id = QStringLiteral("INV-42");
    record.requestNo = QStringLiteral("REQ-42");
    record.title = QStringLiteral("标题 42");
    return record;
}

// One wire of the coordinator. Both functions take the fixture as an argument because the table is
// built before any fixture exists, which also lets it be rebuilt freely. wires() calls receivers
// first and emitSignal second.
struct Row
{
    // Emits the sender's signal once, from a signed-in fixture.
    std::function<void(Fixture &)> emitSignal;
    // The objects whose signals show that the receiver reacted; empty: the
    // shell's visible state must change instead.
    std::function<QList<QObject *>(Fixture &)> receivers;
};

// The backend is listed beside the service so that a reaction counts whether it first shows as a
// signal of the service or of the backend. The next three helpers follow the same pattern.
QList<QObject *> accountSide(Fixture &f)
{
    return {f.coordinator.accountService(), &f.backend};
}
QList<QObject *> rechargeSide(Fixture &f)
{
    return {f.coordinator.rechargeService(), &f.backend};
}
QList<QObject *> invoiceSide(Fixture &f)
{
    return {f.coordinator.invoiceService(), &f.backend};
}
QList<QObject *> billingSide(Fixture &f)
{
    return {f.coordinator.billingService(), &f.backend};
}
// The monitor stands alone here, without the backend: row 1 has the backend emit the signal
// itself, and listing it would make that emission count as the reaction.
QList<QObject *> monitorSide(Fixture &f)
{
    return {f.coordinator.backendConnectivityMonitor()};
}

// Builds the whole table, keyed by row number. Rows 1 to 6 cover connectivity, 7 to 28 requests
// from the shell, and 29 to 67 mostly results travelling from the services back to the shell, with
// the shell's WeChat signals in 34 to 36. The lambdas capture nothing, so every call yields an
// equivalent table.
QMap<int, Row> rows()
{
    using P = CommerceShell::Page;
    // The empty list makes wires() compare fingerprints of the shell instead of spying on signals.
    const auto shellOnly = [](Fixture &) { return QList<QObject *>(); };
    QMap<int, Row> r;
    r[1] = {[](Fixture &f) {
                BackendConnectivityObservation o;
                o.kind = BackendConnectivityObservation::Unreachable;
                o.requestSerial = 999;
                Q_EMIT f.backend.connectivityObserved(o);
            },
            monitorSide};
    r[2] = {[](Fixture &f) {
                // Emitting the monitor's signal from outside leaves the monitor's own state as it
                // was, so this tests only how the announcement is passed on. Most rows below use
                // services in the same way.
                Q_EMIT f.coordinator.backendConnectivityMonitor()->stateChanged(BackendConnectionState::Offline,
                                                                                 "row 2");
            },
            shellOnly};
    r[3] = {[](Fixture &f) { Q_EMIT f.coordinator.backendConnectivityMonitor()->probeRequested(); }, accountSide};
    r[4] = {[](Fixture &f) { Q_EMIT f.shell.backendConnectionRetryRequested(); }, monitorSide};
    r[5] = {[](Fixture &f) {
                // Signed in: automatic retries on, so an outage schedules a probe.
                auto *monitor = f.coordinator.backendConnectivityMonitor();
                // Both timings are cut before the outage is reported, so that the scheduled probe
                // falls well within the wait in wires().
                monitor->setRetrySchedule({10});
                monitor->setFailureDebounceMs(0);
                Q_EMIT f.coordinator.accountService()->accountStateChanged(f.coordinator.accountService()->accountState());
                BackendConnectivityObservation o;
                o.kind = BackendConnectivityObservation::Unreachable;
                o.requestSerial = 999;
                // Row 1 already covers the way from the backend to the monitor, so this row hands
                // the observation straight to the monitor.
                monitor->observe(o);
            },
            accountSide};
    // The fixture is signed in here, so recovery must cause account traffic.
    // recoveredWhileSignedOutTouchesNothing() checks the opposite case.
    r[6] = {[](Fixture &f) { Q_EMIT f.coordinator.backendConnectivityMonitor()->connectionRecovered(); }, accountSide};
    r[7] = {[](Fixture &f) { Q_EMIT f.shell.authRequested(demoPasswordSignIn()); }, accountSide};
    r[8] = {[](Fixture &f) { Q_EMIT f.shell.smsCodeRequested("13800138000", AuthMode::SmsLogin); }, accountSide};
    r[9] = {[](Fixture &f) { Q_EMIT f.shell.wechatLoginRequested(); }, accountSide};
    // The fixture installs no logout callback, so this covers logging out without a guard;
    // logoutGuard() covers the guarded path.
    r[10] = {[](Fixture &f) { Q_EMIT f.shell.logoutRequested(); }, accountSide};
    r[11] = {[](Fixture &f) { Q_EMIT f.shell.profileRefreshRequested(); }, accountSide};
    r[12] = {[](Fixture &f) { Q_EMIT f.shell.nicknameUpdateRequested("行十二"); }, accountSide};
    r[13] = {[](Fixture &f) { Q_EMIT f.shell.phoneSmsCodeRequested("13800138000"); }, accountSide};
    r[14] = {[](Fixture &f) { Q_EMIT f.shell.phoneBindRequested("13800138000", "804917"); }, accountSide};
    r[15] = {[](Fixture &f) { Q_EMIT f.shell.ledgerQueryRequested(LedgerQuery{}); }, accountSide};
    r[16] = {[](Fixture &f) { Q_EMIT f.shell.billingOutboxRetryRequested(); }, billingSide};
    r[17] = {[](Fixture &f) { Q_EMIT f.shell.rechargeRequested("points-1000"); }, rechargeSide};
    r[18] = {[](Fixture &f) { Q_EMIT f.shell.catalogRefreshRequested(); }, rechargeSide};
    r[19] = {[](Fixture &f) { Q_EMIT f.shell.ordersRefreshRequested(); }, rechargeSide};
    // No order with this id is set up. Any signal from the recharge service or the backend counts,
    // so a refusal shows the wire works just as well as a success.
    r[20] = {[](Fixture &f) { Q_EMIT f.shell.paymentConfirmationRequested("ORDER-42"); }, rechargeSide};
    r[21] = {[](Fixture &f) { Q_EMIT f.shell.invoiceRequested(); }, invoiceSide};
    r[22] = {[](Fixture &f) { Q_EMIT f.shell.invoiceAvailableOrdersRefreshRequested(); }, invoiceSide};
    r[23] = {[](Fixture &f) { Q_EMIT f.shell.invoiceRecordsRefreshRequested(); }, invoiceSide};
    r[24] = {[](Fixture &f) { Q_EMIT f.shell.invoiceApplicationSubmitRequested(InvoiceApplication{}); }, invoiceSide};
    r[25] = {[](Fixture &f) { Q_EMIT f.shell.invoiceDetailRequested("INV-42"); }, invoiceSide};
    r[26] = {[](Fixture &f) {
                 InvoiceProfile profile;
                 profile.companyName = QStringLiteral("行二十六有限公司");
                 Q_EMIT f.shell.invoiceProfileSaveRequested(profile);
             },
             invoiceSide};
    r[27] = {[](Fixture &f) { Q_EMIT f.shell.invoiceProfileClearRequested(); }, invoiceSide};
    // Emits the signal without switching the page, so only the coordinator's reaction is tested.
    // serviceTabSignedOutCallsNothing() goes through showPage() instead.
    r[28] = {[](Fixture &f) { Q_EMIT f.shell.pageChanged(P::MemberService); }, rechargeSide};
    r[29] = {[](Fixture &f) {
                 // Starts from the current state and changes only the nickname, so the shell still
                 // sees a signed-in account and the new name is the one difference. Shell-only
                 // rows need content not already on display, or the fingerprint would stay equal
                 // and the row would time out.
                 AccountViewState state = f.coordinator.accountService()->accountState();
                 state.nickname = QStringLiteral("行二十九");
                 Q_EMIT f.coordinator.accountService()->accountStateChanged(state);
             },
             shellOnly};
    r[30] = {[](Fixture &f) {
                 f.shell.openSignIn();
                 Q_EMIT f.coordinator.accountService()->authenticationBusyChanged(true);
             },
             shellOnly};
    // No sign-in dialog is opened beforehand. failedSignInWithClosedDialogOpensIt() follows the
    // same situation from the request onwards.
    r[31] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->authenticationFinished(false, "row 31"); },
             shellOnly};
    r[32] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->wechatLoginUrlReady(QString(), {"s"}); },
             accountSide}; // an empty link comes back as a failed sign-in
    r[33] = {[](Fixture &f) {
                 f.shell.openSignIn();
                 Q_EMIT f.coordinator.accountService()->authenticationSmsFinished(false, "row 33");
             },
             shellOnly};
    r[34] = {[](Fixture &f) { Q_EMIT f.shell.wechatLoginCodeCaptured("code-34", "state-34"); }, accountSide};
    r[35] = {[](Fixture &f) { Q_EMIT f.shell.wechatLoginError("row 35"); }, accountSide};
    r[36] = {[](Fixture &f) {
                 // Cancelling only matters while a WeChat sign-in waits.
                 f.coordinator.accountService()->logout();
                 f.coordinator.accountService()->startWechatLogin();
                 Q_EMIT f.shell.wechatLoginCanceled();
             },
             accountSide};
    r[37] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->profileMessageChanged("row 37", true); },
             shellOnly};
    r[38] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->nicknameFinished(false, "row 38"); }, shellOnly};
    r[39] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->phoneSmsFinished(false, "row 39"); }, shellOnly};
    r[40] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->phoneBindFinished(false, "row 40"); }, shellOnly};
    // Loading and busy flags in this table are raised and never lowered again. That does no harm
    // because each row runs with its own fixture.
    r[41] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->ledgerLoadingChanged(true); }, shellOnly};
    r[42] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->ledgerChanged(sampleLedger()); }, shellOnly};
    r[43] = {[](Fixture &f) { Q_EMIT f.coordinator.accountService()->ledgerFailed("row 43"); }, shellOnly};
    r[44] = {[](Fixture &f) {
                 // The summary is invented and sent straight to the listeners; nothing is put into
                 // the outbox.
                 BillingOutboxSummary summary;
                 summary.pending = 4;
                 summary.permanentlyFailed = 4;
                 summary.lastErrorMessage = QStringLiteral("row 44");
                 Q_EMIT f.coordinator.billingService()->outboxSummaryChanged(summary);
             },
             shellOnly};
    r[45] = {[](Fixture &f) { Q_EMIT f.coordinator.billingService()->billingMessageChanged("row 45", true); },
             shellOnly};
    r[46] = {[](Fixture &f) { Q_EMIT f.coordinator.billingService()->flushingChanged(true); }, shellOnly};
    r[47] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->catalogLoadingChanged(true); }, shellOnly};
    r[48] = {[](Fixture &f) {
                 CommerceCatalog catalog;
                 CommercePlan plan;
                 plan.id = QStringLiteral("plan-48");
                 plan.name = QStringLiteral("行四十八");
                 catalog.plans << plan;
                 Q_EMIT f.coordinator.rechargeService()->catalogChanged(catalog);
             },
             shellOnly};
    r[49] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->ordersLoadingChanged(true); }, shellOnly};
    r[50] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->ordersChanged({sampleOrder()}); }, shellOnly};
    r[51] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->purchaseBusyChanged(true); }, shellOnly};
    r[52] = {[](Fixture &f) {
                 PurchaseSession session;
                 session.order = sampleOrder();
                 Q_EMIT f.coordinator.rechargeService()->purchaseReady(session);
             },
             shellOnly};
    r[53] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->purchaseFailed("row 53"); }, shellOnly};
    r[54] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->paymentConfirmingChanged(true); }, shellOnly};
    r[55] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->paymentConfirmed(sampleOrder(), "row 55"); },
             shellOnly};
    r[56] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->paymentConfirmationFailed("row 56"); },
             shellOnly};
    r[57] = {[](Fixture &f) { Q_EMIT f.coordinator.rechargeService()->commerceMessageChanged("row 57", true); },
             shellOnly};
    r[58] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->availableOrdersLoadingChanged(true); },
             shellOnly};
    r[59] = {[](Fixture &f) {
                 // Only the recharge list is filled, and one entry is enough to change a row count
                 // or a text in the shell.
                 InvoiceAvailableOrders orders;
                 InvoiceEligibleOrder order;
                 order.orderId = QStringLiteral("ORDER-59");
                 order.orderNo = QStringLiteral("NO-59");
                 order.displayName = QStringLiteral("行五十九");
                 orders.rechargeOrders << order;
                 Q_EMIT f.coordinator.invoiceService()->availableOrdersChanged(orders);
             },
             shellOnly};
    r[60] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->recordsLoadingChanged(true); }, shellOnly};
    r[61] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->recordsChanged({sampleInvoice()}); }, shellOnly};
    r[62] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->submittingChanged(true); }, shellOnly};
    r[63] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->applicationSubmitted(sampleInvoice(), "row 63"); },
             shellOnly};
    r[64] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->detailLoadingChanged(true); }, shellOnly};
    r[65] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->detailChanged(sampleInvoice()); }, shellOnly};
    r[66] = {[](Fixture &f) { Q_EMIT f.coordinator.invoiceService()->invoiceMessageChanged("row 66", true); },
             shellOnly};
    r[67] = {[](Fixture &f) {
                 InvoiceProfile profile;
                 profile.companyName = QStringLiteral("行六十七有限公司");
                 Q_EMIT f.coordinator.invoiceService()->profileChanged(profile);
             },
             shellOnly};
    return r;
}

} // namespace

// Qt Test runs the private slots in order of declaration and pairs wires_data() with wires() by
// name, so the two must be renamed together. Each test builds its own backend, shell and
// coordinator, so none depends on what another left behind.
class CoordinatorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wires_data();
    void wires();
    void startWithoutPromptOpensNothing();
    void startPromptsOnceWhenSignedOut();
    void offlineBackendKeepsOutboxInMemoryAndShowsItsSecrets();
    void logoutGuard();
    void retryWhileSignedOutOpensSignIn();
    void recoveredWhileSignedOutTouchesNothing();
    void serviceTabSignedOutCallsNothing();
    void failedSignInWithClosedDialogOpensIt();
};

void CoordinatorTest::wires_data()
{
    QTest::addColumn<int>("row");
    const auto table = rows();
    // Assigning to a number already in use silently replaces the earlier row, so a duplicate would
    // show up here as 66 instead of 67. Raise the number when adding a wire. On a mismatch the
    // function returns before any row is registered.
    QCOMPARE(table.size(), 67);
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        QTest::addRow("row %d", it.key()) << it.key();
}

void CoordinatorTest::wires()
{
    QFETCH(int, row);
    // value() would return a Row with empty functions for an unknown number, and calling those
    // throws. The numbers come from the same table in wires_data(), so each one is found.
    const Row entry = rows().value(row);
    Fixture f;
    f.shell.resize(1000, 700);
    f.shell.show();
    QVERIFY(f.signIn());
    // the sign-in's own follow-up requests settle
    QVERIFY(TestSupport::waitUntilQuiet([&] { return f.backend.pendingReplies() == 0; }));

    // Taken only once the backend is quiet. A late sign-in reply would otherwise change the shell
    // and let a row pass without its wire.
    const QStringList before = fingerprint(&f.shell);
    const QList<QObject *> receivers = entry.receivers(f);
    // Must exist before the emission, since many reactions happen inside the emit call itself, and
    // after the sign-in, whose signals would otherwise be counted.
    AnySignal spy(receivers);
    entry.emitSignal(f);
    if (receivers.isEmpty()) {
        // The fingerprint is taken anew on each retry, so an immediate change and one that needs
        // the event loop both pass. Any difference is enough; the row does not say which widget
        // should change.
        QTRY_VERIFY2_WITH_TIMEOUT(fingerprint(&f.shell) != before, qPrintable(QStringLiteral("row %1").arg(row)),
                                  TestSupport::kEventWaitMs);
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(spy.fired(), qPrintable(QStringLiteral("row %1").arg(row)),
                                  TestSupport::kEventWaitMs);
    }
}

void CoordinatorTest::startWithoutPromptOpensNothing()
{
    Fixture f;
    f.shell.show();
    f.coordinator.start(false);
    // Runs the event loop for a moment, so that a prompt opened by a timer or queued call would be
    // caught too. Checking straight after start() would miss it.
    QTest::qWait(50);
    QVERIFY(!f.shell.isSignInVisible());
}

void CoordinatorTest::startPromptsOnceWhenSignedOut()
{
    Fixture f;
    f.shell.show();
    int opened = 0;
    connect(f.shell.signInDialog(), &QDialog::finished, &f.shell, [] {});
    f.coordinator.start(true);
    QTRY_VERIFY(f.shell.isSignInVisible());
    // The dialog, once shown, is not opened a second time by the start.
    f.shell.signInDialog()->reject();
    // Gives a delayed second prompt the chance to appear before the check that the dialog stayed
    // closed.
    QTest::qWait(50);
    QVERIFY(!f.shell.isSignInVisible());
    Q_UNUSED(opened);
}

// Builds its own objects instead of using Fixture, because the options must be passed to the
// backend's constructor.
void CoordinatorTest::offlineBackendKeepsOutboxInMemoryAndShowsItsSecrets()
{
    FakeCommerceBackendOptions options;
    options.demoPassword = QStringLiteral("other-pass-31");
    options.smsCode = QStringLiteral("111222");
    FakeCommerceBackend backend(options);
    CommerceShell shell;
    CommerceCoordinator coordinator(&shell, &backend);
    // Checked before start(), so the in-memory path must already be settled once the coordinator
    // is constructed.
    QCOMPARE(coordinator.outboxDatabasePath(), QStringLiteral(":memory:"));
    coordinator.start(false);
    // Contains the password and code set in the options above, so a text with fixed values would
    // fail. The same sentence is expected from serviceModeText() and on the account page after
    // start().
    const QString expected = QStringLiteral("本地账户测试模式：账号 demo，密码 other-pass-31；短信验证码 111222。");
    QCOMPARE(CommerceCoordinator::serviceModeText(&backend), expected);
    QCOMPARE(CommerceUiTest::child<QLabel>(shell.accountPage(), "commerceAccountProfileMessage")->text(), expected);
    // Without a backend the text must fall back to the service wording and mention no demo login.
    QCOMPARE(CommerceCoordinator::serviceModeText(nullptr),
             QStringLiteral("账户服务模式：登录状态只允许保存在系统安全存储。"));
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Tests that the file does not exist, not that this run did not create it, so a file left in
    // the data directory by something else also makes this fail.
    QVERIFY(!QFileInfo::exists(QDir(dataDir).filePath(QStringLiteral("commerce-billing-outbox.sqlite"))));
}

void CoordinatorTest::logoutGuard()
{
    Fixture f;
    f.shell.show();
    QVERIFY(f.signIn());
    bool allow = false;
    int asked = 0;
    // Captures by reference, so setting allow further down changes the answer to the next logout
    // without installing a new callback.
    f.coordinator.setLogoutAllowedCallback([&] {
        ++asked;
        return allow;
    });
    Q_EMIT f.shell.logoutRequested();
    // Compared without waiting: the coordinator has to ask within the emit call, and exactly once
    // per request.
    QCOMPARE(asked, 1);
    // A refusal must leave everything as it was: still signed in, and no dialog.
    QVERIFY(f.coordinator.accountService()->isAuthenticated());
    QVERIFY(!f.shell.isSignInVisible());
    allow = true;
    Q_EMIT f.shell.logoutRequested();
    // These three checks do not wait either. Signing out, opening the dialog and updating the
    // shell's account state must all be done when the emit returns; moving any of them to a later
    // event would break the test.
    QVERIFY(!f.coordinator.accountService()->isAuthenticated());
    QVERIFY(f.shell.isSignInVisible());
    QVERIFY(!f.shell.accountState().authenticated);
}

// The signed-out counterpart of row 4: the retry has to lead to the sign-in dialog, and no probe
// may be requested.
void CoordinatorTest::retryWhileSignedOutOpensSignIn()
{
    Fixture f;
    f.shell.show();
    QSignalSpy probes(f.coordinator.backendConnectivityMonitor(), &BackendConnectivityMonitor::probeRequested);
    Q_EMIT f.shell.backendConnectionRetryRequested();
    QVERIFY(f.shell.isSignInVisible());
    QTest::qWait(20);
    QCOMPARE(probes.count(), 0);
}

void CoordinatorTest::recoveredWhileSignedOutTouchesNothing()
{
    Fixture f;
    // Lists the objects that recovery could set in motion. The monitor is left out because it
    // emits the signal itself and would always count as fired.
    AnySignal spy({f.coordinator.accountService(), f.coordinator.rechargeService(), f.coordinator.billingService(),
                   &f.backend});
    Q_EMIT f.coordinator.backendConnectivityMonitor()->connectionRecovered();
    QTest::qWait(20);
    QVERIFY(!spy.fired());
}

void CoordinatorTest::serviceTabSignedOutCallsNothing()
{
    Fixture f;
    AnySignal spy({f.coordinator.rechargeService(), &f.backend});
    // Goes through the real page switch, which in row 28's signed-in case leads to recharge
    // traffic. Signed out, neither the recharge service nor the backend may emit anything.
    f.shell.showPage(CommerceShell::Page::MemberService);
    QTest::qWait(20);
    QVERIFY(!spy.fired());
}

void CoordinatorTest::failedSignInWithClosedDialogOpensIt()
{
    Fixture f;
    f.shell.show();
    QVERIFY(!f.shell.isSignInVisible());
    // Keeps the working demo request and spoils only the password, so the failure comes from the
    // credentials and not from a malformed request.
    AuthRequest wrong = demoPasswordSignIn();
    wrong.password = QStringLiteral("not-the-password");
    Q_EMIT f.shell.authRequested(wrong);
    // The failure makes a full round trip from shell to service to backend and back, so the dialog
    // is awaited rather than expected at once.
    QTRY_VERIFY(f.shell.isSignInVisible());
    const auto labels = f.shell.signInDialog()->findChildren<QLabel *>();
    // Finds the error message by its colour in the style sheet, as no object name is used;
    // restyling that label means updating this check. The label must also have text and not be
    // hidden within its window, so an empty or hidden placeholder does not count.
    QVERIFY(std::any_of(labels.cbegin(), labels.cend(), [](QLabel *l) {
        return l->isVisibleTo(l->window()) && l->styleSheet().contains(QLatin1String("#b42318")) && !l->text().isEmpty();
    }));
}

// Lets other code create the test through a plain QObject pointer without seeing the class, which
// is defined only here. The caller owns the result.
std::unique_ptr<QObject> makeCoordinatorTest()
{
    return std::make_unique<CoordinatorTest>();
}

#include "tst_Coordinator.moc"
