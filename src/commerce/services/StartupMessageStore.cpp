/*
 * Keeps, per account, a JSON message history and two maps from message fingerprint to the time of
 * marking, one for read and one for seen. Fetched messages enter through mergeAndLoad, which
 * rewrites the history; unreadCount and nextEligible then judge a list passed by the caller
 * against the stored marks. nextEligible only picks a message and records nothing, so the caller
 * has to follow a pop-up with markSeen and keep shownThisRun itself. All keys hang under
 * accountPrefix, and an empty prefix ends each operation before the settings are opened.
 */
#include "commerce/services/StartupMessageStore.h"

#include "commerce/services/LocalAccountSettings.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <algorithm>
#include <climits>
#include <cmath>

#ifndef ZVK_APPROVED_ACTION_DOMAINS
// Used when the build defines no list of its own. Entries are separated by commas; case and blanks
// around an entry do not matter.
#define ZVK_APPROVED_ACTION_DOMAINS "example.com,example.org"
#endif

namespace TelvoCommerce {

namespace {

constexpr qsizetype HistoryCap = 100;
constexpr qsizetype MarkCap = 300;
constexpr qint64 DailyIntervalMs = 86400000;

// These words are stored in the history and also hashed by fingerprint, so changing one would
// detach the existing read and seen marks from their messages.
QString frequencyName(StartupMessageFrequency frequency)
{
    switch (frequency) {
    case StartupMessageFrequency::Daily:
        return QStringLiteral("daily");
    case StartupMessageFrequency::Always:
        return QStringLiteral("always");
    case StartupMessageFrequency::Once:
        break;
    }
    return QStringLiteral("once");
}

// Case and outer blanks are ignored. Unknown or missing text becomes Once, the frequency that
// repeats least.
StartupMessageFrequency frequencyFromName(const QString &name)
{
    const QString lowered = name.trimmed().toLower();
    if (lowered == QLatin1String("always"))
        return StartupMessageFrequency::Always;
    if (lowered == QLatin1String("daily"))
        return StartupMessageFrequency::Daily;
    return StartupMessageFrequency::Once;
}

QString timeText(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Tries the form timeText writes, then ISO text without milliseconds. Empty or unreadable text
// gives an invalid time, which insideWindow takes as no limit on that side.
QDateTime timeFromText(const QString &text)
{
    if (text.isEmpty())
        return {};
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toUTC() : QDateTime();
}

QJsonObject toJson(const AppStartupMessage &message)
{
    return QJsonObject{
        {QStringLiteral("id"), message.id},
        {QStringLiteral("title"), message.title},
        {QStringLiteral("message"), message.message},
        {QStringLiteral("buttonText"), message.buttonText},
        {QStringLiteral("buttonUrl"), message.buttonUrl.toString()},
        {QStringLiteral("startsAt"), timeText(message.startsAt)},
        {QStringLiteral("expiresAt"), timeText(message.expiresAt)},
        {QStringLiteral("receivedAt"), timeText(message.receivedAt)},
        {QStringLiteral("frequency"), frequencyName(message.frequency)},
        {QStringLiteral("priority"), message.priority},
    };
}

AppStartupMessage fromJson(const QJsonObject &object)
{
    AppStartupMessage message;
    message.id = object.value(QLatin1String("id")).toString();
    message.title = object.value(QLatin1String("title")).toString();
    message.message = object.value(QLatin1String("message")).toString();
    message.buttonText = object.value(QLatin1String("buttonText")).toString();
    message.buttonUrl = QUrl(object.value(QLatin1String("buttonUrl")).toString(), QUrl::TolerantMode);
    message.startsAt = timeFromText(object.value(QLatin1String("startsAt")).toString());
    message.expiresAt = timeFromText(object.value(QLatin1String("expiresAt")).toString());
    message.receivedAt = timeFromText(object.value(QLatin1String("receivedAt")).toString());
    message.frequency = frequencyFromName(object.value(QLatin1String("frequency")).toString());
    const QJsonValue priority = object.value(QLatin1String("priority"));
    if (priority.isDouble()) {
        const double value = priority.toDouble();
        // JSON numbers are doubles, so the value must be whole and fit an int before the cast: 7.0
        // is taken, while 2.5 or 3000000000 leaves the default priority in place.
        if (value == std::trunc(value) && value >= INT_MIN && value <= INT_MAX)
            message.priority = int(value);
    }
    return message;
}

// Both ends are inclusive, and an invalid start or end leaves that side open.
bool insideWindow(const AppStartupMessage &message, const QDateTime &now)
{
    return (!message.startsAt.isValid() || message.startsAt <= now)
        && (!message.expiresAt.isValid() || message.expiresAt >= now);
}

// Decides which stored message a fetched one replaces. With an id, edited text still replaces the
// old entry; without one, only a message with the same fingerprint does. The "id:" prefix keeps an
// id from ever equalling a bare hex fingerprint.
QString identityKey(const AppStartupMessage &message)
{
    const QString id = message.id.trimmed();
    return id.isEmpty() ? StartupMessageStore::fingerprint(message) : QStringLiteral("id:") + id;
}

// A missing, damaged or non-object value reads as an empty map, that is, as no marks at all.
QJsonObject readMap(const QSettings &settings, const QString &key)
{
    const QJsonDocument document = QJsonDocument::fromJson(settings.value(key).toByteArray());
    return document.isObject() ? document.object() : QJsonObject();
}

// A mark that is not a number counts as time 0: capped sorts it behind the positive times, and
// nextEligible treats it as having no known time.
qint64 markTime(const QJsonValue &value)
{
    return value.isDouble() ? qint64(value.toDouble()) : 0;
}

// Newest marks win; beyond the cap the values are stored as whole milliseconds.
QJsonObject capped(const QJsonObject &map)
{
    if (map.size() <= MarkCap)
        return map;
    QList<QPair<qint64, QString>> entries;
    entries.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it)
        entries.append({markTime(it.value()), it.key()});
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    QJsonObject kept;
    // The early return guarantees more than MarkCap entries here, so the index stays in range.
    // With 301 marks, the one with the oldest time is dropped.
    for (qsizetype i = 0; i < MarkCap; ++i)
        kept.insert(entries.at(i).second, entries.at(i).first);
    return kept;
}

void writeMap(QSettings &settings, const QString &key, const QJsonObject &map)
{
    settings.setValue(key, QJsonDocument(map).toJson(QJsonDocument::Compact));
}

void markIn(QSettings &settings, const QString &key, const QList<AppStartupMessage> &messages, qint64 nowMs)
{
    QJsonObject map = readMap(settings, key);
    // Marking a message again overwrites its time, which restarts the wait of a daily message.
    for (const AppStartupMessage &message : messages)
        map.insert(StartupMessageStore::fingerprint(message), nowMs);
    writeMap(settings, key, capped(map));
}

} // namespace

StartupMessageStore::StartupMessageStore(QString settingsPath)
    : m_settingsPath(std::move(settingsPath))
{
}

QString StartupMessageStore::accountKey(const QString &account)
{
    return hashedAccountKey(account);
}

QString StartupMessageStore::accountPrefix(const QString &account) const
{
    const QString key = accountKey(account);
    return key.isEmpty() ? QString() : QStringLiteral("messageCenter/v2/accounts/") + key;
}

// Identifies the content the user saw, so an edited title, text, button or frequency makes the
// message unread and unseen again even under the same id. The times and the priority are left out:
// moving the window or the rank keeps the marks.
QString StartupMessageStore::fingerprint(const AppStartupMessage &message)
{
    // The separator character keeps field borders in the hash; without it "ab" + "c" and "a" +
    // "bc" would give the same text.
    const QString joined = QStringList{message.id.trimmed(),
                                       message.title.trimmed(),
                                       message.message.trimmed(),
                                       message.buttonText.trimmed(),
                                       message.buttonUrl.toString(),
                                       frequencyName(message.frequency)}
                               .join(QChar(0x1F));
    return QString::fromLatin1(QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool StartupMessageStore::isApprovedActionUrl(const QUrl &url)
{
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    if (host.isEmpty())
        return false;
    static const QStringList domains =
        QString::fromUtf8(ZVK_APPROVED_ACTION_DOMAINS).toLower().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &raw : domains) {
        const QString domain = raw.trimmed();
        if (!domain.isEmpty() && (host == domain || host.endsWith(QLatin1Char('.') + domain)))
            return true;
    }
    return false;
}

QList<AppStartupMessage> StartupMessageStore::loadHistory(const QString &account, const QDateTime &now) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return {};
    const auto settings = openLocalSettings(m_settingsPath);
    const QJsonDocument document =
        QJsonDocument::fromJson(settings->value(prefix + QStringLiteral("/history")).toByteArray());
    QList<AppStartupMessage> history;
    const QJsonArray array = document.array(); // empty when not an array
    for (const QJsonValue &value : array) {
        const AppStartupMessage message = fromJson(value.toObject());
        // An array element that is not an object turns into a blank message and is dropped here,
        // as are messages outside their window.
        if ((message.id.isEmpty() && message.title.isEmpty() && message.message.isEmpty())
            || !insideWindow(message, now))
            continue;
        history.append(message);
    }
    return history;
}

QList<AppStartupMessage> StartupMessageStore::mergeAndLoad(const QString &account,
                                                           const QList<AppStartupMessage> &fetched,
                                                           const QDateTime &now) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return {};
    // Expired entries are already filtered out by this load, so the write below removes them from
    // the settings for good.
    QList<AppStartupMessage> history = loadHistory(account, now);
    for (AppStartupMessage message : fetched) {
        if (!insideWindow(message, now))
            continue;
        // The whole batch gets the same time, and a message fetched again counts as newly received
        // and moves up.
        message.receivedAt = now;
        const QString identity = identityKey(message);
        // Also removes an earlier message of the same batch with the same identity, so the last
        // one wins.
        history.removeIf([&identity](const AppStartupMessage &stored) { return identityKey(stored) == identity; });
        history.prepend(message);
    }
    std::stable_sort(history.begin(), history.end(), [](const AppStartupMessage &a, const AppStartupMessage &b) {
        if (a.receivedAt != b.receivedAt)
            return a.receivedAt > b.receivedAt;
        // Decides within one batch, where the times are equal. On equal priority the stable sort
        // keeps the prepend order, so the later fetched message comes first.
        return a.priority > b.priority;
    });
    // Cuts after sorting, so the entries received longest ago go: 98 stored and 5 new ones make
    // 103, and the last 3 are lost.
    if (history.size() > HistoryCap)
        history.resize(HistoryCap);
    QJsonArray array;
    for (const AppStartupMessage &message : std::as_const(history))
        array.append(toJson(message));
    const auto settings = openLocalSettings(m_settingsPath);
    settings->setValue(prefix + QStringLiteral("/history"), QJsonDocument(array).toJson(QJsonDocument::Compact));
    return history;
}

