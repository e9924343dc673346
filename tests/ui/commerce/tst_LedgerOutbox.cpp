#include "UiCommerceTests.h"
#include "tst_AccountStandin.h"

#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"
#include "ui/commerce/AccountPage.h"
#include "support/EventWait.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

using namespace TelvoCommerce;
using CommerceUiTest::child;

namespace {

const QByteArray kLedgerPath = "/translation-billing/account-records";
// A QString because enqueueFor takes one; the count at the end of the outbox test turns it into
// UTF-8, since the recorded paths are byte arrays.
const QString kConsume = QStringLiteral("/translation-billing/consume");

// Columns as the tests read them: 0 time, 1 category, 2 quantity, 3 signed points, 4 balance, 5
// description. A message such as the loading text sits in cell 0, 0.
QTableWidget *table(QWidget *page) { return child<QTableWidget>(page, "commerceLedgerTable"); }

// The text of a ledger cell, "" where there is no item.
QString cell(QWidget *page, int row, int column)
{
    // A table returns null for a cell that was never filled, as in a message row. Turning that
    // into empty text lets QTRY poll while the table is being rebuilt.
    const QTableWidgetItem *item = table(page)->item(row, column);
    return item ? item->text() : QString();
}

// Asks for the filter property as well as the text, so another button with the same caption is not
// taken by mistake. A missing button ends the run here with a clear message, before a null pointer
// reaches mouseClick.
QPushButton *filterButton(QWidget *page, const QString &text)
{
    for (QPushButton *button : page->findChildren<QPushButton *>()) {
        if (button->property("commerceFilter").toBool() && button->text() == text)
            return button;
    }
    qFatal("missing filter button");
    return nullptr;
}

// The least that counts as signed in. Without it an empty table asks the user to sign in and the
// outbox hint stays hidden.
AccountViewState outboxSignedIn()
{
    AccountViewState state;
    state.authenticated = true;
    state.username = QStringLiteral("demo");
    return state;
}

// The queries of the ledger requests the stand-in received, in order.
QList<QUrlQuery> ledgerQueries(const SignedInStandin &f)
{
    QList<QUrlQuery> queries;
    for (const auto &request : f.standin->server().requests()) {
        // The recorded path includes the query, so it is split at the question mark. Comparing
        // only the end of the first part lets any prefix before the ledger path pass.
        const qsizetype mark = request.path.indexOf('?');
        if (request.path.left(mark).endsWith(kLedgerPath))
            queries.append(QUrlQuery(QString::fromUtf8(request.path.mid(mark + 1))));
    }
    return queries;
}


// Leaves the time and the file counts at their defaults, so a case sets just what it checks. The
// balance of 100 is what the amount test expects as "100 点".
LedgerRecord entry(LedgerFilter category, const QString &label, const QString &description, qint64 delta)
{
    LedgerRecord record;
    record.category = category;
    record.categoryLabel = label;
    record.description = description;
    record.pointsDelta = delta;
    record.balanceAfter = 100;
    return record;
}

} // namespace

