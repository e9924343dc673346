// CSV import and export, the earlier version's glossary, the migration flag
// and the frozen glossary snapshots of runs.
#include "translation/resources/GlossaryRepository.h"

#include "translation/resources/GlossaryCsvCodec.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossarySql.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// The base name of the migration flag in the store's metadata. migrationCompleted() and
// setMigrationCompleted() both pass it through scopedMetaKey(), so changing the text would make
// accounts that already finished count as not migrated.
const QString &legacyImportKey()
{
    static const QString key = QStringLiteral("legacy-electron-import-v1");
    return key;
}

// Marks terms that importJson() switched off for lack of a source language. importJson() also
// searches existing notes for this exact text, so rewording it would add a second marker to notes
// that carry the earlier wording.
const QString &autoSourceNote()
{
    static const QString note = QStringLiteral("待指定源语言（已停用）");
    return note;
}

// Two terms with equal keys are the same glossary entry.
QString identityKey(const GlossaryTerm &term)
{
    // The translation is not part of the key, so a CSV row that differs only in its target term
    // updates the stored entry. NFKC and case folding make a full-width "ＡＢＣ" and " abc " give the
    // same first part.
    const QStringList parts = {
        term.sourceTerm.normalized(QString::NormalizationForm_KC).trimmed().toCaseFolded(),
        GlossaryMatcher::normalizeLanguage(term.sourceLang),
        GlossaryMatcher::normalizeLanguage(term.targetLang),
        GlossaryMatcher::normalizeDomain(term.domain),
        GlossaryMatcher::normalizeMatchMode(term.matchMode),
    };
    // The control character keeps the field borders in the key: without a separator, "ab" followed
    // by "c" would equal "a" followed by "bc".
    return parts.join(QChar(0x1F));
}

// The fallback covers a member that is missing or not a string. An empty string is still a string
// and comes back as it is.
QString stringMember(const QJsonObject &object, const QString &name, const QString &fallback)
{
    const QJsonValue value = object.value(name);
    return value.isString() ? value.toString() : fallback;
}

} // namespace