void StartupMessageStore::clearHistory(const QString &account) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return;
    const auto settings = openLocalSettings(m_settingsPath);
    settings->remove(prefix + QStringLiteral("/history"));
    // Without the read marks, a message that is fetched again counts as unread.
    settings->remove(prefix + QStringLiteral("/read"));
}

int StartupMessageStore::unreadCount(const QString &account, const QList<AppStartupMessage> &messages) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return 0;
    const auto settings = openLocalSettings(m_settingsPath);
    const QJsonObject read = readMap(*settings, prefix + QStringLiteral("/read"));
    return int(std::count_if(messages.begin(), messages.end(),
                             [&read](const AppStartupMessage &message) { return !read.contains(fingerprint(message)); }));
}

void StartupMessageStore::markAllRead(const QString &account, const QList<AppStartupMessage> &messages,
                                      const QDateTime &now) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return;
    const auto settings = openLocalSettings(m_settingsPath);
    markIn(*settings, prefix + QStringLiteral("/read"), messages, now.toMSecsSinceEpoch());
}

std::optional<AppStartupMessage> StartupMessageStore::nextEligible(const QString &account,
                                                                   const QList<AppStartupMessage> &messages,
                                                                   const QSet<QString> &shownThisRun,
                                                                   const QDateTime &now) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return std::nullopt;
    const auto settings = openLocalSettings(m_settingsPath);
    const QJsonObject seen = readMap(*settings, prefix + QStringLiteral("/seen"));
    // Sorts a copy by priority first and time second, the reverse of the history order, so an
    // important older message pops up before a newer minor one.
    QList<AppStartupMessage> ranked = messages;
    std::stable_sort(ranked.begin(), ranked.end(), [](const AppStartupMessage &a, const AppStartupMessage &b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        return a.receivedAt > b.receivedAt;
    });
    const qint64 nowMs = now.toMSecsSinceEpoch();
    for (const AppStartupMessage &message : std::as_const(ranked)) {
        if (!insideWindow(message, now))
            continue;
        const QString print = fingerprint(message);
        // Checked before the frequency, so even an Always message is returned only once per run,
        // provided the caller adds its fingerprint to the set.
        if (shownThisRun.contains(print))
            continue;
        if (!seen.contains(print) || message.frequency == StartupMessageFrequency::Always)
            return message;
        if (message.frequency == StartupMessageFrequency::Daily) {
            const qint64 seenMs = markTime(seen.value(print));
            // A full 24 hours must have passed since the last showing, not just a change of date:
            // seen at 20:00, it is due again at 20:00 the next day. A mark without a usable time
            // does not hold the message back.
            if (seenMs < 1 || nowMs - seenMs >= DailyIntervalMs)
                return message;
        }
    }
    return std::nullopt;
}

void StartupMessageStore::markSeen(const QString &account, const AppStartupMessage &message,
                                   const QDateTime &now) const
{
    const QString prefix = accountPrefix(account);
    if (prefix.isEmpty())
        return;
    const auto settings = openLocalSettings(m_settingsPath);
    // The seen mark drives nextEligible, the read mark unreadCount; writing both keeps a message
    // already shown as a pop-up out of the unread number.
    markIn(*settings, prefix + QStringLiteral("/seen"), {message}, now.toMSecsSinceEpoch());
    markIn(*settings, prefix + QStringLiteral("/read"), {message}, now.toMSecsSinceEpoch());
}

} // namespace TelvoCommerce