// Each case has its own page, so no filter, page number or running search timer carries over.
class LedgerOutboxTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Through the account service on the stand-in: one query per filter or
    // date change, one for five quick keystrokes, with the keyword trimmed.
    void queriesTheStandin()
    {
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        AccountPage page;
        CommerceUiTest::wireAccountPage(page, *f.account);
        // This pause is what joins quick keystrokes into one query. It must be single-shot, since
        // a repeating timer would send the query again and again.
        QCOMPARE(child<QTimer>(&page, "commerceLedgerSearchTimer")->interval(), 180);
        QVERIFY(child<QTimer>(&page, "commerceLedgerSearchTimer")->isSingleShot());
        // The ledger the sign-in itself loads is answered first.
        QTRY_VERIFY(!ledgerQueries(f).isEmpty() && f.standin->server().inFlight() == 0);
        // The server being idle does not mean that the page has taken in the answer. The short
        // wait lets it arrive, so it cannot overwrite the loading text checked below.
        QTest::qWait(50);
        const int before = int(ledgerQueries(f).size());

        QTest::mouseClick(filterButton(&page, QStringLiteral("充值")), Qt::LeftButton);
        // The loading text and the locked pager are there right after the click, before any
        // answer.
        QCOMPARE(cell(&page, 0, 0), QStringLiteral("加载中..."));
        QVERIFY(!child<QPushButton>(&page, "commerceLedgerNext")->isEnabled());
        QTRY_COMPARE(cell(&page, 0, 1), QStringLiteral("充值"));
        QCOMPARE(table(&page)->rowCount(), 1);
        QCOMPARE(cell(&page, 0, 3), QStringLiteral("+5000 点"));
        QCOMPARE(child<QLabel>(&page, "commerceLedgerPager")->text(), QStringLiteral("第 1 页 · 每页 30 行 · 共 1 条"));
        QCOMPARE(ledgerQueries(f).size(), before + 1);
        QCOMPARE(ledgerQueries(f).last().queryItemValue(QStringLiteral("type")), QStringLiteral("recharge"));

        QTest::mouseClick(filterButton(&page, QStringLiteral("全部")), Qt::LeftButton);
        child<QComboBox>(&page, "commerceLedgerDateFilter")->setCurrentIndex(3);
        QTRY_VERIFY(table(&page)->rowCount() == 2 && !cell(&page, 1, 5).isEmpty());
        // Two changes, two queries, sent without waiting for each other: before + 1 from the first
        // filter, then + 2.
        QCOMPARE(ledgerQueries(f).size(), before + 3);
        QCOMPARE(page.ledgerQuery().dateFilter, LedgerDateFilter::Week);
        QCOMPARE(page.ledgerQuery().filter, LedgerFilter::All);

        // Five keystrokes, one query, the keyword trimmed.
        auto *search = child<QLineEdit>(&page, "commerceLedgerSearch");
        // The leading space is typed on purpose: it stays in the field but must be gone from the
        // query.
        QTest::keyClicks(search, QStringLiteral(" 480"));
        QTest::keyClick(search, Qt::Key_0);
        QCOMPARE(search->text(), QStringLiteral(" 4800"));
        // Right after the last key nothing has been sent yet, since the timer is still running.
        QCOMPARE(ledgerQueries(f).size(), before + 3);
        QTRY_COMPARE(cell(&page, 0, 5), QStringLiteral("任务失败返还"));
        QCOMPARE(table(&page)->rowCount(), 1);
        // Longer than the 180 ms of the timer, so a second query caused by the same typing would
        // have arrived by now.
        QTest::qWait(300);
        QCOMPARE(ledgerQueries(f).size(), before + 4);
        QCOMPARE(ledgerQueries(f).last().queryItemValue(QStringLiteral("keyword")), QStringLiteral("4800"));
        QCOMPARE(page.ledgerQuery().keyword, QStringLiteral("4800"));
        // A refund is a credit by its words: "返还".
        QCOMPARE(cell(&page, 0, 3), QStringLiteral("+100 点"));

        // Clearing the field sends an empty keyword; a keyword without a match
        // shows the empty text; the refresh button only asks the shell.
        child<QLineEdit>(&page, "commerceLedgerSearch")->clear();
        QTRY_COMPARE(ledgerQueries(f).size(), before + 5);
        // The emptied keyword is left out of the request altogether, not sent as a parameter
        // without a value.
        QVERIFY(!ledgerQueries(f).last().hasQueryItem(QStringLiteral("keyword")));
        child<QLineEdit>(&page, "commerceLedgerSearch")->setText(QStringLiteral("无此记录"));
        QTRY_COMPARE(cell(&page, 0, 0), QStringLiteral("暂无账单记录"));
        // The message spans all six columns.
        QCOMPARE(table(&page)->columnSpan(0, 0), 6);
        QSignalSpy refreshes(&page, &AccountPage::refreshRequested);
        QTest::mouseClick(child<QPushButton>(&page, "commerceLedgerRefresh"), Qt::LeftButton);
        QCOMPARE(refreshes.size(), 1);
        // Gives an unwanted query time to arrive. The sixth is the search just above, so the
        // refresh button added none.
        QTest::qWait(50);
        QCOMPARE(ledgerQueries(f).size(), before + 6);

        // A failed load: the service's text in red, the pager usable.
        f.standin->enqueueFor(QString::fromLatin1(kLedgerPath),
                              LoopbackHttpsServer::Reply::json(
                                  200, "{\"code\":\"LEDGER_DOWN\",\"message\":\"<b>账单服务维护中</b>\",\"success\":false}"));
        QTest::mouseClick(filterButton(&page, QStringLiteral("翻译扣费")), Qt::LeftButton);
        // The service's text must appear with its tags as plain characters.
        QTRY_COMPARE(cell(&page, 0, 0), QStringLiteral("<b>账单服务维护中</b>"));
        QCOMPARE(table(&page)->item(0, 0)->foreground().color(), QColor(QStringLiteral("#b42318")));
        // After a failure the next button works again. Previous stays off because the ledger is
        // still on its first page.
        QVERIFY(child<QPushButton>(&page, "commerceLedgerNext")->isEnabled());
        QVERIFY(!child<QPushButton>(&page, "commerceLedgerPrevious")->isEnabled());
    }

    // Works without a service: ledger pages go in through the setter, and the signal shows which
    // page would be asked for next.
    void pages()
    {
        AccountPage page;
        page.setAccountState(outboxSignedIn());
        QSignalSpy queries(&page, &AccountPage::ledgerQueryRequested);
        auto *previous = child<QPushButton>(&page, "commerceLedgerPrevious");
        auto *next = child<QPushButton>(&page, "commerceLedgerNext");
        QCOMPARE(cell(&page, 0, 0), QStringLiteral("暂无记录"));
        // The total is left out as long as no ledger page has arrived.
        QCOMPARE(child<QLabel>(&page, "commerceLedgerPager")->text(), QStringLiteral("第 1 页 · 每页 30 行"));
        QVERIFY(!previous->isEnabled());
        QVERIFY(!next->isEnabled());

        LedgerPage ledger;
        ledger.query.page = 2;
        ledger.query.filter = LedgerFilter::Translation;
        ledger.query.keyword = QStringLiteral("图纸");
        // 61 records at 30 a page make three pages, so from page 2 there is one to go to on either
        // side.
        ledger.total = 61;
        ledger.hasMore = true;
        ledger.records = {entry(LedgerFilter::Translation, QStringLiteral("图纸翻译"), QStringLiteral("扣费"), -3)};
        page.setLedgerPage(ledger);
        QCOMPARE(child<QLabel>(&page, "commerceLedgerPager")->text(), QStringLiteral("第 2 页 · 每页 30 行 · 共 61 条"));
        QVERIFY(previous->isEnabled());
        QVERIFY(next->isEnabled());
        next->click();
        // The request is built from the ledger page last set: 2 + 1 = 3, with its keyword and
        // filter, although neither was entered in the page's own controls.
        QCOMPARE(queries.last().first().value<LedgerQuery>().page, 3);
        QCOMPARE(queries.last().first().value<LedgerQuery>().keyword, QStringLiteral("图纸"));
        QCOMPARE(queries.last().first().value<LedgerQuery>().filter, LedgerFilter::Translation);
        QCOMPARE(queries.last().first().value<LedgerQuery>().pageSize, 30);
        page.setLedgerLoading(true);
        QVERIFY(!previous->isEnabled());
        page.setLedgerLoading(false);
        // Loading only locks the pager for a while; afterwards the buttons go back to what page 2
        // allows.
        QVERIFY(previous->isEnabled());
        QVERIFY(next->isEnabled());

        ledger.query.page = 3;
        ledger.hasMore = false;
        page.setLedgerPage(ledger);
        QVERIFY(!next->isEnabled());
        previous->click();
        // Counted from the page now shown: 3 - 1 = 2.
        QCOMPARE(queries.last().first().value<LedgerQuery>().page, 2);
        ledger.query.page = 1;
        page.setLedgerPage(ledger);
        QVERIFY(!previous->isEnabled());
        page.requestLedgerPage(1, false);
        // The query before this one was for page 2, so a 1 here proves that asking for the page
        // already shown still sends a request.
        QCOMPARE(queries.last().first().value<LedgerQuery>().page, 1);

        // Signed out, an empty page asks to sign in.
        page.setAccountState(AccountViewState());
        page.setLedgerPage(LedgerPage());
        QCOMPARE(cell(&page, 0, 0), QStringLiteral("请先登录账号"));
    }

    // A count of -1 means unknown. Known counts decide the text, and the "x" in those rows shows
    // that the service's own text is then passed over.
    void showsQuantity_data()
    {
        QTest::addColumn<qint64>("pages");
        QTest::addColumn<qint64>("planned");
        QTest::addColumn<qint64>("completed");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("shown");
        // Five files done out of three planned is cut down to 3/3.
        QTest::newRow("pages and progress capped") << qint64(12) << qint64(3) << qint64(5) << "x" << "12页（3/3）";
        QTest::newRow("progress alone") << qint64(-1) << qint64(4) << qint64(1) << "x" << "1/4";
        // A plan of zero files beats both the 12 pages and the five files done.
        QTest::newRow("no file planned") << qint64(12) << qint64(0) << qint64(5) << "x" << "0个文件";
        QTest::newRow("files, progress unknown") << qint64(-1) << qint64(2) << qint64(-1) << "x" << "2个文件";
        QTest::newRow("pages alone") << qint64(7) << qint64(-1) << qint64(-1) << "x" << "7页";
        // Without any count the service's text is shown as it came, spaces included; text made of
        // spaces alone counts as missing and gives "--".
        QTest::newRow("service text") << qint64(-1) << qint64(-1) << qint64(-1) << " 5,000 点 " << " 5,000 点 ";
        QTest::newRow("blank") << qint64(-1) << qint64(-1) << qint64(-1) << "  " << "--";
    }
    void showsQuantity()
    {
        QFETCH(qint64, pages);
        QFETCH(qint64, planned);
        QFETCH(qint64, completed);
        QFETCH(QString, given);
        QFETCH(QString, shown);
        AccountPage page;
        page.setAccountState(outboxSignedIn());
        LedgerRecord record = entry(LedgerFilter::Translation, QStringLiteral("图纸翻译"), QString(), -1);
        record.billablePageCount = pages;
        record.plannedFileCount = planned;
        record.completedFileCount = completed;
        record.quantityText = given;
        LedgerPage ledger;
        ledger.records = {record};
        page.setLedgerPage(ledger);
        QCOMPARE(cell(&page, 0, 2), shown);
        QCOMPARE(table(&page)->item(0, 2)->textAlignment(), int(Qt::AlignCenter));
    }

    // The sign shown does not simply follow the sign of the value. Rows of category 1 come out as
    // a charge and rows of category 2 as a credit, whatever their sign. In category 4 the words in
    // label and description decide, and the value's own sign counts only when no word is found.
    // Zero has neither sign nor the colour of a charge or credit.
    void showsSignedAmount_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("description");
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("colour");
        QTest::newRow("zero") << 1 << "图纸翻译" << "" << qint64(0) << "0 点" << "#667680";
        QTest::newRow("translation, positive") << 1 << "图纸翻译" << "" << qint64(48) << "-48 点" << "#b42318";
        QTest::newRow("recharge, negative") << 2 << "充值" << "" << qint64(-500) << "+500 点" << "#147c72";
        QTest::newRow("refund word, negative") << 4 << "调整" << "任务退款" << qint64(-30) << "+30 点" << "#147c72";
        // The label speaks of a charge and the description of a return; the credit wins.
        QTest::newRow("credit word first") << 4 << "扣费" << "返还" << qint64(-30) << "+30 点" << "#147c72";
        QTest::newRow("charge word, positive") << 4 << "调整" << "消费" << qint64(30) << "-30 点" << "#b42318";
        QTest::newRow("no word, positive") << 4 << "调整" << "人工" << qint64(30) << "+30 点" << "#147c72";
        QTest::newRow("no word, negative") << 4 << "调整" << "人工" << qint64(-30) << "-30 点" << "#b42318";
        // The magnitude of the lowest qint64 is one more than the type can hold as a positive
        // number, so the digits cannot come from negating the value. It must read correctly with
        // either sign.
        QTest::newRow("lowest, translation") << 1 << "图纸翻译" << "" << std::numeric_limits<qint64>::min()
                                             << "-9223372036854775808 点" << "#b42318";
        QTest::newRow("lowest, recharge") << 2 << "充值" << "" << std::numeric_limits<qint64>::min()
                                          << "+9223372036854775808 点" << "#147c72";
    }
    void showsSignedAmount()
    {
        QFETCH(int, category);
        QFETCH(QString, label);
        QFETCH(QString, description);
        QFETCH(qint64, delta);
        QFETCH(QString, shown);
        QFETCH(QString, colour);
        AccountPage page;
        page.setAccountState(outboxSignedIn());
        LedgerRecord record = entry(static_cast<LedgerFilter>(category), label, description, delta);
        record.occurredAt = QDateTime(QDate(2026, 3, 1), QTime(16, 30), Qt::UTC);
        // Added after the words that decide the sign, and it contains none of them, so it tests
        // plain display without changing the expected amount.
        record.description += QStringLiteral(" <img src=x>");
        LedgerPage ledger;
        ledger.records = {record};
        page.setLedgerPage(ledger);
        QCOMPARE(cell(&page, 0, 3), shown);
        QCOMPARE(table(&page)->item(0, 3)->foreground().color(), QColor(colour));
        // 16:30 UTC plus eight hours falls on the next day.
        QCOMPARE(cell(&page, 0, 0), QStringLiteral("2026-03-02 00:30"));
        QCOMPARE(cell(&page, 0, 4), QStringLiteral("100 点"));
        QVERIFY(cell(&page, 0, 5).endsWith(QStringLiteral("<img src=x>")));
    }

    // The rows also fix which state wins: a charge in flight hides the pending text, and a pending
    // one hides the refused count. A leftover error alone does not bring up the hint.
    void outboxHintTexts_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown"); // "" for hidden
        QTest::addColumn<bool>("retry");
        QTest::newRow("nothing") << 0 << 0 << 0 << "x" << "" << false;
        QTest::newRow("pending, no error") << 2 << 0 << 0 << "" << "2 笔扣费已安全保存在本地，等待后台确认。" << true;
        // The three refused settlements are not mentioned while one charge is still pending.
        QTest::newRow("pending with error") << 1 << 0 << 3 << "<b>503</b>"
                                            << "1 笔扣费已安全保存在本地，等待后台确认。上次错误：<b>503</b>" << true;
        QTest::newRow("in flight") << 2 << 1 << 0 << "" << "正在同步 1 笔本地待确认账单..." << false;
        // A permanent refusal cannot be retried, so the button is off although the hint shows.
        QTest::newRow("refused") << 0 << 0 << 2 << "" << "2 笔结算被后台永久拒绝，请核对账单或联系支持。" << false;
    }
    void outboxHintTexts()
    {
        QFETCH(int, pending);
        QFETCH(int, inFlight);
        QFETCH(int, failed);
        QFETCH(QString, error);
        QFETCH(QString, shown);
        QFETCH(bool, retry);
        AccountPage page;
        page.setAccountState(outboxSignedIn());
        BillingOutboxSummary summary;
        summary.pending = pending;
        summary.inFlight = inFlight;
        summary.permanentlyFailed = failed;
        summary.lastErrorMessage = error;
        page.setBillingOutboxSummary(summary);
        auto *hint = child<QWidget>(&page, "commerceBillingOutboxHint");
        // isVisibleTo is used because the page itself is never shown here; isVisible would be
        // false for the hint in each row.
        QCOMPARE(hint->isVisibleTo(&page), !shown.isEmpty());
        // With the hint hidden there is no text to compare, so the retry column has no effect in
        // such a row.
        if (shown.isEmpty())
            return;
        QCOMPARE(child<QLabel>(&page, "commerceBillingOutboxMessage")->text(), shown);
        QCOMPARE(child<QLabel>(&page, "commerceBillingOutboxMessage")->textFormat(), Qt::PlainText);
        QCOMPARE(child<QPushButton>(&page, "commerceBillingOutboxRetry")->isEnabled(), retry);
        // Signing out hides the hint although the summary has not changed.
        page.setAccountState(AccountViewState());
        QVERIFY(!hint->isVisibleTo(&page));
    }

    // A real file outbox on the stand-in: a held settlement shows the syncing
    // text, a 503 the pending text with its error; retry sends the deferred
    // row, and the hint goes once all are settled.
    void outboxHintFollowsBillingService()
    {
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        QTemporaryDir dir;
        // Declared after the directory so that it is destroyed before the directory is removed;
        // objects go in reverse order.
        BillingOutboxRepository repository(dir.filePath(QStringLiteral("commerce-billing-outbox.sqlite")));
        BillingService billing(f.account.get(), f.backend.get(), &repository, true);
        AccountPage page;
        CommerceUiTest::wireAccountPage(page, *f.account);
        connect(&billing, &BillingService::outboxSummaryChanged, &page, &AccountPage::setBillingOutboxSummary);
        connect(&billing, &BillingService::billingMessageChanged, &page, &AccountPage::setBillingOutboxMessage);
        connect(&billing, &BillingService::flushingChanged, &page, &AccountPage::setBillingOutboxFlushing);
        connect(&page, &AccountPage::billingOutboxRetryRequested, &billing, [&billing] { billing.flushOutbox(true); });
        auto *hint = child<QWidget>(&page, "commerceBillingOutboxHint");
        auto *message = child<QLabel>(&page, "commerceBillingOutboxMessage");
        auto *retry = child<QPushButton>(&page, "commerceBillingOutboxRetry");
        QSignalSpy settled(&billing, &BillingService::settlementReady);

        // Has to be queued before settleUsage, because the charge is sent right away.
        f.standin->enqueueFor(kConsume, LoopbackHttpsServer::Reply::json(
                                            503, "{\"code\":503,\"message\":\"<b>结算服务维护中</b>\"}"));
        billing.settleUsage(UsageDescriptor{QStringLiteral("op-a"), BillingScene::Cad, {}, 2, {}});
        QVERIFY(settled.wait(TestSupport::kEventWaitMs));
        // The signal carries the usage first and its settlement last. Status 2 comes with a charge
        // that stays pending, status 1 with a confirmed one.
        QCOMPARE(settled.last().last().value<BillingSettlement>().status, 2);
        QTRY_VERIFY(hint->isVisibleTo(&page));
        QVERIFY2(message->text().startsWith(QStringLiteral("1 笔扣费已安全保存在本地，等待后台确认。上次错误：")),
                 qPrintable(message->text()));
        QVERIFY(message->text().contains(QStringLiteral("<b>结算服务维护中</b>")));
        QVERIFY(retry->isEnabled());

        // Holding the answer back keeps the charge in flight long enough to look at the hint.
        f.standin->holdSettlementAnswers(1);
        billing.settleUsage(UsageDescriptor{QStringLiteral("op-b"), BillingScene::Cad, {}, 1, {}});
        QTRY_COMPARE(f.standin->heldCount(), 1);
        // Two charges are unsettled now, "op-a" and "op-b", but the text counts just the one being
        // sent.
        QCOMPARE(message->text(), QStringLiteral("正在同步 1 笔本地待确认账单..."));
        QVERIFY(!retry->isEnabled());
        f.standin->releaseHeld();
        QTRY_COMPARE(settled.size(), 2);
        QCOMPARE(settled.last().last().value<BillingSettlement>().status, 1);
        // Settling "op-b" did not take "op-a" along, so one charge is pending again and retry is
        // offered.
        QTRY_VERIFY(message->text().startsWith(QStringLiteral("1 笔扣费已安全保存在本地")));
        QVERIFY(retry->isEnabled());
        QVERIFY(hint->isVisibleTo(&page));

        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE(settled.size(), 3);
        QCOMPARE(settled.last().first().value<UsageDescriptor>().operationId, QStringLiteral("op-a"));
        QCOMPARE(settled.last().last().value<BillingSettlement>().status, 1);
        QTRY_VERIFY(!hint->isVisibleTo(&page));
        QVERIFY(retry->isEnabled());
        QCOMPARE(retry->text(), QStringLiteral("重试待结算"));
        int consumes = 0;
        for (const auto &request : f.standin->server().requests())
            consumes += request.path.endsWith(kConsume.toUtf8()) ? 1 : 0;
        // "op-a" refused, "op-b", then "op-a" again: three requests, so no charge was sent more
        // often than these steps ask for.
        QCOMPARE(consumes, 3);
    }

    void outboxMessageColours()
    {
        AccountPage page;
        page.setAccountState(outboxSignedIn());
        auto *message = child<QLabel>(&page, "commerceBillingOutboxMessage");
        // The second argument marks the message as an error and selects its colour.
        page.setBillingOutboxMessage(QStringLiteral("同步失败"), true);
        QCOMPARE(message->styleSheet(), QStringLiteral("color: #b42318;"));
        page.setBillingOutboxMessage(QStringLiteral("  "), false);
        // A blank message is ignored and leaves the last text in place.
        QCOMPARE(message->text(), QStringLiteral("同步失败"));
        page.setBillingOutboxMessage(QStringLiteral("已同步"), false);
        // A normal message must also replace the error colour left by the first one.
        QCOMPARE(message->styleSheet(), QStringLiteral("color: #6d5315;"));
        page.setBillingOutboxFlushing(true);
        auto *retry = child<QPushButton>(&page, "commerceBillingOutboxRetry");
        QVERIFY(!retry->isEnabled());
        // While syncing, the button is locked and says so; both go back once the flag is cleared.
        QCOMPARE(retry->text(), QStringLiteral("正在同步..."));
        page.setBillingOutboxFlushing(false);
        QVERIFY(retry->isEnabled());
        QCOMPARE(retry->text(), QStringLiteral("重试待结算"));
    }
};

// Hands the test out as a plain QObject, so the runner needs no declaration of the class.
std::unique_ptr<QObject> makeLedgerOutboxTest() { return std::make_unique<LedgerOutboxTest>(); }

#include "tst_LedgerOutbox.moc"
