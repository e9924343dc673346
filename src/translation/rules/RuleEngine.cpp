/*
 * Keeps a list of correction rules in memory, picks those that fit an entity and runs their
 * actions on its text. Applying rules first takes a sorted copy of the matches under the lock and
 * then works on that copy without it. Adding, updating and removing rules change just the list in
 * memory; loading and saving move it from and to a JSON file. The mutex is not recursive, so a
 * method that holds it must not call another one that locks.
 */
#include "translation/rules/RuleEngine.h"

#include "records/TextEntity.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMutexLocker>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QJsonObject ruleToJson(const CorrectionRule &rule)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), rule.id);
    object.insert(QStringLiteral("name"), rule.name);
    object.insert(QStringLiteral("description"), rule.description);
    object.insert(QStringLiteral("userId"), rule.userId);
    object.insert(QStringLiteral("priority"), rule.priority);
    object.insert(QStringLiteral("enabled"), rule.enabled);
    object.insert(QStringLiteral("conditionType"), rule.conditionType);
    // The value is a variant, so its JSON type follows what the rule holds; jsonToVariant is the
    // way back.
    object.insert(QStringLiteral("conditionValue"), QJsonValue::fromVariant(rule.conditionValue));
    object.insert(QStringLiteral("actionType"), rule.actionType);
    object.insert(QStringLiteral("actionValue"), QJsonValue::fromVariant(rule.actionValue));
    object.insert(QStringLiteral("createTime"), rule.createTime);
    object.insert(QStringLiteral("updateTime"), rule.updateTime);
    return object;
}

// A JSON null or a missing key is the null variant of a default rule.
QVariant jsonToVariant(const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined())
        return QVariant();
    return value.toVariant();
}

CorrectionRule ruleFromJson(const QJsonObject &object)
{
    CorrectionRule rule;
    rule.id = object.value(QStringLiteral("id")).toString();
    rule.name = object.value(QStringLiteral("name")).toString();
    rule.description = object.value(QStringLiteral("description")).toString();
    rule.userId = object.value(QStringLiteral("userId")).toString();
    rule.priority = object.value(QStringLiteral("priority")).toInt();
    // A file without this key leaves the default of CorrectionRule in place instead of turning the
    // rule off.
    if (object.contains(QStringLiteral("enabled")))
        rule.enabled = object.value(QStringLiteral("enabled")).toBool();
    rule.conditionType = object.value(QStringLiteral("conditionType")).toString().toUpper();
    rule.conditionValue = jsonToVariant(object.value(QStringLiteral("conditionValue")));
    rule.actionType = object.value(QStringLiteral("actionType")).toString().toUpper();
    rule.actionValue = jsonToVariant(object.value(QStringLiteral("actionValue")));
    rule.createTime = object.value(QStringLiteral("createTime")).toInteger();
    rule.updateTime = object.value(QStringLiteral("updateTime")).toInteger();
    return rule;
}

} // namespace

// Compares without regard to case, both for the type name and for the texts. An unknown condition
// type matches nothing. An empty value makes the contains, starts and ends conditions true for any
// text that is not empty.
bool RuleEngine::matches(const CorrectionRule &rule, const TextEntity &entity)
{
    const QString type = rule.conditionType.toUpper();
    const QString value = rule.conditionValue.toString();
    if (type == QLatin1String("TEXT_CONTAINS"))
        return entity.text.contains(value, Qt::CaseInsensitive);
    if (type == QLatin1String("TEXT_EXACT"))
        return entity.text.compare(value, Qt::CaseInsensitive) == 0;
    if (type == QLatin1String("TEXT_STARTS_WITH"))
        return entity.text.startsWith(value, Qt::CaseInsensitive);
    if (type == QLatin1String("TEXT_ENDS_WITH"))
        return entity.text.endsWith(value, Qt::CaseInsensitive);
    if (type == QLatin1String("LAYER_IS"))
        return entity.layer.compare(value, Qt::CaseInsensitive) == 0;
    if (type == QLatin1String("STYLE_IS"))
        return entity.style.compare(value, Qt::CaseInsensitive) == 0;
    return false;
}

QList<CorrectionRule> RuleEngine::findMatchingRules(const TextEntity &entity, const QString &userId) const
{
    QMutexLocker locker(&m_mutex);
    QList<CorrectionRule> taken;
    for (const CorrectionRule &rule : m_rules) {
        if (!rule.enabled)
            continue;
        // A rule without a user id is shared and passes for everyone.
        if (!rule.userId.isEmpty() && rule.userId != userId)
            continue;
        if (matches(rule, entity))
            taken.append(rule);
    }
    // The sort must be stable, or rules of equal priority could change places and give a different
    // text.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const CorrectionRule &a, const CorrectionRule &b) { return a.priority > b.priority; });
    return taken;
}

