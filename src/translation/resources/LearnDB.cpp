/*
 * Keeps users' translation corrections in a SQLite table and derives rule suggestions from
 * repeated ones. Methods that query the table first call ensureSchema(), which gives the current
 * thread its own named connection and creates the table, then lock the mutex and work through
 * connection(). The mutex guards the queries and the last error text, while a thread-local map
 * records which instance owns each connection. Table, select list, row reader and JSON members
 * share one field order, which must change everywhere together. importData() stores through
 * recordCorrection(), so imported records follow the same rules as new ones.
 */
#include "translation/resources/LearnDB.h"
#include "translation/resources/TranslationCacheFiles.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace {

// recordCorrection() inserts without naming columns, so its bound values depend on this order. IF
// NOT EXISTS leaves an existing table alone, so editing this text does not change databases
// already on disk.
const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS corrections (id TEXT PRIMARY KEY, task_id TEXT, user_id TEXT, file_path TEXT, "
    "entity_handle TEXT, original_text TEXT, ai_translation TEXT, corrected_text TEXT, category TEXT, reason "
    "TEXT, timestamp INTEGER, high_priority INTEGER DEFAULT 0)";

// recordFromRow() reads these columns by position; a reordered list would fill the wrong fields.
const char kSelectColumns[] =
    "SELECT id, task_id, user_id, file_path, entity_handle, original_text, ai_translation, corrected_text, "
    "category, reason, timestamp, high_priority FROM corrections";

// Gives every LearnDB its own number, which, unlike an object address, does not come back after
// the object is gone.
std::atomic<quint64> g_nextInstance{1};

// The connections this thread opened, by name, with the LearnDB instance that
// owns each. A thread id (and an object's address) can come back after its
// thread (or object) is gone, so a connection is dropped when its thread ends
// and never handed to another instance that happens to get the same name.
struct ThreadConnections
{
    QHash<QString, quint64> owners;

    ~ThreadConnections()
    {
        for (auto it = owners.cbegin(); it != owners.cend(); ++it)
            QSqlDatabase::removeDatabase(it.key());
    }
};

// Being thread-local, the map is destroyed on the thread that opened the connections, and Qt
// allows a connection to be used only on the thread that created it.
thread_local ThreadConnections t_connections;

// Expects a query built on kSelectColumns and standing on a valid row. NULL columns turn into
// empty strings, zero or false.
CorrectionRecord recordFromRow(const QSqlQuery &query)
{
    CorrectionRecord record;
    record.id = query.value(0).toString();
    record.taskId = query.value(1).toString();
    record.userId = query.value(2).toString();
    record.filePath = query.value(3).toString();
    record.entityHandle = query.value(4).toString();
    record.originalText = query.value(5).toString();
    record.aiTranslation = query.value(6).toString();
    record.userCorrectedText = query.value(7).toString();
    record.category = query.value(8).toString();
    record.reason = query.value(9).toString();
    record.timestamp = query.value(10).toLongLong();
    record.highPriority = query.value(11).toLongLong() != 0;
    return record;
}

// Text members of the export format, in column order.
const char *const kTextMembers[] = {"id",           "taskId",        "userId",
                                    "filePath",     "entityHandle",  "originalText",
                                    "aiTranslation", "userCorrectedText", "category",
                                    "reason"};

// Maps a position to the matching field, in the order of kTextMembers and the first table columns.
// The pointer leads into the given record and lasts no longer than it. The index is not checked
// and must lie between 0 and kTextMemberCount - 1.
QString *textField(CorrectionRecord &record, int index)
{
    QString *fields[] = {&record.id,           &record.taskId,        &record.userId,
                         &record.filePath,     &record.entityHandle,  &record.originalText,
                         &record.aiTranslation, &record.userCorrectedText, &record.category,
                         &record.reason};
    return fields[index];
}

// Comes to 10, so the text fields take bind positions 0 to 9, and the timestamp and priority flag
// follow at 10 and 11.
constexpr int kTextMemberCount = int(sizeof(kTextMembers) / sizeof(kTextMembers[0]));

} // namespace

// The instance number is set before the body runs, as ensureSchema() records it as the
// connection's owner. A failure to open shows up in lastError().
LearnDB::LearnDB(const QString &databasePath) : m_instance(g_nextInstance.fetch_add(1))
{
    m_databasePath = TranslationCacheFiles::databasePath(databasePath, QStringLiteral("learning.sqlite"));
    ensureSchema();
}

LearnDB::~LearnDB()
{
    // Connections of other threads go when those threads end.
    const QString name = connectionName();
    auto it = t_connections.owners.find(name);
    // The owner check keeps this object from removing a connection registered under the same name
    // for another instance.
    if (it != t_connections.owners.end() && it.value() == m_instance) {
        t_connections.owners.erase(it);
        QSqlDatabase::removeDatabase(name);
    }
}

