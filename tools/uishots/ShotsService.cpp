// Shots of the points service page, its billing rules and the payment dialog
// under the commerce style sheet. The payment shots show the dialog alone:
// it is taken into a host widget that also keeps its page alive.

#include "ShotRegistry.h"

#include "ui/commerce/BillingRulesDialog.h"
#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/MemberServicePage.h"
#include "ui/commerce/PaymentQrCode.h"

#include "support/EventWait.h"
#include "support/LoopbackHttpsServer.h"

#include <QBuffer>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>

using namespace TelvoCommerce;

namespace {

const QSize pageSize(1100, 780);
const QSize dialogSize(430, 560);

CommercePlan plan(const char *id, const QString &name, qint64 cents, qint64 points, qint64 bonus, bool canPurchase,
                  const QString &reason = {})
{
    CommercePlan p;
    p.id = QString::fromLatin1(id);
    p.name = name;
    p.amountCents = cents;
    p.points = points;
    p.bonusPoints = bonus;
    p.canPurchase = canPurchase;
    p.restrictionMessage = reason;
    return p;
}

AccountViewState account(bool withPrices)
{
    AccountViewState state;
    state.authenticated = true;
    state.username = QStringLiteral("demo");
    state.balancePoints = 12850;
    if (withPrices) {
        state.documentPowerPerPage = 2;
        state.excelPowerPerA4Page = 1;
        state.cadPowerPerPage = 5;
        state.pdfPowerPerPage = 3;
        state.meterPolicy.cadCharsPerPage = 400;
        state.meterPolicy.documentCharsPerPage = 1500;
        state.meterPolicy.excelCharsPerPage = 2000;
    }
    return state;
}

CommerceOrder order(const char *number, const QString &name, qint64 cents, const char *createdUtc)
{
    CommerceOrder o;
    o.id = QString::fromLatin1(number);
    o.orderNumber = QString::fromLatin1(number);
    o.displayName = name;
    o.amountCents = cents;
    o.status = CommerceOrderStatus::Paid;
    o.createdAt = QDateTime::fromString(QString::fromLatin1(createdUtc), Qt::ISODate);
    return o;
}

std::unique_ptr<MemberServicePage> servicePage(bool signedIn)
{
    auto page = std::make_unique<MemberServicePage>(BuildSettings::defaults());
    page->setStyleSheet(commerceStyleSheet());
    if (!signedIn)
        return page;
    page->setAccountState(account(true));
    page->setCatalog(CommerceCatalog{{
        plan("p-trial", QStringLiteral("新客体验包"), 100, 100, 0, false, QStringLiteral("每个账号限购一次")),
        plan("p-1000", QStringLiteral("1,000 点"), 1000, 1000, 0, true),
        plan("p-990", QStringLiteral("990 点"), 990, 990, 20, true),
        plan("p-1234", QStringLiteral("1,234 点"), 1234, 1234, 100, true),
    }});
    return page;
}

// A plan with a validity period asks before the order is made.
std::unique_ptr<QWidget> validityQuestion()
{
    auto page = std::make_unique<MemberServicePage>(BuildSettings::defaults());
    page->setStyleSheet(commerceStyleSheet());
    page->setAccountState(account(true));
    CommercePlan limited = plan("p-1000", QStringLiteral("1,000 点"), 1000, 1000, 0, true);
    limited.validityDays = 365;
    page->setCatalog(CommerceCatalog{{limited}});
    auto *buy = page->findChild<QPushButton *>(QStringLiteral("commerceBuyPoints"));
    return UiShots::askedBox([buy] { buy->click(); });
}

std::unique_ptr<QWidget> ordersPage()
{
    auto page = servicePage(true);
    page->setOrders({
        order("T202603011630", QStringLiteral("1,000 点"), 1000, "2026-03-01T16:30:00Z"),
        order("T202602200905", QStringLiteral("990 点"), 990, "2026-02-20T01:05:00Z"),
        order("T202601151200", QStringLiteral("1,234 点"), 1234, "2026-01-15T04:00:00Z"),
    });
    return page;
}

// The rules dialog, shown from a page the host keeps alive.
std::unique_ptr<QWidget> billingRules(bool withPrices)
{
    auto host = std::make_unique<QWidget>();
    host->setStyleSheet(commerceStyleSheet());
    auto *page = new MemberServicePage(BuildSettings::defaults(), host.get());
    page->hide();
    AccountViewState state = account(withPrices);
    page->setAccountState(state);
    page->findChild<QPushButton *>(QStringLiteral("commerceBillingRulesButton"))->click();
    BillingRulesDialog *dialog = page->billingRulesDialog();
    dialog->hide();
    dialog->setParent(host.get(), Qt::Widget);
    auto *layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(dialog);
    dialog->show();
    return host;
}

// The payment dialog of a page, in the state `arrange` leaves it in.
std::unique_ptr<QWidget> paymentDialog(const std::function<void(MemberServicePage &)> &arrange,
                                       const PaymentTimings &timings = {},
                                       const BuildSettings &settings = BuildSettings::defaults())
{
    auto host = std::make_unique<QWidget>();
    host->setStyleSheet(commerceStyleSheet());
    // The page goes first when the host is destroyed: it deletes its web page,
    // then the dialog.
    auto *page = new MemberServicePage(settings, host.get(), timings);
    page->hide();
    page->setAccountState(account(true));
    page->showPurchaseLoading(ProductKind::PointsRecharge, 990);
    QDialog *dialog = page->paymentDialog();
    dialog->hide();
    dialog->setParent(host.get(), Qt::Widget);
    auto *layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(dialog);
    // Shown as the page shows it on a click, also in the states where no
    // answer has come yet.
    dialog->show();
    host->resize(dialogSize);
    host->show();
    arrange(*page);
    return host;
}

PurchaseSession session()
{
    PurchaseSession s;
    s.order.id = QStringLiteral("order-990");
    s.order.orderNumber = QStringLiteral("T202603011630");
    s.order.amountCents = 990;
    s.intent.orderId = s.order.id;
    s.intent.orderNumber = s.order.orderNumber;
    s.intent.amountCents = 990;
    s.intent.paymentUrl = QUrl(QStringLiteral("https://qr.example.org/bax08312ujk3nfbtxj9g0049"));
    return s;
}

PurchaseSession formSession()
{
    PurchaseSession s = session();
    s.intent.paymentUrl.clear();
    // A reserved name that resolves nowhere: the shot leaves no machine.
    s.intent.paymentForm = QStringLiteral(
        "<form method=\"post\" action=\"https://gateway.payment.invalid/gateway.do\">"
        "<input type=\"hidden\" name=\"biz_content\" value=\"{}\"></form>");
    return s;
}

// A session whose form targets `action`.
PurchaseSession formSession(const QString &action)
{
    PurchaseSession s = formSession();
    s.intent.paymentForm.replace(QStringLiteral("https://gateway.payment.invalid/gateway.do"), action);
    return s;
}

// Runs the event loop until the status line reads `status`; a shot that
// never gets there shows what the dialog says instead.
void waitForStatus(MemberServicePage &page, const QString &status)
{
    auto *label = page.window()->findChild<QLabel *>(QStringLiteral("commercePaymentStatus"));
    if (label)
        (void)QTest::qWaitFor([&] { return label->text() == status; }, TestSupport::kEventWaitMs);
}

void waitForView(MemberServicePage &page)
{
    QEventLoop loop;
    QObject::connect(page.paymentView()->page(), &QWebEnginePage::loadFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Give the compositor a frame to paint.
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
}

// The provider's side of a live payment, on the loopback server: its gateway
// answers the submitted form with a redirect to its cashier page, as the real
// one does. Chromium sends every *.localhost name to 127.0.0.1, so the payment
// hosts are such names.
class LiveCashier : public QObject
{
public:
    struct Script
    {
        LoopbackHttpsServer::Reply cashier; // the page the redirect leads to
        QByteArray cashierHost = "pay.localhost";
        // The gateway answers only once the shot is gone.
        bool holdGateway = false;
    };

    explicit LiveCashier(const Script &script)
    {
        m_server.setHandler([this, script](const LoopbackHttpsServer::Request &request) {
            const QByteArray hostName = request.header("Host").split(':').value(0);
            if (hostName == "gw.pay.localhost" && request.method == "POST") {
                LoopbackHttpsServer::Reply redirect;
                redirect.status = 302;
                redirect.contentType = "text/html";
                redirect.headers.append({"Location", url(script.cashierHost, "/cashier").toLatin1()});
                redirect.holdUntilReleased = script.holdGateway;
                return redirect;
            }
            if (hostName == script.cashierHost && request.path == "/cashier")
                return script.cashier;
            // The code picture a resolved cashier page points to.
            if (request.path.startsWith("/qr/")) {
                LoopbackHttpsServer::Reply picture;
                picture.contentType = "image/png";
                const PaymentQrResult code = PaymentQrCode::render(
                    QUrl(QStringLiteral("https://qr.example.org/bax08312ujk3nfbtxj9g0049")), 200);
                QBuffer buffer(&picture.body);
                buffer.open(QIODevice::WriteOnly);
                code.image.save(&buffer, "PNG");
                return picture;
            }
            return LoopbackHttpsServer::Reply::json(404, "{}");
        });
    }
    // A held gateway reply is let go before the server stops.
    ~LiveCashier() override { m_server.release(); }

    bool start(QString *error) { return m_server.start(error); }

    QString url(const QByteArray &host, const char *path) const
    {
        return QStringLiteral("https://%1:%2%3")
            .arg(QString::fromLatin1(host))
            .arg(m_server.port())
            .arg(QLatin1String(path));
    }

    static BuildSettings settings()
    {
        BuildSettings s = BuildSettings::defaults();
        s.paymentMainHost = QStringLiteral("pay.localhost");
        s.paymentStaticHost = QStringLiteral("paystatic.localhost");
        s.serviceDomain = QStringLiteral("service.localhost");
        s.paymentQrHost = QStringLiteral("qr.pay.localhost");
        return s;
    }

private:
    LoopbackHttpsServer m_server;
};

// A cashier page of the provider that holds no code yet.
LoopbackHttpsServer::Reply cashierPage(int status = 200)
{
    LoopbackHttpsServer::Reply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>支付宝 - 网上支付 安全快速！</title></head>"
                 "<body><p>订单金额 ￥9.90</p><div id=\"qrcode\">正在加载二维码</div></body></html>";
    return reply;
}

void serviceComplain(const QString &shot, const QString &what)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(shot), qPrintable(what));
}

