#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Placeholder protection of Office text: the pieces a translation must give
// back unchanged (control runs, links, addresses, placeholders, paths, codes
// of standards, part numbers) are replaced by numbered tokens "__ZWK_P%1__"
// before translation and put back afterwards.
//
// All operations are static and stateless; the patterns are compiled once and
// only read, so any number of threads may call them at once.

struct DocumentProtectionToken
{
    QString token; // "__ZWK_P0__", ...
    QString span;  // the text the token stands for

    bool operator==(const DocumentProtectionToken &other) const = default;
};

struct ProtectedDocumentText
{
    QString text;                               // tokens in place, control runs cut off
    QList<DocumentProtectionToken> replacements; // in token order
    QString leadingControl;                     // CR, LF and TAB cut from the start
    QString trailingControl;                    // ... and from the end
    bool fullyProtected = false;                // no letter outside the tokens
    bool ok = true;
    QString error;
};

struct RestoredDocumentText
{
    QString text;
    bool ok = false; // violations is empty
    QStringList violations;
};

class DocumentProtection
{
public:
    DocumentProtection() = delete;

    // strictCodes adds codes of standards, part numbers and other identifiers
    // to what the light set (worksheet tab names) protects.
    static ProtectedDocumentText protect(const QString &text, bool strictCodes);
    // Checks that every token came back exactly once and in order; only then
    // are the spans put back. Control runs are put back in every case.
    static RestoredDocumentText restore(const QString &translated, const ProtectedDocumentText &protectedText);
    // Fragments of the source that a translation must still contain.
    static QStringList reviewProtectedFragments(const QString &text, bool strictCodes);
    // Compact JSON for a repair request after a restore failed.
    static QString repairContext(const QString &context, const QString &previousTranslation,
                                 const ProtectedDocumentText &protectedText, const QStringList &violations);
    static QString fingerprint();
};
