#pragma once

// Not part of the library's interface: the patterns of Office text protection
// and their search, shared by protection, the missed-translation review and
// their tests.

#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>

namespace DocumentTextPatterns {

// The pattern texts as compiled (tests run them through another engine).
QString cyrillicCodeSource();
QString quotedIdentifierSource();
QString technicalSource();   // cyrillic code | quoted identifier
QString wholeCodeSource();
QString strictSpanSource();
QString lightSpanSource();

// Compiled once, checked valid (an invalid pattern stops the process: it
// would otherwise match nothing and protect nothing).
const QRegularExpression &wholeCode();
const QRegularExpression &leadingControl();
const QRegularExpression &trailingControl();
const QRegularExpression &remainingToken();

// Every pattern of protection and review with its compile error; empty
// errors when it compiled.
struct PatternCheck
{
    QString name;
    bool unicodeProperties = false;
    QString error;
};
QList<PatternCheck> checkAll();

// The text with every unpaired surrogate replaced by U+FFFD (the same
// length, so positions carry over). The regex engine refuses a text that
// holds one after the search start: the patterns would silently match
// nothing. Every search of these rules goes over this form.
QString searchable(const QString &text);

struct Span
{
    qsizetype start = 0;
    qsizetype length = 0;
    bool operator==(const Span &other) const = default;
};

enum class SpanSet { Strict, Light, Technical };

// Non-overlapping matches left to right, first branch winning at each
// position, over searchable(text). Two look-aheads of the strict and technical patterns (a digit
// somewhere in the rest of a code-like run) rescan the whole run at every
// word boundary, quadratic on long runs without digits; this search tries
// those branches only where the run ahead holds what they look for, and
// otherwise asks the pattern with them left out. Same spans as the patterns.
QList<Span> spans(const QString &text, SpanSet set);
// The same through the patterns as written (reference for tests and benches).
QList<Span> referenceSpans(const QString &text, SpanSet set);

// The root object of a repair request's context: the request's context when
// it is a JSON object, else an object that keeps a non-blank context whole
// under "original_context".
QJsonObject repairContextRoot(const QString &context);
// A root object as compact JSON text.
QString compactJson(const QJsonObject &root);

} // namespace DocumentTextPatterns
