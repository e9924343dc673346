#include "E2eHarness.h"

#include "product/AppIdentity.h"
#include "app/startup/StartupTrace.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace E2e {

void useApplicationNames()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::applicationVersion));
}

QString prepareEnvironment()
{
    const QString root = UiTest::isolateEnvironment();
    const QString rules = TestSupport::sourceDir() + QStringLiteral("/resources/rules/");
    qputenv("ZVK_PROTECTION_RULES", QFile::encodeName(rules + QStringLiteral("cad-protection.json")));
    qputenv("ZVK_CAD_DICTIONARY", QFile::encodeName(rules + QStringLiteral("cad-dictionary.json")));
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    qunsetenv("ZVK_ODA_FILE_CONVERTER");
    const QString cache = root + QStringLiteral("/tmp/oda-cache");
    QDir().mkpath(cache);
    qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", QFile::encodeName(cache));
    return root;
}

bool Standins::start(QString *error)
{
    chat.setHandler(&ChatCompletionsServer::pseudoTranslation);
    if (!chat.start(error))
        return false;
    CommerceStandin::Options options;
    options.leaseUrl = chat.url();
    options.leaseKey = QByteArrayLiteral("e2e-chat-key");
    commerce = std::make_unique<CommerceStandin>(options);
    return commerce->start(error);
}

QStringList Standins::commercePaths() const
{
    const QByteArray prefix = commerce->baseUrl().path().toUtf8();
    QStringList paths;
    for (const LoopbackHttpsServer::Request &request : commerce->server().requests()) {
        // Drops the base URL's path, then the query: with a base path of "/api",
        // "/api/usage?page=2" becomes "/usage". A path without '?' is kept whole.
        QByteArray path = request.path.mid(prefix.size());
        path = path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
        paths << QString::fromUtf8(request.method + ' ' + path);
    }
    return paths;
}

ApplicationRunConfig configFor(const Standins &standins, const QString &keychainId)
{
    ApplicationRunConfig config;
    // Only the program's path is passed on, so options given to the test binary do not reach the
    // run.
    config.arguments = {QCoreApplication::applicationFilePath()};
    config.commerceBaseUrl = standins.commerce->baseUrl().toString();
    config.appKey = standins.commerce->appKey();
    config.keychainIdentifier = keychainId;
    config.settings.paymentMainHost = CommerceStandin::paymentHost();
    return config;
}

TraceReader::TraceReader()
{
    mark();
}

void TraceReader::mark()
{
    // A trace file that does not exist yet has size 0, so events() then reads it from its
    // beginning.
    m_offset = QFileInfo(startupTracePath()).size();
}

QStringList TraceReader::events() const
{
    QFile file(startupTracePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    file.seek(m_offset);
    QStringList events;
    // The cut is 26 characters: two brackets, 23 for the time stamp and one space.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // "[yyyy-MM-dd HH:mm:ss.zzz] event"
        events << line.mid(26);
    }
    return events;
}

Driver::Driver(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setInterval(20);
    connect(m_timer, &QTimer::timeout, this, &Driver::poll);
}

void Driver::step(const QString &name, std::function<bool()> ready, std::function<void()> action, int timeoutMs)
{
    m_steps.append(Step{name, std::move(ready), std::move(action), timeoutMs});
}

void Driver::start()
{
    m_stepStartedMs = QDateTime::currentMSecsSinceEpoch();
    m_timer->start();
}

void Driver::poll()
{
    if (done()) {
        m_timer->stop();
        return;
    }
    const Step &step = m_steps.at(m_next);
    if (step.ready()) {
        // The index and the clock move on before the action runs, so done() already counts this
        // step during its action, and time spent there counts towards the next step's limit.
        ++m_next;
        m_stepStartedMs = QDateTime::currentMSecsSinceEpoch();
        if (step.action)
            step.action();
        return;
    }
    // The condition was tested first, so a step that becomes ready late still passes if this tick
    // sees it. After a failure the index stays put: done() remains false and the later steps do
    // not run.
    if (QDateTime::currentMSecsSinceEpoch() - m_stepStartedMs > step.timeoutMs) {
        m_failures << QStringLiteral("step '%1' did not come within %2 ms").arg(step.name).arg(step.timeoutMs);
        m_timer->stop();
        QCoreApplication::exit(99);
    }
}

void signInAsDemo(QWidget *dialog)
{
    // On a mismatch QCOMPARE records the failure and returns from this helper only; the dialog
    // stays unanswered and the caller carries on.
    QCOMPARE(dialog->objectName(), QStringLiteral("commerceAuthDialog"));
    dialog->findChild<QLineEdit *>(QStringLiteral("commerceAuthUsername"))->setText(QStringLiteral("demo"));
    dialog->findChild<QLineEdit *>(QStringLiteral("commerceAuthPassword"))->setText(QStringLiteral("kite-harbor77"));
    dialog->findChild<QCheckBox *>(QStringLiteral("commercePolicyAgree"))->setChecked(true);
    dialog->findChild<QPushButton *>(QStringLiteral("commerceAuthSubmit"))->click();
}

QWidget *visibleTopLevel(const QString &objectName)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->objectName() == objectName)
            return widget;
    }
    return nullptr;
}

} // namespace E2e
