/*
 * Keeps glossary terms in an SQLite database, separated by account, and turns them into prepared
 * snapshots for one language pair and domain. The constructor opens the file and sets up the
 * tables; setAccountScope must then name an account, because without one listing returns nothing
 * and saving and removing are refused. snapshot filters the account's terms, settles duplicates
 * and hands the result to GlossaryMatcher. save, remove and a change of account emit termsChanged.
 */
#include "translation/resources/GlossaryRepository.h"

#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossarySql.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>

namespace {

QString notReadyText()
{
    return QStringLiteral("术语库未就绪");
}

QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A domain term t applies to the requested domain r (both normalised).
bool domainApplies(const QString &t, const QString &r)
{
    if (t == u"common" || t == r)
        return true;
    // A document request also takes "txt" and "pptx" terms, but not the other way round: a "pptx"
    // request turns "document" terms down.
    if (r == u"document")
        return t != u"drawing" && t != u"pdf";
    static const QStringList known = {QStringLiteral("drawing"), QStringLiteral("document"),
                                      QStringLiteral("pdf"), QStringLiteral("txt"),
                                      QStringLiteral("pptx")};
    // Only the listed domains are exclusive. A term with a domain of its own, say "pumps", applies
    // to any request.
    return !known.contains(t);
}

bool languagesMatch(const QString &a, const QString &b)
{
    const QString na = GlossaryMatcher::normalizeLanguage(a);
    const QString nb = GlossaryMatcher::normalizeLanguage(b);
    // Two "auto" values do not count as a match. Both sides are equal at this point, so testing
    // one is enough.
    return na == nb && na != u"auto";
}

// Lets spellings that differ only in case, width or outer spaces count as one source term in
// snapshot: "Pump" and "ＰＵＭＰ" share a key.
QString sourceKey(const QString &sourceTerm)
{
    return sourceTerm.normalized(QString::NormalizationForm_KC).trimmed().toCaseFolded();
}

} // namespace

// Binds values to the ? marks in list order. The same query object may be passed again, since
// prepare replaces its earlier statement.
bool GlossarySql::run(QSqlQuery *query, const QString &sql, const QVariantList &values, QString *error)
{
    if (!query->prepare(sql)) {
        GlossarySql::setError(error, query->lastError().text());
        return false;
    }
    for (const QVariant &value : values)
        query->addBindValue(value);
    if (!query->exec()) {
        GlossarySql::setError(error, query->lastError().text());
        return false;
    }
    return true;
}

void GlossarySql::setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

qint64 GlossarySql::nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The path comes from the argument, then the environment variable, then a default in the
// application data folder. initialize's result is not passed on; callers use isReady and
// lastError.
GlossaryRepository::GlossaryRepository(const QString &path, QObject *parent)
    : QObject(parent)
{
    m_databasePath = path.trimmed();
    if (m_databasePath.isEmpty())
        m_databasePath = qEnvironmentVariable("ZVK_GLOSSARY_DATABASE_PATH").trimmed();
    if (m_databasePath.isEmpty()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(folder);
        m_databasePath = QDir(folder).filePath(QStringLiteral("glossary-v2.sqlite"));
    }
    // Connection names are global to the process, and adding one that exists replaces the older
    // connection, so each repository needs its own.
    m_connectionName = QStringLiteral("zvk-glossary-%1").arg(newIdentifier());
    initialize();
}

