#pragma once

#include "translation/resources/IProtectionUnit.h"

#include <QList>
#include <QRegularExpression>
#include <QString>

// Protection driven by a JSON rule set read once from a file: whole rules mark
// texts that need no translation, span rules cut out the pieces to keep, and
// context-required rules mark texts that cannot be translated alone.
class RuleProtectionUnit : public IProtectionUnit
{
public:
    struct PatternRule
    {
        QString id;
        QRegularExpression expression;
    };

    explicit RuleProtectionUnit(const QString &rulesPath = QString());

    bool load(const QString &rulesPath);
    QString lastError() const;
    QString fingerprint() const override;

    QList<ProtectionOutput> protectBatch(const QList<ProtectionInput> &inputs) const override;
    QList<RestoreOutput> restoreBatch(const QList<RestoreInput> &inputs) const override;
    SanitizedContext sanitizeContext(const QStringList &contextTexts) const override;

    ProtectionOutput protectOne(const ProtectionInput &input) const;

    static bool matchesAny(const QList<PatternRule> &rules, const QString &text);

private:
    RestoreOutput restoreOne(const RestoreInput &input) const;

    QList<PatternRule> m_wholeRules;
    QList<PatternRule> m_spanRules;
    QList<PatternRule> m_contextRules;
    QString m_ruleSetId;
    QString m_version;
    QString m_fingerprint;
    QString m_lastError;
};