// Decodes the bytes, indexes the stored terms by ID and by identity key, then saves the rows one
// by one inside a transaction. A rejected row is only counted and reported, while a failed save
// undoes the whole import.
GlossaryImportResult GlossaryRepository::importCsv(const QByteArray &bytes)
{
    GlossaryImportResult result;
    if (!isReady() || m_accountScope.isEmpty()) {
        result.error = QStringLiteral("请先登录后导入术语");
        return result;
    }
    const GlossaryCsvDecodeResult decoded = GlossaryCsvCodec::decode(bytes);
    result.messages = decoded.messages;
    // Starts from the decoder's count; the skip helper below adds the rows refused here.
    result.skipped = decoded.skipped;
    if (!decoded.error.isEmpty()) {
        result.error = decoded.error;
        return result;
    }

    QHash<QString, GlossaryTerm> byId;
    QHash<QString, QString> idByKey;
    for (const GlossaryTerm &term : listAll()) {
        byId.insert(term.id, term);
        const QString key = identityKey(term);
        // When several stored terms share a key, the first one listed owns it, and rows with that
        // key update that term.
        if (!idByKey.contains(key))
            idByKey.insert(key, term.id);
    }

    if (!m_database.transaction()) {
        result.error = m_database.lastError().text();
        return result;
    }
    const auto skip = [&result](const QString &message) {
        result.messages.append(message);
        ++result.skipped;
    };
    QSet<QString> seenIds;
    QSet<QString> seenKeys;
    // Each row is a copy because its ID may be replaced below and saveTerm() writes final values
    // into it.
    for (GlossaryTerm term : decoded.terms) {
        term.id = term.id.trimmed();
        const QString key = identityKey(term);
        const QString source = term.sourceTerm;
        // An inactive row may keep "auto" as its source language, which is the state importJson()
        // leaves such terms in.
        if (term.active && GlossaryMatcher::normalizeLanguage(term.sourceLang) == u"auto") {
            skip(QStringLiteral("术语“%1”未指定明确源语言，已跳过").arg(source));
            continue;
        }
        // The target language has no such exception: inactive rows are refused as well.
        if (GlossaryMatcher::normalizeLanguage(term.targetLang) == u"auto") {
            skip(QStringLiteral("术语“%1”未指定明确目标语言，已跳过").arg(source));
            continue;
        }
        // Compares with earlier rows of this file only; stored terms are dealt with further down.
        // Either a repeated ID or a repeated key is enough, and the first row wins.
        if ((!term.id.isEmpty() && seenIds.contains(term.id)) || seenKeys.contains(key)) {
            skip(QStringLiteral("术语“%1”在 CSV 中重复，已跳过").arg(source));
            continue;
        }
        // Registered before the conflict check below, so a row refused there still blocks later
        // rows with the same ID or key.
        if (!term.id.isEmpty())
            seenIds.insert(term.id);
        seenKeys.insert(key);

        // A known ID means an update, even when the row changes the key. A key that belongs to a
        // stored term also means an update. If neither matches, the row is an insert.
        const bool idKnown = !term.id.isEmpty() && byId.contains(term.id);
        const auto keyOwner = idByKey.constFind(key);
        bool update = idKnown;
        if (keyOwner != idByKey.constEnd()) {
            // Here the row names one stored term by ID and a different one by key. Saving it would
            // leave two terms with one identity, so it is refused.
            if (idKnown && term.id != keyOwner.value()) {
                skip(QStringLiteral("术语“%1”的 ID 与现有术语冲突，已跳过").arg(source));
                continue;
            }
            // The stored ID replaces the row's own. If stored term T1 owns the key and the row
            // says X9 or has no ID, the row updates T1 instead of adding a twin.
            term.id = keyOwner.value();
            update = true;
        }

        QString saveError;
        // Notification is off because the rows are not committed yet; one signal follows after the
        // commit.
        if (!saveTerm(&term, false, &saveError)) {
            // The rollback also discards the rows saved before this one, so both counters return
            // to zero. The skip count and messages stay.
            m_database.rollback();
            result.inserted = 0;
            result.updated = 0;
            result.error = QStringLiteral("导入术语“%1”时写入失败：%2").arg(source, saveError);
            return result;
        }
        if (update) {
            ++result.updated;
            // byId still holds the values from before this save, which is why the lookup comes
            // before the insert below. If T1 changes from "pump" to "valve", the "pump" key is
            // released and a later "pump" row becomes a new term.
            const auto old = byId.constFind(term.id);
            if (old != byId.constEnd()) {
                const QString oldKey = identityKey(old.value());
                // Another term may own the old key, and its entry must stay.
                if (idByKey.value(oldKey) == term.id)
                    idByKey.remove(oldKey);
            }
        } else {
            ++result.inserted;
        }
        // The indexes take the values saveTerm() wrote back, so the key is computed again instead
        // of reusing the one from the raw row.
        byId.insert(term.id, term);
        idByKey.insert(identityKey(term), term.id);
    }

    if (!m_database.commit()) {
        result.error = m_database.lastError().text();
        m_database.rollback();
        result.inserted = 0;
        result.updated = 0;
        return result;
    }
    // Emitted once and after the commit, so listeners that read the store see the finished import.
    // An import that skipped every row stays silent.
    if (result.inserted > 0 || result.updated > 0)
        Q_EMIT termsChanged();
    return result;
}

QByteArray GlossaryRepository::exportCsv(QString *error) const
{
    Q_UNUSED(error)
    return GlossaryCsvCodec::encode(listAll());
}