QString paymentLine(MemberServicePage &page, const char *name)
{
    return page.paymentDialog()->findChild<QLabel *>(QLatin1String(name))->text();
}

QString paymentStatus(MemberServicePage &page)
{
    return paymentLine(page, "commercePaymentStatus");
}

// The payment dialog of a form session on a live cashier page, shot once
// `reached` holds; `reached` is also told whether a provider page (https) has
// finished loading, in full or not.
std::unique_ptr<QWidget> livePayment(const QString &shot, const LiveCashier::Script &script,
                                     const PaymentTimings &timings,
                                     const std::function<bool(MemberServicePage &, bool)> &reached)
{
    auto cashier = std::make_unique<LiveCashier>(script);
    QString error;
    if (!cashier->start(&error))
        serviceComplain(shot, error);
    auto host = paymentDialog(
        [&](MemberServicePage &page) {
            QWebEnginePage *web = page.paymentView()->page();
            // The loopback certificate names 127.0.0.1, not the payment hosts.
            QObject::connect(web, &QWebEnginePage::certificateError, [](QWebEngineCertificateError certificate) {
                if (certificate.url().host().endsWith(QLatin1String(".localhost")))
                    certificate.acceptCertificate();
            });
            bool providerPageEnded = false;
            const QMetaObject::Connection ended =
                QObject::connect(web, &QWebEnginePage::loadFinished, [&providerPageEnded, web] {
                    if (web->url().scheme() == QLatin1String("https"))
                        providerPageEnded = true;
                });
            page.showPurchaseSession(formSession(cashier->url("gw.pay.localhost", "/gateway.do?charset=utf-8")));
            if (!QTest::qWaitFor([&] { return reached(page, providerPageEnded); }, TestSupport::kEventWaitMs))
                serviceComplain(
                    shot, QStringLiteral("not reached; the dialog shows %1").arg(paymentStatus(page)));
            QObject::disconnect(ended);
        },
        timings, LiveCashier::settings());
    // A child after the page: the browser is gone before the server stops.
    cashier.release()->setParent(host.get());
    return host;
}