GlossaryRepository::~GlossaryRepository()
{
    if (m_database.isValid()) {
        m_database.close();
        // removeDatabase expects that no handle to the connection is left, so the member is
        // emptied first.
        m_database = QSqlDatabase();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool GlossaryRepository::initialize()
{
    QDir().mkpath(QFileInfo(m_databasePath).absolutePath());
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_database.setDatabaseName(m_databasePath);
    if (!m_database.open()) {
        m_lastError = m_database.lastError().text();
        return false;
    }

    // IF NOT EXISTS lets these statements run at every start, but it also leaves an existing table
    // as it is, even without account_scope; ensureAccountColumn fills that gap.
    const QStringList tables = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS glossary_terms (id TEXT PRIMARY KEY, account_scope TEXT NOT NULL DEFAULT '', source_term TEXT NOT NULL, target_term TEXT NOT NULL, source_lang TEXT NOT NULL, target_lang TEXT NOT NULL, domain TEXT NOT NULL, match_mode TEXT NOT NULL, priority INTEGER NOT NULL, active INTEGER NOT NULL, note TEXT NOT NULL, updated_at_ms INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS glossary_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS glossary_task_snapshots (scope_id TEXT PRIMARY KEY, account_scope TEXT NOT NULL DEFAULT '', fingerprint TEXT NOT NULL, terms_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL)"),
    };
    QSqlQuery query(m_database);
    for (const QString &sql : tables) {
        if (!query.exec(sql)) {
            m_lastError = query.lastError().text();
            return false;
        }
    }
    if (!ensureAccountColumn(QStringLiteral("glossary_terms"))
        || !ensureAccountColumn(QStringLiteral("glossary_task_snapshots"))) {
        return false;
    }
    // The indexes name account_scope, so they can be created only once both tables are known to
    // have that column.
    const QStringList indexes = {
        QStringLiteral("CREATE INDEX IF NOT EXISTS glossary_account_direction ON glossary_terms(account_scope,active,source_lang,target_lang,domain)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS glossary_snapshot_account ON glossary_task_snapshots(account_scope,scope_id)"),
    };
    for (const QString &sql : indexes) {
        if (!query.exec(sql)) {
            m_lastError = query.lastError().text();
            return false;
        }
    }
    return true;
}

bool GlossaryRepository::ensureAccountColumn(const QString &table)
{
    // Table names come from this file only, never from outside.
    QSqlQuery query(m_database);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) {
        m_lastError = query.lastError().text();
        return false;
    }
    while (query.next()) {
        if (query.value(1).toString() == u"account_scope")
            return true;
    }
    // SQLite adds a NOT NULL column only with a non-null default. Existing rows take that default,
    // by which setAccountScope later finds the rows that have no account yet.
    if (!query.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN account_scope TEXT NOT NULL DEFAULT ''")
                        .arg(table))) {
        m_lastError = query.lastError().text();
        return false;
    }
    return true;
}

bool GlossaryRepository::isReady() const
{
    return m_database.isOpen();
}

QString GlossaryRepository::lastError() const
{
    return m_lastError;
}

QString GlossaryRepository::databasePath() const
{
    return m_databasePath;
}

QString GlossaryRepository::accountScope() const
{
    return m_accountScope;
}

// A missing key and a failed query both give a null string, so callers cannot tell them apart.
QString GlossaryRepository::meta(const QString &key) const
{
    QSqlQuery query(m_database);
    if (!GlossarySql::run(&query, QStringLiteral("SELECT value FROM glossary_meta WHERE key=?"), {key})
        || !query.next()) {
        return QString();
    }
    return query.value(0).toString();
}

bool GlossaryRepository::setMeta(const QString &key, const QString &value) const
{
    QSqlQuery query(m_database);
    return GlossarySql::run(&query,
                            QStringLiteral("INSERT INTO glossary_meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"),
                            {key, value});
}

