/*
 * Offers blocking reads, writes and deletes on top of asynchronous qtkeychain jobs. Each operation
 * checks its arguments, asks over D-Bus whether the default collection is locked, and then gives
 * runJob a function that builds the job. runJob queues it on the shared worker thread and waits on
 * a semaphore for the outcome. That outcome becomes a CommerceResult whose error code names the
 * operation that failed.
 */
#include "commerce/services/PlatformSecretStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QSemaphore>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <functional>
#include <memory>

namespace TelvoCommerce {

namespace {

const QString kSecretsBusName = QStringLiteral("org.freedesktop.secrets");
const QString kDefaultCollectionPath = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString kInvalidArgumentMessage = QStringLiteral("安全存储参数无效");
const QString kNotFoundMessage = QStringLiteral("安全存储中没有登录状态");
const QString kLockedMessage = QStringLiteral("系统钥匙串已锁定，请解锁后重试");
const QString kTimeoutMessage = QStringLiteral("系统钥匙串没有及时响应，请稍后重试");

// qtkeychain queues its jobs on an executor that lives in the thread of the
// first job, so every job runs on this one long-lived thread.
class KeychainWorker
{
public:
    KeychainWorker()
    {
        m_thread.setObjectName(QStringLiteral("keychain"));
        // Queued calls run in the thread their context object lives in, so this move is what sends
        // the jobs to the worker thread.
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    ~KeychainWorker()
    {
        // The event loop must have ended before the members are destroyed, because destroying a
        // QThread that is still running aborts the program.
        m_thread.quit();
        m_thread.wait();
    }

    QObject *context() { return &m_context; }

private:
    QThread m_thread;
    QObject m_context;
};

KeychainWorker &worker()
{
    // Created on first use; the language guarantees that threads arriving here together still get
    // one instance.
    static KeychainWorker instance;
    return instance;
}

// Shared between the waiting caller and the job's finished handler. The handler fills the fields
// before it releases the semaphore and the caller reads them only after acquiring it, so no
// further lock is needed.
struct JobOutcome
{
    QSemaphore done;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QByteArray data;
};

// Runs a job made on the worker thread; null when it did not end in time
// (its late answer is then dropped).
std::shared_ptr<JobOutcome> runJob(std::function<QKeychain::Job *()> makeJob, int timeoutMs)
{
    // Ownership is shared because a caller that times out leaves first; the handler still holds
    // the outcome and can write to it.
    auto outcome = std::make_shared<JobOutcome>();
    QMetaObject::invokeMethod(
        worker().context(),
        [outcome, makeJob = std::move(makeJob)]() {
            // The job is built here, not by the caller, so that it belongs to the worker thread
            // and its signals are handled there.
            QKeychain::Job *job = makeJob();
            // The handler deletes the job itself after copying the results, so qtkeychain must not
            // do it as well.
            job->setAutoDelete(false);
            // Without a secure backend the job then fails instead of keeping the secret in plain
            // text.
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job *finished) {
                outcome->error = finished->error();
                outcome->errorString = finished->errorString();
                // For write and delete jobs the cast gives null and data stays empty.
                if (auto *readJob = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                    outcome->data = readJob->binaryData();
                // Deletion is deferred because this code runs inside a signal of the same job.
                finished->deleteLater();
                outcome->done.release();
            });
            job->start();
        },
        Qt::QueuedConnection);
    // Giving up does not cancel the job: a write or delete reported as timed out may still take
    // effect later.
    if (!outcome->done.tryAcquire(1, timeoutMs))
        return nullptr;
    return outcome;
}

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

template <typename T>
CommerceResult<T> storeFailure(const char *code, const QString &message)
{
    return CommerceResult<T>::failure(QString::fromLatin1(code), message, false, false);
}

QString keychainMessage(const JobOutcome &outcome)
{
    // When the backend gives no text, the numeric error code is shown so the message is never
    // blank.
    if (!outcome.errorString.trimmed().isEmpty())
        return outcome.errorString;
    return QStringLiteral("系统钥匙串操作失败（%1）").arg(static_cast<int>(outcome.error));
}

// The Locked property of the default collection; false when it cannot be
// read (no provider, no default collection: then there is nothing to read).
bool defaultCollectionLocked()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kSecretsBusName, kDefaultCollectionPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    // This wait of up to 5 seconds comes before the job's own timeout starts. With the default of
    // 10 seconds, an operation can therefore hold its caller for about 15.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Properties.Get wraps its value in a D-Bus variant, which has to be unpacked before the
    // boolean can be read.
    return qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

} // namespace

// Zero or a negative number selects the default; a negative timeout would otherwise make the
// semaphore wait without limit.
PlatformSecretStore::PlatformSecretStore(int timeoutMs) : m_timeoutMs(timeoutMs > 0 ? timeoutMs : defaultTimeoutMs) {}

CommerceResult<QByteArray> PlatformSecretStore::read(const QString &service, const QString &account)
{
    if (isBlank(service) || isBlank(account))
        return storeFailure<QByteArray>("SECRET_INVALID_ARGUMENT", kInvalidArgumentMessage);
    if (defaultCollectionLocked())
        return storeFailure<QByteArray>("SECRET_READ_FAILED", kLockedMessage);

    // The strings are captured by value because the function runs on another thread, possibly
    // after this call has timed out and returned.
    const std::shared_ptr<JobOutcome> outcome = runJob(
        [service, account]() {
            auto *job = new QKeychain::ReadPasswordJob(service);
            job->setKey(account);
            return job;
        },
        m_timeoutMs);
    if (!outcome)
        return storeFailure<QByteArray>("SECRET_READ_FAILED", kTimeoutMessage);
    // A missing item has its own code, so callers can tell "nothing stored" from a keychain that
    // failed.
    if (outcome->error == QKeychain::EntryNotFound)
        return storeFailure<QByteArray>("SECRET_NOT_FOUND", kNotFoundMessage);
    if (outcome->error != QKeychain::NoError)
        return storeFailure<QByteArray>("SECRET_READ_FAILED", keychainMessage(*outcome));
    // Handed over, not copied: the caller's wipe reaches the only buffer.
    return CommerceResult<QByteArray>::success(std::exchange(outcome->data, QByteArray()));
}

CommerceResult<bool> PlatformSecretStore::write(const QString &service, const QString &account, const QByteArray &data)
{
    // Empty data is refused too, so a write cannot be used to clear an item; remove does that.
    if (isBlank(service) || isBlank(account) || data.isEmpty())
        return storeFailure<bool>("SECRET_INVALID_ARGUMENT", kInvalidArgumentMessage);
    if (defaultCollectionLocked())
        return storeFailure<bool>("SECRET_WRITE_FAILED", kLockedMessage);

    const std::shared_ptr<JobOutcome> outcome = runJob(
        [service, account, data]() {
            auto *job = new QKeychain::WritePasswordJob(service);
            job->setKey(account);
            job->setBinaryData(data);
            return job;
        },
        m_timeoutMs);
    if (!outcome)
        return storeFailure<bool>("SECRET_WRITE_FAILED", kTimeoutMessage);
    if (outcome->error != QKeychain::NoError)
        return storeFailure<bool>("SECRET_WRITE_FAILED", keychainMessage(*outcome));
    return CommerceResult<bool>::success(true);
}

CommerceResult<bool> PlatformSecretStore::remove(const QString &service, const QString &account)
{
    if (isBlank(service) || isBlank(account))
        return storeFailure<bool>("SECRET_INVALID_ARGUMENT", kInvalidArgumentMessage);
    if (defaultCollectionLocked())
        return storeFailure<bool>("SECRET_REMOVE_FAILED", kLockedMessage);

    const std::shared_ptr<JobOutcome> outcome = runJob(
        [service, account]() {
            auto *job = new QKeychain::DeletePasswordJob(service);
            job->setKey(account);
            return job;
        },
        m_timeoutMs);
    if (!outcome)
        return storeFailure<bool>("SECRET_REMOVE_FAILED", kTimeoutMessage);
    // An item that is already gone counts as removed, so a delete can be repeated without an
    // error.
    if (outcome->error != QKeychain::NoError && outcome->error != QKeychain::EntryNotFound)
        return storeFailure<bool>("SECRET_REMOVE_FAILED", keychainMessage(*outcome));
    return CommerceResult<bool>::success(true);
}

bool PlatformSecretStore::isAvailable() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusConnectionInterface *busInterface = bus.interface();
    if (!busInterface)
        return false;
    if (busInterface->isServiceRegistered(kSecretsBusName).value())
        return true;
    // A provider that is not running yet still counts if the bus can start it on demand.
    const QDBusReply<QStringList> activatable = busInterface->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kSecretsBusName);
}

} // namespace TelvoCommerce