const bool serviceRegistered = [] {
    UiShots::add({QStringLiteral("commerce-service-signed-out"), [] { return servicePage(false); }, pageSize});
    UiShots::add({QStringLiteral("commerce-service"), [] { return servicePage(true); }, pageSize});
    UiShots::add({QStringLiteral("commerce-service-orders"), [] { return ordersPage(); }, pageSize});
    UiShots::add({QStringLiteral("commerce-service-validity-question"), validityQuestion});
    UiShots::add({QStringLiteral("commerce-billing-rules"), [] { return billingRules(true); }});
    UiShots::add({QStringLiteral("commerce-billing-rules-empty"), [] { return billingRules(false); }});
    UiShots::add({QStringLiteral("commerce-payment-creating"), [] { return paymentDialog([](MemberServicePage &) {}); },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-link-qr"),
                  [] { return paymentDialog([](MemberServicePage &page) { page.showPurchaseSession(session()); }); },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-local-test"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          PurchaseSession s = session();
                          s.intent.localTest = true;
                          page.showPurchaseSession(s);
                      });
                  },
                  dialogSize});
    // The service's link is not one the dialog will draw.
    UiShots::add({QStringLiteral("commerce-payment-link-refused"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          PurchaseSession s = session();
                          s.intent.paymentUrl = QUrl(QStringLiteral("http://qr.example.org/bax08312ujk3nfbtxj9g0049"));
                          page.showPurchaseSession(s);
                      });
                  },
                  dialogSize});
    // A form that posts anywhere but HTTPS is never loaded.
    UiShots::add({QStringLiteral("commerce-payment-form-refused"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          page.showPurchaseSession(formSession(QStringLiteral("http://gateway.payment.invalid/gateway.do")));
                      });
                  },
                  dialogSize});
    // The extraction ran out of time: the regenerate button is the way on.
    UiShots::add({QStringLiteral("commerce-payment-extract-failed"), [] {
                      PaymentTimings timings;
                      timings.submitDelayMs = 600000;
                      timings.extractionCapMs = 1;
                      return paymentDialog(
                          [](MemberServicePage &page) {
                              page.showPurchaseSession(formSession());
                              waitForStatus(page, QObject::tr("状态：二维码生成失败"));
                          },
                          timings);
                  },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-extracting"),
                  [] { return paymentDialog([](MemberServicePage &page) { page.showPurchaseSession(formSession()); }); },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-canvas"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          page.showPurchaseSession(formSession());
                          // The provider's canvas picture: a code drawn elsewhere, shown as an image.
                          const PaymentQrResult picture = PaymentQrCode::render(
                              QUrl(QStringLiteral("https://qr.example.org/bax08312ujk3nfbtxj9g0049")), 200);
                          page.showResolvedPaymentQr(picture.image, 0);
                      });
                  },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-image"), [] {
                      // The picture comes from the provider's host, here the loopback one.
                      auto cashier = std::make_unique<LiveCashier>(LiveCashier::Script{cashierPage()});
                      QString error;
                      if (!cashier->start(&error))
                          serviceComplain(QStringLiteral("commerce-payment-image"), error);
                      auto host = paymentDialog([&cashier](MemberServicePage &page) {
                          QObject::connect(page.paymentView()->page(), &QWebEnginePage::certificateError,
                                           [](QWebEngineCertificateError certificate) {
                                               if (certificate.url().host().endsWith(QLatin1String(".localhost")))
                                                   certificate.acceptCertificate();
                                           });
                          page.showPurchaseSession(formSession());
                          page.showResolvedPaymentImage(QUrl(cashier->url("pay.localhost", "/qr/bax08312.png")));
                          waitForView(page);
                      }, {}, LiveCashier::settings());
                      cashier.release()->setParent(host.get());
                      return host;
                  },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-failed"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          page.setPurchaseError(QStringLiteral("订单创建失败：充值套餐已下架，请刷新后重试。"));
                      });
                  },
                  dialogSize});
    UiShots::add({QStringLiteral("commerce-payment-confirming"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          page.showPurchaseSession(session());
                          page.setPaymentConfirming(true);
                      });
                  },
                  dialogSize});
    // Paid: the dialog closes and the page says so.
    UiShots::add({QStringLiteral("commerce-payment-confirmed"), [] {
                      auto page = servicePage(true);
                      const PurchaseSession s = session();
                      page->showPurchaseLoading(ProductKind::PointsRecharge, s.order.amountCents);
                      page->showPurchaseSession(s);
                      CommerceOrder paid = s.order;
                      paid.status = CommerceOrderStatus::Paid;
                      page->setPaymentConfirmed(paid, QStringLiteral("支付成功，点数已到账。"));
                      return std::unique_ptr<QWidget>(std::move(page));
                  },
                  pageSize});
    UiShots::add({QStringLiteral("commerce-payment-confirm-error"), [] {
                      return paymentDialog([](MemberServicePage &page) {
                          page.showPurchaseSession(session());
                          page.setPaymentConfirmationError(QStringLiteral("暂未查询到支付结果，请完成支付后再点击确认。"));
                      });
                  },
                  dialogSize});
    // On a live cashier page (loopback): the states that last only while the
    // provider's page loads. The extraction cap, and the snapshot timer where
    // it would move the state on, are set out of reach until the shot is taken.
    const auto waitingFor = [](const QString &status) {
        return [status](MemberServicePage &page, bool) { return paymentStatus(page) == status; };
    };
    // The form is submitted and the gateway has not answered yet.
    UiShots::add({QStringLiteral("commerce-payment-opening"), [waitingFor] {
                      LiveCashier::Script script;
                      script.holdGateway = true;
                      PaymentTimings timings;
                      timings.firstSnapshotMs = 600000;
                      timings.extractionCapMs = 600000;
                      return livePayment(QStringLiteral("commerce-payment-opening"), script, timings,
                                         waitingFor(QStringLiteral("状态：正在打开支付宝安全付款页")));
                  },
                  dialogSize});
    // The cashier page is in and holds no code yet: the snapshots count up.
    UiShots::add({QStringLiteral("commerce-payment-attempts"), [] {
                      LiveCashier::Script script;
                      script.cashier = cashierPage();
                      PaymentTimings timings;
                      timings.extractionCapMs = 600000;
                      return livePayment(QStringLiteral("commerce-payment-attempts"), script, timings,
                                         [](MemberServicePage &page, bool providerPageEnded) {
                                             static const QRegularExpression counter(QStringLiteral("（\\d+/18）$"));
                                             return providerPageEnded && counter.match(paymentStatus(page)).hasMatch();
                                         });
                  },
                  dialogSize});
    // The cashier page came with an error status: it is read all the same.
    UiShots::add({QStringLiteral("commerce-payment-partial-load"), [waitingFor] {
                      LiveCashier::Script script;
                      script.cashier = cashierPage(500);
                      PaymentTimings timings;
                      timings.firstSnapshotMs = 600000;
                      timings.extractionCapMs = 600000;
                      return livePayment(QStringLiteral("commerce-payment-partial-load"), script, timings,
                                         waitingFor(QStringLiteral("状态：付款页加载不完整，继续提取二维码")));
                  },
                  dialogSize});
    // The gateway redirects to a host outside the payment domains.
    UiShots::add({QStringLiteral("commerce-payment-page-refused"), [] {
                      LiveCashier::Script script;
                      script.cashierHost = "cashier.example.localhost";
                      script.cashier = cashierPage();
                      PaymentTimings timings;
                      timings.extractionCapMs = 600000;
                      return livePayment(QStringLiteral("commerce-payment-page-refused"), script, timings,
                                         [](MemberServicePage &page, bool) {
                                             return paymentLine(page, "commercePaymentHint")
                                                 == QStringLiteral("支付宝付款页地址未通过安全校验，请重新创建订单。");
                                         });
                  },
                  dialogSize});
    return true;
}();

} // namespace