// Puts the SHA-256 of the current account in the key, 64 hex digits whatever the account's length
// or characters.
QString GlossaryRepository::scopedMetaKey(const QString &key) const
{
    const QByteArray digest =
        QCryptographicHash::hash(m_accountScope.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("account/%1/%2").arg(QString::fromLatin1(digest), key);
}

// Selects an account and, if no owner is recorded yet, gives it the terms and snapshots stored
// without one. An unchanged scope returns at once without a signal; an empty one clears the
// selection and touches no rows.
bool GlossaryRepository::setAccountScope(const QString &scope, QString *error)
{
    const QString newScope = scope.trimmed();
    if (!isReady()) {
        GlossarySql::setError(error, m_lastError.isEmpty() ? notReadyText() : m_lastError);
        return false;
    }
    if (newScope == m_accountScope)
        return true;
    // Set before the writes below because scopedMetaKey reads it.
    m_accountScope = newScope;
    if (newScope.isEmpty()) {
        Q_EMIT termsChanged();
        return true;
    }

    const QString importKey = QStringLiteral("legacy-electron-import-v1");
    const QString completed = QStringLiteral("completed");
    const QString legacyOwner = meta(QStringLiteral("account-scope-legacy-owner-v1"));
    // The row updates and the owner mark belong together: without the transaction, a stop in
    // between could leave rows moved to an account with no owner recorded.
    if (!m_database.transaction()) {
        GlossarySql::setError(error, m_database.lastError().text());
        m_accountScope.clear();
        return false;
    }
    bool ok = true;
    if (legacyOwner.isEmpty()) {
        QSqlQuery query(m_database);
        ok = GlossarySql::run(&query, QStringLiteral("UPDATE glossary_terms SET account_scope=? WHERE account_scope=''"), {newScope})
             && GlossarySql::run(&query, QStringLiteral("UPDATE glossary_task_snapshots SET account_scope=? WHERE account_scope=''"), {newScope})
             && setMeta(QStringLiteral("account-scope-legacy-owner-v1"), newScope);
        // If the import is marked completed without an account, the mark is copied to the adopting
        // one.
        if (ok && meta(importKey) == completed)
            ok = setMeta(scopedMetaKey(importKey), completed);
    } else if (legacyOwner != newScope) {
        // Only the adopting account is ever offered the earlier version's glossary.
        ok = setMeta(scopedMetaKey(importKey), completed);
    }
    if (ok && m_database.commit()) {
        Q_EMIT termsChanged();
        return true;
    }
    const QString text = m_database.lastError().text();
    m_database.rollback();
    GlossarySql::setError(error, text);
    // A failure leaves no account selected, not the earlier one, so listAll, save and remove do no
    // work until a scope is set again.
    m_accountScope.clear();
    return false;
}

// Returns an empty list when the database is closed, no account is set or the query fails. The
// sort matters to snapshot, which keeps the first of two duplicates that are otherwise equal. The
// numbers passed to value follow the SELECT's column order.
QList<GlossaryTerm> GlossaryRepository::listAll() const
{
    QList<GlossaryTerm> terms;
    if (!isReady() || m_accountScope.isEmpty())
        return terms;
    QSqlQuery query(m_database);
    if (!GlossarySql::run(&query,
                          QStringLiteral("SELECT id,source_term,target_term,source_lang,target_lang,domain,match_mode,priority,active,note,updated_at_ms FROM glossary_terms WHERE account_scope=? ORDER BY priority DESC,length(source_term) DESC,updated_at_ms DESC"),
                          {m_accountScope})) {
        return terms;
    }
    while (query.next()) {
        GlossaryTerm term;
        term.id = query.value(0).toString();
        term.sourceTerm = query.value(1).toString();
        term.targetTerm = query.value(2).toString();
        term.sourceLang = query.value(3).toString();
        term.targetLang = query.value(4).toString();
        term.domain = query.value(5).toString();
        term.matchMode = query.value(6).toString();
        term.priority = query.value(7).toInt();
        term.active = query.value(8).toInt() != 0;
        term.note = query.value(9).toString();
        term.updatedAtMs = query.value(10).toLongLong();
        terms.append(term);
    }
    return terms;
}

bool GlossaryRepository::save(GlossaryTerm *term, QString *error)
{
    return saveTerm(term, true, error);
}

// Normalises the caller's term in place, so trimmed texts or a new id stay in it even if a later
// check fails. With notify false, announcing the change is left to the caller.
bool GlossaryRepository::saveTerm(GlossaryTerm *term, bool notify, QString *error)
{
    if (!term || !isReady() || m_accountScope.isEmpty()) {
        GlossarySql::setError(error, notReadyText());
        return false;
    }
    term->sourceTerm = term->sourceTerm.trimmed();
    term->targetTerm = term->targetTerm.trimmed();
    // A null QString is bound as SQL NULL, which the NOT NULL note column refuses.
    if (term->note.isNull())
        term->note = QLatin1String("");
    if (term->sourceTerm.isEmpty() || term->targetTerm.isEmpty()) {
        GlossarySql::setError(error, QStringLiteral("原文术语和目标译文不能为空"));
        return false;
    }

    QSqlQuery query(m_database);
    if (term->id.isEmpty()) {
        term->id = newIdentifier();
    } else {
        // A failed look-up must not let the upsert below write into a term
        // that belongs to another account.
        if (!GlossarySql::run(&query, QStringLiteral("SELECT account_scope FROM glossary_terms WHERE id=?"),
                              {term->id}, error)) {
            return false;
        }
        // An id owned by another account is exchanged for a new one, so the term becomes a
        // separate row. An id found nowhere is kept and inserted.
        if (query.next() && query.value(0).toString() != m_accountScope)
            term->id = newIdentifier();
    }

    term->sourceLang = GlossaryMatcher::normalizeLanguage(term->sourceLang);
    term->targetLang = GlossaryMatcher::normalizeLanguage(term->targetLang);
    // An inactive term may keep "auto" as its source, since snapshot passes over it; the target
    // must be definite in either case.
    if (term->active && term->sourceLang == u"auto") {
        GlossarySql::setError(error, QStringLiteral("术语必须选择明确的源语言"));
        return false;
    }
    if (term->targetLang == u"auto") {
        GlossarySql::setError(error, QStringLiteral("术语必须选择明确的目标语言"));
        return false;
    }
    term->domain = GlossaryMatcher::normalizeDomain(term->domain);
    term->matchMode = GlossaryMatcher::normalizeMatchMode(term->matchMode);
    term->priority = std::clamp(term->priority, 1, 10);
    term->updatedAtMs = GlossarySql::nowMs();

    // Inserts a new id or updates the row that has it. account_scope is absent from the update
    // list, so an update cannot move a row to another account.
    if (!GlossarySql::run(&query,
                          QStringLiteral("INSERT INTO glossary_terms(id,account_scope,source_term,target_term,source_lang,target_lang,domain,match_mode,priority,active,note,updated_at_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET source_term=excluded.source_term,target_term=excluded.target_term,source_lang=excluded.source_lang,target_lang=excluded.target_lang,domain=excluded.domain,match_mode=excluded.match_mode,priority=excluded.priority,active=excluded.active,note=excluded.note,updated_at_ms=excluded.updated_at_ms"),
                          {term->id, m_accountScope, term->sourceTerm, term->targetTerm,
                           term->sourceLang, term->targetLang, term->domain, term->matchMode,
                           term->priority, term->active ? 1 : 0, term->note, term->updatedAtMs},
                          error)) {
        return false;
    }
    if (notify)
        Q_EMIT termsChanged();
    return true;
}

bool GlossaryRepository::remove(const QString &id, QString *error)
{
    if (m_accountScope.isEmpty()) {
        GlossarySql::setError(error, QStringLiteral("请先登录后管理术语"));
        return false;
    }
    QSqlQuery query(m_database);
    if (!GlossarySql::run(&query, QStringLiteral("DELETE FROM glossary_terms WHERE id=? AND account_scope=?"),
                          {id, m_accountScope}, error)) {
        return false;
    }
    Q_EMIT termsChanged();
    return true;
}

GlossarySnapshot GlossaryRepository::snapshot(const QString &sourceLang, const QString &targetLang,
                                              const QString &domain) const
{
    GlossarySnapshot result;
    // An "auto" source matches no term. The empty snapshot is still prepared, so protect finds an
    // index and does not build one for each text.
    if (GlossaryMatcher::normalizeLanguage(sourceLang) == u"auto") {
        GlossaryMatcher::prepare(&result);
        return result;
    }
    const QString requestedDomain = GlossaryMatcher::normalizeDomain(domain);

    QList<GlossaryTerm> kept;
    // Holds positions in kept rather than references, which an append could invalidate.
    QHash<QString, qsizetype> keptByKey;
    for (const GlossaryTerm &term : listAll()) {
        if (!term.active || !languagesMatch(term.sourceLang, sourceLang)
            || !languagesMatch(term.targetLang, targetLang)
            || !domainApplies(GlossaryMatcher::normalizeDomain(term.domain), requestedDomain)) {
            continue;
        }
        const QString key = sourceKey(term.sourceTerm);
        const auto found = keptByKey.constFind(key);
        if (found == keptByKey.constEnd()) {
            keptByKey.insert(key, kept.size());
            kept.append(term);
            continue;
        }
        GlossaryTerm &current = kept[found.value()];
        // A term of exactly the requested domain beats one that merely applies: for "drawing", a
        // drawing term of priority 3 replaces a common one of priority 9. Priority decides only
        // when both or neither are exact, and on a tie the earlier one stays.
        const bool candidateExact = GlossaryMatcher::normalizeDomain(term.domain) == requestedDomain;
        const bool currentExact = GlossaryMatcher::normalizeDomain(current.domain) == requestedDomain;
        if ((candidateExact && !currentExact)
            || (candidateExact == currentExact && term.priority > current.priority)) {
            current = term;
        }
    }
    // Longer source terms come first, then higher priority; the rest keep their order in kept.
    // This order also enters the fingerprint.
    std::stable_sort(kept.begin(), kept.end(), [](const GlossaryTerm &a, const GlossaryTerm &b) {
        if (a.sourceTerm.size() != b.sourceTerm.size())
            return a.sourceTerm.size() > b.sourceTerm.size();
        return a.priority > b.priority;
    });
    result.terms = kept;
    GlossaryMatcher::prepare(&result);
    return result;
}
