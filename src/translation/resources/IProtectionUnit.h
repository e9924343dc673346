#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Placeholder protection of drawing text: the pieces that must come back from
// the translator unchanged are replaced by "__ZVK_P<n>__" tokens and put back
// afterwards.

struct ProtectionInput
{
    QString id;
    QString text;
    QString sourceLanguage;   // carried for the caller
    QString targetLanguage;   // carried for the caller
};

struct ProtectionOutput
{
    QString id;
    int mode = 1;                    // 0 nothing to translate, 1 alone, 2 with context
    QString protectedText;           // empty when mode is 0
    QByteArray protectionContext;    // compact JSON: token -> protected span
    QString ruleSetFingerprint;
    bool success = false;
    QString error;
};

struct RestoreInput
{
    QString id;
    QString translatedText;
    QByteArray protectionContext;    // exactly as produced by protection
};

struct RestoreOutput
{
    QString id;
    QString text;                    // restored; on failure the translation unchanged
    bool success = false;
    QStringList errors;
    // A protected token went missing, changed order or was left unresolved.
    bool tokensLost = false;
};

struct SanitizedContext
{
    QStringList texts;
    QString fingerprint;
};

class IProtectionUnit
{
public:
    virtual ~IProtectionUnit() = default;
    virtual QList<ProtectionOutput> protectBatch(const QList<ProtectionInput> &inputs) const = 0;
    virtual QList<RestoreOutput> restoreBatch(const QList<RestoreInput> &inputs) const = 0;
    virtual SanitizedContext sanitizeContext(const QStringList &contextTexts) const = 0;
    virtual QString fingerprint() const = 0;
};
