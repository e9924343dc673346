#pragma once

#include "translation/resources/ICadDictionary.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

// One searchable form (translation or alias) of one dictionary entry.
struct CadDictionaryEntry
{
    QString id;
    QString industryCode;
    QHash<QString, QString> translations;
    QHash<QString, QStringList> aliases;
    QString status;
    double confidence = 0.0;
    bool standaloneSafe = false;
    bool contextRequired = false;
    QString sourceText;
    QString sourceLanguage;
};

// The dictionary read from a JSON file in three languages (zh-CN, en, ru).
class CadLocalDictionary : public ICadDictionary
{
public:
    explicit CadLocalDictionary(const QString &path = QString());

    bool load(const QString &path);
    bool isLoaded() const;
    QString lastError() const;
    QString fingerprint() const override;

    CadDictionaryMatch lookupExact(const QString &text, const QString &sourceLanguage,
                                   const QString &targetLanguage, const QString &industryCode,
                                   bool industryApplied) const override;
    QList<CadDictionarySuggestion> suggestions(const QString &text, const QString &sourceLanguage,
                                               const QString &targetLanguage, const QString &industryCode,
                                               bool industryApplied, int limit) const override;

    QString detectedSourceLanguage(const QString &text) const;

    static QString normalizedKey(const QString &text);
    static QString normalizedLanguage(const QString &code);
    static bool approvedStatus(const QString &status);
    static QString digitSignature(const QString &text);
    static double similarity(const QString &left, const QString &right);

private:
    // What the suggestion scan needs of a form, worked out once at load.
    struct FormKeys
    {
        QString key;
        QString digits;
    };

    // Where the suggestion scan looks, per source language: a form can only
    // be suggested when its numbers equal the query's (then its length
    // bounds the distance) or when it has none and the query continues it
    // with a number.
    struct SuggestionIndex
    {
        // digit signature -> key length -> forms, ascending
        QHash<QString, QHash<qsizetype, QList<qsizetype>>> byDigits;
        // key of a form without numbers -> forms, ascending
        QHash<QString, QList<qsizetype>> plainByKey;
        qsizetype longestPlainKey = 0;
    };

    bool languagesFor(const QString &text, const QString &sourceLanguage, const QString &targetLanguage,
                      QString *source, QString *target) const;
    QList<qsizetype> suggestionCandidates(const SuggestionIndex &index, const QString &queryKey,
                                          const QString &queryDigits, bool exactOnly) const;

    QHash<QString, QHash<QString, CadDictionaryEntry>> m_safeIndex;
    QList<CadDictionaryEntry> m_entries;
    std::vector<FormKeys> m_formKeys;   // parallel to m_entries
    QHash<QString, SuggestionIndex> m_suggestionIndex; // by source language
    QSet<QString> m_ambiguous;
    QString m_fingerprint;
    QString m_lastError;
};