// Saves each term on its own, so one that fails adds a warning and the rest go on, unlike
// importCsv(). *error is set only when the JSON cannot be parsed, which tells that case from a
// valid file with nothing to save.
int GlossaryRepository::importJson(const QByteArray &bytes, QList<QString> *warnings, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        GlossarySql::setError(error, parseError.errorString());
        return 0;
    }
    // Accepts a bare array or an object with a "terms" array. Any other shape leaves the array
    // empty and gives 0 without an error.
    QJsonArray array;
    if (document.isArray())
        array = document.array();
    else if (document.isObject())
        array = document.object().value(QLatin1String("terms")).toArray();

    int saved = 0;
    for (const QJsonValue &element : std::as_const(array)) {
        const QJsonObject object = element.toObject();
        GlossaryTerm term;
        term.id = stringMember(object, QStringLiteral("id"), QString());
        // The longer member name wins whenever it holds a string; "source" is read only when
        // "sourceTerm" is missing or not a string.
        term.sourceTerm = stringMember(object, QStringLiteral("sourceTerm"),
                                       stringMember(object, QStringLiteral("source"), QString()));
        term.targetTerm = stringMember(object, QStringLiteral("targetTerm"),
                                       stringMember(object, QStringLiteral("target"), QString()));
        // A term without a source language becomes "auto" and is therefore switched off below.
        term.sourceLang = stringMember(object, QStringLiteral("sourceLang"), QStringLiteral("auto"));
        term.targetLang = stringMember(object, QStringLiteral("targetLang"), QStringLiteral("zh-Hans"));
        term.domain = stringMember(object, QStringLiteral("domain"), QStringLiteral("common"));
        term.matchMode = stringMember(object, QStringLiteral("matchMode"), QStringLiteral("phrase"));
        // Anything but a whole JSON number gives 5, including the string "3".
        term.priority = object.value(QLatin1String("priority")).toInt(5);
        const QJsonValue active = object.value(QLatin1String("active"));
        term.active = active.isBool() ? active.toBool() : true;
        term.note = stringMember(object, QStringLiteral("note"), QString());

        if (GlossaryMatcher::normalizeLanguage(term.sourceLang) == u"auto") {
            // Kept for the user to finish, but never used until then.
            term.active = false;
            // The check keeps a repeated import from stacking markers. An existing note stays in
            // front, joined to the marker by "；".
            if (!term.note.contains(autoSourceNote())) {
                const QString note = term.note.trimmed();
                term.note = note.isEmpty() ? autoSourceNote()
                                           : note + QStringLiteral("；") + autoSourceNote();
            }
        }
        QString saveError;
        if (saveTerm(&term, true, &saveError))
            ++saved;
        else if (warnings)
            warnings->append(saveError);
    }
    return saved;
}

bool GlossaryRepository::migrationCompleted() const
{
    if (m_accountScope.isEmpty())
        return false;
    // The flag belongs to the current account, and only the exact text "completed" counts as done.
    return meta(scopedMetaKey(legacyImportKey())) == u"completed";
}

void GlossaryRepository::setMigrationCompleted(bool completed)
{
    if (m_accountScope.isEmpty())
        return;
    setMeta(scopedMetaKey(legacyImportKey()), completed ? QStringLiteral("completed") : QString(QLatin1String("")));
}

bool GlossaryRepository::storeTaskSnapshot(const QString &scopeId, const GlossarySnapshot &snapshot,
                                           QString *error)
{
    if (m_accountScope.isEmpty()) {
        GlossarySql::setError(error, QStringLiteral("请先登录后保存任务术语快照"));
        return false;
    }
    if (scopeId.trimmed().isEmpty()) {
        GlossarySql::setError(error, QStringLiteral("任务术语快照缺少任务标识"));
        return false;
    }
    // loadTaskSnapshot() reads these same member names, so both lists must change together. The
    // note is not stored.
    QJsonArray array;
    for (const GlossaryTerm &term : snapshot.terms) {
        QJsonObject object;
        object.insert(QLatin1String("id"), term.id);
        object.insert(QLatin1String("sourceTerm"), term.sourceTerm);
        object.insert(QLatin1String("targetTerm"), term.targetTerm);
        object.insert(QLatin1String("sourceLang"), term.sourceLang);
        object.insert(QLatin1String("targetLang"), term.targetLang);
        object.insert(QLatin1String("domain"), term.domain);
        object.insert(QLatin1String("matchMode"), term.matchMode);
        object.insert(QLatin1String("priority"), term.priority);
        object.insert(QLatin1String("active"), term.active);
        array.append(object);
    }
    const QString json = QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));

    QSqlQuery query(m_database);
    // A run identifier that is already present is no SQL error here; the statement succeeds with
    // no affected row, and the check below handles it.
    if (!GlossarySql::run(&query,
                          QStringLiteral("INSERT INTO glossary_task_snapshots(scope_id,account_scope,fingerprint,terms_json,created_at_ms) VALUES(?,?,?,?,?) ON CONFLICT(scope_id) DO NOTHING"),
                          {scopeId, m_accountScope, snapshot.fingerprint, json, GlossarySql::nowMs()},
                          error)) {
        return false;
    }
    if (query.numRowsAffected() > 0)
        return true;
    // The run already has a snapshot: fine when it is this account's (first
    // store wins), a failure when another account holds the identifier, since
    // this account could never load it back.
    if (!GlossarySql::run(&query, QStringLiteral("SELECT account_scope FROM glossary_task_snapshots WHERE scope_id=?"),
                          {scopeId}, error)) {
        return false;
    }
    if (query.next() && query.value(0).toString() != m_accountScope) {
        GlossarySql::setError(error, QStringLiteral("任务术语快照“%1”已被其他账号占用，未能保存").arg(scopeId));
        return false;
    }
    return true;
}

