#pragma once

#include <QList>
#include <QString>

#include <memory>

// Records shared by every glossary path: the store, the matcher, the CSV
// format and the frozen snapshots that translation runs carry.

struct GlossaryTerm
{
    QString id;
    QString sourceTerm;
    QString targetTerm;
    QString sourceLang = QStringLiteral("en");
    QString targetLang = QStringLiteral("zh-Hans");
    QString domain = QStringLiteral("common");
    QString matchMode = QStringLiteral("phrase");
    int priority = 5;       // 1..10; wins ties between equally long matches
    bool active = true;     // inactive terms are kept but never used
    QString note;
    qint64 updatedAtMs = 0; // milliseconds since the Unix epoch

    bool operator==(const GlossaryTerm &other) const = default;
};

// One glossary placeholder of a protected text.
struct GlossaryReplacement
{
    QString token;      // e.g. "__ZVK_G0000__"
    QString targetTerm; // trimmed; replaces the token on restore

    bool operator==(const GlossaryReplacement &other) const = default;
};

struct GlossaryCompiledIndex;

// The frozen, ordered terms of one direction and domain. Cheap to copy: all
// copies share the immutable compiled index.
struct GlossarySnapshot
{
    QList<GlossaryTerm> terms;
    QString fingerprint = QStringLiteral("glossary-v2-empty");
    std::shared_ptr<const GlossaryCompiledIndex> compiledIndex;
};
