#pragma once

#include "records/GlossaryTypes.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>

class GlossaryMatchAccelerator;

struct GlossaryCompiledTerm
{
    QString sourceTerm; // trimmed
    QString targetTerm; // trimmed
    int priority = 5;
    QRegularExpression pattern; // empty for whole-text terms
    bool latinBoundaries = false;
};

// Match index of one snapshot; never changed after it is built, so copies of
// the snapshot on many threads read it without locks.
struct GlossaryCompiledIndex
{
    QString fingerprint;
    QHash<QString, QList<GlossaryCompiledTerm>> wholeTextTerms; // by matching key
    QList<GlossaryCompiledTerm> patternTerms;                     // snapshot order
    // Built by prepare: which patterns can match a text at all, and direct
    // scans for the simple ones. Null means every pattern's regular
    // expression is run on every text; the results are the same.
    std::shared_ptr<const GlossaryMatchAccelerator> accelerator;
};

struct GlossaryMatchCandidate
{
    qint64 start = 0;
    qint64 length = 0;
    int priority = 5;
    QString targetTerm;
    QString sourceTerm;
    bool wholeText = false;
    bool directSafe = false;
};

struct GlossaryProtectionResult
{
    QString text;
    QList<GlossaryReplacement> replacements;
    QString directTranslation; // non-empty when the whole text is one term
};

struct GlossaryRestoreResult
{
    QString text;
    bool ok = true;
    QStringList errors;
};

// Normalisation, fingerprints, and protection of texts behind glossary tokens.
// Static operations only; re-entrant.
class GlossaryMatcher
{
public:
    GlossaryMatcher() = delete;

    static QString normalizeLanguage(const QString &code);
    static QString normalizeDomain(const QString &domain);
    static QString normalizeMatchMode(const QString &mode);
    // Lower-case hex SHA-256 of the canonical JSON of the terms' matching content.
    static QString semanticFingerprint(const QList<GlossaryTerm> &terms);

    // Sets the fingerprint and compiles a fresh index; null does nothing.
    static void prepare(GlossarySnapshot *snapshot);
    static bool isPrepared(const GlossarySnapshot &snapshot);

    // prefix: "ZVK" for drawing text, "ZWK" for Office text.
    static GlossaryProtectionResult protect(const QString &text, const GlossarySnapshot &snapshot,
                                            const QString &prefix);
    static GlossaryRestoreResult restore(const QString &text,
                                         const QList<GlossaryReplacement> &replacements);

    // The form in which whole-text terms and texts are compared (NFKC, MTEXT
    // paragraph breaks and format codes resolved, white space collapsed).
    static QString matchingKey(const QString &text);
};