// A missing snapshot returns false without setting an error text here, while a damaged one sets
// it, so callers can tell the two apart. *snapshot changes only after the whole list has been
// read.
bool GlossaryRepository::loadTaskSnapshot(const QString &scopeId, GlossarySnapshot *snapshot,
                                          QString *error) const
{
    if (!snapshot || m_accountScope.isEmpty())
        return false;
    QSqlQuery query(m_database);
    // The account filter makes a run identifier held by another account look like a missing
    // snapshot.
    if (!GlossarySql::run(&query,
                          QStringLiteral("SELECT fingerprint,terms_json FROM glossary_task_snapshots WHERE scope_id=? AND account_scope=?"),
                          {scopeId, m_accountScope}, error)) {
        return false;
    }
    if (!query.next())
        return false;
    const QString fingerprint = query.value(0).toString();
    const QByteArray json = query.value(1).toString().toUtf8();

    // A resumed run must translate with the glossary it started with: a list
    // that cannot be read is a failure, never an empty glossary.
    const QString damaged = QStringLiteral("任务术语快照“%1”已损坏：%2");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        GlossarySql::setError(error, damaged.arg(scopeId, parseError.errorString()));
        return false;
    }
    if (!document.isArray()) {
        GlossarySql::setError(error, damaged.arg(scopeId, QStringLiteral("术语列表不是数组")));
        return false;
    }
    // Collected in a local list so that a bad element halfway leaves the caller's snapshot as it
    // was.
    QList<GlossaryTerm> terms;
    const QJsonArray array = document.array();
    for (const QJsonValue &element : array) {
        if (!element.isObject()) {
            GlossarySql::setError(error, damaged.arg(scopeId, QStringLiteral("术语不是对象")));
            return false;
        }
        const QJsonObject object = element.toObject();
        GlossaryTerm term;
        term.id = stringMember(object, QStringLiteral("id"), QString());
        term.sourceTerm = stringMember(object, QStringLiteral("sourceTerm"), QString());
        term.targetTerm = stringMember(object, QStringLiteral("targetTerm"), QString());
        term.sourceLang = stringMember(object, QStringLiteral("sourceLang"), QString());
        term.targetLang = stringMember(object, QStringLiteral("targetLang"), QString());
        term.domain = stringMember(object, QStringLiteral("domain"), QString());
        term.matchMode = stringMember(object, QStringLiteral("matchMode"), QString());
        term.priority = object.value(QLatin1String("priority")).toInt(5);
        const QJsonValue active = object.value(QLatin1String("active"));
        term.active = active.isBool() ? active.toBool() : true;
        terms.append(term);
    }
    snapshot->terms = terms;
    snapshot->fingerprint = fingerprint;
    // Only the term fields and the fingerprint were stored, so the snapshot must pass through
    // prepare() again, after its terms are set.
    GlossaryMatcher::prepare(snapshot);
    return true;
}

void GlossaryRepository::removeTaskSnapshot(const QString &scopeId)
{
    if (m_accountScope.isEmpty())
        return;
    QSqlQuery query(m_database);
    // Deletes only the current account's row; an identifier with no such row is simply a delete of
    // nothing.
    GlossarySql::run(&query,
                     QStringLiteral("DELETE FROM glossary_task_snapshots WHERE scope_id=? AND account_scope=?"),
                     {scopeId, m_accountScope});
}