// Combines the object's address and the calling thread's id in hexadecimal, so each thread gets
// its own name. Address 0x7f10 on thread 0x2a gives "zvk-learn-7f10-2a".
QString LearnDB::connectionName() const
{
    return QStringLiteral("zvk-learn-%1-%2")
        .arg(quintptr(this), 0, 16)
        .arg(quintptr(QThread::currentThreadId()), 0, 16);
}

// The false argument stops Qt from opening the connection here. Opening is the work of
// ensureSchema(), which must have run on this same thread first.
QSqlDatabase LearnDB::connection() const
{
    return QSqlDatabase::database(connectionName(), false);
}

void LearnDB::setError(const QString &text)
{
    // Callers hold the mutex.
    m_lastError = text;
}

QString LearnDB::lastError() const
{
    QMutexLocker lock(&m_mutex);
    return m_lastError;
}

// Locks the mutex itself, so the query methods call it before taking their own lock.
bool LearnDB::ensureSchema()
{
    QMutexLocker lock(&m_mutex);
    const QString name = connectionName();
    QSqlDatabase db;
    auto owner = t_connections.owners.constFind(name);
    // The name alone proves nothing, because addresses and thread ids recur. The connection is
    // reused only if this instance owns it and Qt still knows it.
    if (owner != t_connections.owners.cend() && owner.value() == m_instance && QSqlDatabase::contains(name)) {
        db = QSqlDatabase::database(name, false);
    } else {
        // A connection of this name left by a dead thread or a destroyed
        // object is useless here: replace it.
        if (QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        t_connections.owners.insert(name, m_instance);
    }
    // After a failed open the connection stays registered, so the next call finds it closed and
    // tries again.
    if (!db.isOpen()) {
        db.setDatabaseName(m_databasePath);
        if (!db.open()) {
            setError(db.lastError().text());
            return false;
        }
    }
    QSqlQuery query(db);
    if (!query.exec(QString::fromLatin1(kCreateTable))) {
        setError(query.lastError().text());
        return false;
    }
    return true;
}

bool LearnDB::recordCorrection(const CorrectionRecord &record)
{
    ensureSchema();
    QMutexLocker lock(&m_mutex);
    CorrectionRecord copy = record;
    // The generated ID goes into the local copy only; the caller's record is not changed.
    if (copy.id.isEmpty())
        copy.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Covers imported records without a timestamp too: they arrive with 0 and get the time of the
    // import, in milliseconds.
    if (copy.timestamp <= 0)
        copy.timestamp = QDateTime::currentMSecsSinceEpoch();

    QSqlQuery query(connection());
    // A record whose ID already exists replaces the whole row. Importing the same file twice
    // therefore adds no duplicates for records with an ID, while those without one get a new ID
    // each time.
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO corrections VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < kTextMemberCount; ++i)
        query.bindValue(i, *textField(copy, i));
    query.bindValue(10, copy.timestamp);
    query.bindValue(11, copy.highPriority ? 1 : 0);
    if (!query.exec()) {
        setError(query.lastError().text());
        return false;
    }
    return true;
}

QList<CorrectionRuleSuggestion> LearnDB::analyzePatterns(const QString &userId, int minOccurrences)
{
    ensureSchema();
    QMutexLocker lock(&m_mutex);
    QList<CorrectionRuleSuggestion> suggestions;
    QSqlQuery query(connection());
    // Groups by the exact pair of texts, so one original corrected in two ways can yield two
    // suggestions. Rows with an empty correction are left out, and the most frequent pair comes
    // first.
    query.prepare(QStringLiteral(
        "SELECT original_text, corrected_text, COUNT(*) AS occurrences FROM corrections WHERE user_id = ? AND "
        "corrected_text <> '' GROUP BY original_text, corrected_text HAVING COUNT(*) >= ? ORDER BY occurrences "
        "DESC"));
    query.bindValue(0, userId);
    // Zero or a negative minimum acts as 1.
    query.bindValue(1, std::max(minOccurrences, 1));
    if (!query.exec()) {
        setError(query.lastError().text());
        return suggestions;
    }
    while (query.next()) {
        const QString original = query.value(0).toString();
        const QString corrected = query.value(1).toString();
        const int occurrences = query.value(2).toInt();

        CorrectionRuleSuggestion suggestion;
        CorrectionRule &rule = suggestion.rule;
        rule.name = QStringLiteral("Learned: %1").arg(original);
        rule.userId = userId;
        rule.priority = 100;
        rule.enabled = true;
        rule.conditionType = QStringLiteral("TEXT_EXACT");
        rule.conditionValue = original;
        rule.actionType = QStringLiteral("REPLACE_TEXT");
        rule.actionValue = corrected;
        rule.createTime = 0;
        rule.updateTime = 0;
        suggestion.occurrences = occurrences;
        // Grows by 0.1 for each occurrence from a base of 0.5 and stops at 0.99: one gives 0.6,
        // three give 0.8, and five would reach 1.0 and are capped.
        suggestion.confidence = 0.1 * occurrences + 0.5;
        if (suggestion.confidence > 0.99)
            suggestion.confidence = 0.99;
        suggestion.reason = QStringLiteral("The same correction was made %1 times.").arg(occurrences);
        suggestions.append(suggestion);
    }
    return suggestions;
}