// Actions build on the running text, highest priority first, while the matching was done on the
// original text. For "A", a prefix "X-" at priority 10 and a suffix "-Y" at 5 give "X-A-Y"; a
// REPLACE_TEXT at priority 1 would then discard both. No lock is taken here because
// findMatchingRules takes it.
RuleApplication RuleEngine::applyRules(const TextEntity &entity, const QString &userId) const
{
    RuleApplication result;
    result.text = entity.text;
    // Runs on copies, so a concurrent reload never changes a rule mid-way.
    const QList<CorrectionRule> rules = findMatchingRules(entity, userId);
    for (const CorrectionRule &rule : rules) {
        const QString action = rule.actionType.toUpper();
        if (action == QLatin1String("ADD_PREFIX"))
            result.text.prepend(rule.actionValue.toString());
        else if (action == QLatin1String("ADD_SUFFIX"))
            result.text.append(rule.actionValue.toString());
        else if (action == QLatin1String("REPLACE_TEXT"))
            result.text = rule.actionValue.toString();
        else if (action == QLatin1String("SKIP_TRANSLATE"))
            result.skipTranslate = true;
        else if (action == QLatin1String("FORCE_FORMAT"))
            result.forceFormat = true;
        else
            continue;
        // An unknown action has left through the continue above, so its id is not listed.
        result.applied = true;
        result.appliedRuleIds.append(rule.id);
    }
    return result;
}

QString RuleEngine::addRule(const CorrectionRule &rule)
{
    CorrectionRule stored = rule;
    if (stored.id.isEmpty())
        stored.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Id and times are settled on a copy before the lock, which then covers just the append. A
    // creation time already set is kept.
    const qint64 now = nowMs();
    if (stored.createTime <= 0)
        stored.createTime = now;
    stored.updateTime = now;
    QMutexLocker locker(&m_mutex);
    m_rules.append(stored);
    return stored.id;
}

bool RuleEngine::updateRule(const QString &id, const CorrectionRule &rule)
{
    QMutexLocker locker(&m_mutex);
    for (CorrectionRule &stored : m_rules) {
        if (stored.id != id)
            continue;
        // Saved first because the assignment below overwrites the whole rule; id and creation time
        // survive an update whatever the caller passes in.
        const qint64 createTime = stored.createTime;
        stored = rule;
        stored.id = id;
        stored.createTime = createTime;
        stored.updateTime = nowMs();
        return true;
    }
    return false;
}

bool RuleEngine::removeRule(const QString &id)
{
    QMutexLocker locker(&m_mutex);
    for (qsizetype i = 0; i < m_rules.size(); ++i) {
        if (m_rules.at(i).id == id) {
            m_rules.removeAt(i);
            return true;
        }
    }
    return false;
}

QList<CorrectionRule> RuleEngine::getRules(const QString &userId) const
{
    QMutexLocker locker(&m_mutex);
    if (userId.isEmpty())
        return m_rules;
    QList<CorrectionRule> rules;
    for (const CorrectionRule &rule : m_rules) {
        if (rule.userId.isEmpty() || rule.userId == userId)
            rules.append(rule);
    }
    return rules;
}

// Reads and parses everything before touching the list, so a file that cannot be opened or parsed
// returns false and leaves the current rules in force. A successful load replaces the list and
// does not merge into it.
bool RuleEngine::loadRules(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return false;

    // An object without a "rules" array gives an empty array here, not a parse failure.
    const QJsonArray array = document.isArray()
        ? document.array()
        : document.object().value(QStringLiteral("rules")).toArray();
    QList<CorrectionRule> loaded;
    loaded.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (element.isObject())
            loaded.append(ruleFromJson(element.toObject()));
    }

    QMutexLocker locker(&m_mutex);
    // The swap keeps the lock short; the old rules end up in the local list and are freed after
    // the unlock.
    m_rules.swap(loaded);
    locker.unlock();
    return true;
}

bool RuleEngine::saveRules(const QString &path) const
{
    QJsonArray array;
    {
        // The inner scope drops the lock before the file is written, so slow storage does not hold
        // up other tasks.
        QMutexLocker locker(&m_mutex);
        for (const CorrectionRule &rule : m_rules)
            array.append(ruleToJson(rule));
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("rules"), array);

    // Written beside the target and renamed over it on commit, so a failed
    // write leaves the previous file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    // The target is replaced at this point and not before, so the return value tells whether the
    // save took effect.
    return file.commit();
}
