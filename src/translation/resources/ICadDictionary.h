/*
 * Declares the contract between code that needs CAD terms and whatever dictionary supplies them,
 * using plain structs returned by value. One call yields a single match whose found flag tells a
 * hit from a miss, and the other yields a scored list requested with a limit.
 */
#pragma once

#include <QList>
#include <QString>

// The CAD terminology dictionary: exact look-ups that may translate a whole
// drawing text, and scored suggestions that travel with a request as hints.

struct CadDictionaryMatch
{
    QString entryId;
    QString sourceText;
    QString targetText;
    QString sourceLanguage;
    QString targetLanguage;
    QString industryCode;
    double confidence = 0.0;
    // Both flags start false, so an implementation has to set them explicitly for a match.
    bool found = false;
    bool standaloneSafe = false;
};

struct CadDictionarySuggestion
{
    QString entryId;
    QString sourceText;
    QString targetText;
    QString industryCode;
    double score = 0.0;
    bool targetIsRussian = false;
};

class ICadDictionary
{
public:
    // Lets an implementation be deleted through a pointer to this interface.
    virtual ~ICadDictionary() = default;
    virtual CadDictionaryMatch lookupExact(const QString &text, const QString &sourceLanguage,
                                           const QString &targetLanguage, const QString &industryCode,
                                           bool industryApplied) const = 0;
    virtual QList<CadDictionarySuggestion> suggestions(const QString &text, const QString &sourceLanguage,
                                                       const QString &targetLanguage,
                                                       const QString &industryCode, bool industryApplied,
                                                       int limit) const = 0;
    virtual QString fingerprint() const = 0;
};
