#pragma once

#include "records/CorrectionTypes.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

struct TextEntity;

// Outcome of running the matching rules over one entity.
struct RuleApplication
{
    bool applied = false;       // at least one rule's action was carried out
    QString text;               // entity text after the actions
    QStringList appliedRuleIds; // in the order of application
    bool skipTranslate = false;
    bool forceFormat = false;
};

// User correction rules applied to drawing texts. Shared by the pre- and
// post-processing of concurrent tasks: every operation locks the rule list.
class RuleEngine
{
public:
    static bool matches(const CorrectionRule &rule, const TextEntity &entity);

    // Enabled rules of the user (or of every user) that match, highest
    // priority first; equal priorities keep insertion order.
    QList<CorrectionRule> findMatchingRules(const TextEntity &entity, const QString &userId) const;
    RuleApplication applyRules(const TextEntity &entity, const QString &userId) const;

    QString addRule(const CorrectionRule &rule);
    bool updateRule(const QString &id, const CorrectionRule &rule);
    bool removeRule(const QString &id);
    // Empty user id: every rule; otherwise the user's and the shared ones.
    QList<CorrectionRule> getRules(const QString &userId) const;

    // UTF-8 JSON: {"version": 1, "rules": [...]} or a bare array of rules.
    bool loadRules(const QString &path);
    bool saveRules(const QString &path) const;

private:
    mutable QMutex m_mutex;
    QList<CorrectionRule> m_rules; // insertion order
};