QList<CorrectionRecord> LearnDB::getCorrections(const QString &userId, const QString &category)
{
    ensureSchema();
    QMutexLocker lock(&m_mutex);
    QList<CorrectionRecord> records;
    QString statement = QString::fromLatin1(kSelectColumns) + QStringLiteral(" WHERE user_id = ?");
    // An empty category means all categories. The condition and its bound value below depend on
    // the same test, so placeholders and values stay matched.
    if (!category.isEmpty())
        statement += QStringLiteral(" AND category = ?");
    statement += QStringLiteral(" ORDER BY timestamp DESC");
    QSqlQuery query(connection());
    query.prepare(statement);
    query.bindValue(0, userId);
    if (!category.isEmpty())
        query.bindValue(1, category);
    if (!query.exec()) {
        setError(query.lastError().text());
        return records;
    }
    while (query.next())
        records.append(recordFromRow(query));
    return records;
}

CorrectionUserStats LearnDB::getUserStats(const QString &userId)
{
    ensureSchema();
    QMutexLocker lock(&m_mutex);
    CorrectionUserStats stats;
    stats.userId = userId;
    const QSqlDatabase db = connection();
    QSqlQuery totals(db);
    totals.prepare(QStringLiteral(
        "SELECT COUNT(*), COUNT(DISTINCT original_text), MAX(timestamp) FROM corrections WHERE user_id = ?"));
    totals.bindValue(0, userId);
    // An aggregate query without GROUP BY yields one row even for a user with no corrections: the
    // counts are 0, and the NULL maximum reads as 0.
    if (totals.exec() && totals.next()) {
        stats.totalCorrections = totals.value(0).toInt();
        stats.distinctOriginals = totals.value(1).toInt();
        stats.lastTimestamp = totals.value(2).toLongLong();
    }
    QSqlQuery categories(db);
    // Gives at most five categories, the most used first; the order among equal counts is not
    // fixed.
    categories.prepare(QStringLiteral("SELECT category FROM corrections WHERE user_id = ? AND category <> '' "
                                      "GROUP BY category ORDER BY COUNT(*) DESC LIMIT 5"));
    categories.bindValue(0, userId);
    if (categories.exec()) {
        while (categories.next())
            stats.topCategories.append(categories.value(0).toString());
    }
    return stats;
}

bool LearnDB::deleteCorrection(const QString &id)
{
    ensureSchema();
    QMutexLocker lock(&m_mutex);
    QSqlQuery query(connection());
    query.prepare(QStringLiteral("DELETE FROM corrections WHERE id = ?"));
    query.bindValue(0, id);
    if (!query.exec()) {
        setError(query.lastError().text());
        return false;
    }
    // An unknown ID also returns false, but without setting an error text.
    return query.numRowsAffected() > 0;
}

// Writes the corrections of all users, oldest first. It returns nothing, so a failure is visible
// only through lastError().
void LearnDB::exportData(const QString &filePath)
{
    ensureSchema();
    QMutexLocker lock(&m_mutex);
    QSqlQuery query(connection());
    if (!query.exec(QString::fromLatin1(kSelectColumns) + QStringLiteral(" ORDER BY timestamp"))) {
        setError(query.lastError().text());
        return;
    }
    QJsonArray corrections;
    while (query.next()) {
        CorrectionRecord record = recordFromRow(query);
        QJsonObject object;
        for (int i = 0; i < kTextMemberCount; ++i)
            object.insert(QLatin1String(kTextMembers[i]), *textField(record, i));
        object.insert(QLatin1String("timestamp"), record.timestamp);
        object.insert(QLatin1String("highPriority"), record.highPriority);
        corrections.append(object);
    }
    QJsonObject root;
    root.insert(QLatin1String("version"), 1);
    root.insert(QLatin1String("corrections"), corrections);

    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed export
    // leaves an existing file intact. Earlier write errors also make commit() fail.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(file.errorString());
        return;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit())
        setError(file.errorString());
}

void LearnDB::importData(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        // The lock is taken only around the error text, since recordCorrection() locks the mutex
        // itself for each record.
        QMutexLocker lock(&m_mutex);
        setError(file.errorString());
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        QMutexLocker lock(&m_mutex);
        setError(parseError.errorString());
        return;
    }
    // A document without a "corrections" array gives an empty list, so nothing is imported and no
    // error is set.
    const QJsonArray corrections = document.object().value(QLatin1String("corrections")).toArray();
    for (const QJsonValue &element : corrections) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        CorrectionRecord record;
        // Missing or non-string members become empty; an empty ID is then filled in by
        // recordCorrection().
        for (int i = 0; i < kTextMemberCount; ++i)
            *textField(record, i) = object.value(QLatin1String(kTextMembers[i])).toString();
        record.timestamp = object.value(QLatin1String("timestamp")).toInteger();
        record.highPriority = object.value(QLatin1String("highPriority")).toBool(false);
        // Each record is stored on its own, so those already written stay if a later one fails.
        recordCorrection(record);
    }
}
