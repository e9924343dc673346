/*
 * Loads a three-language CAD term list from a JSON rule file and answers two kinds of question
 * from it: an exact translation for a whole text, and a ranked list of similar terms as hints.
 * Loading turns each approved translation and alias into a form with a normalized key and a digit
 * signature, then builds one index for exact answers and one for hints. Queries pass through the
 * same normalization, so stored and asked keys stay comparable. A load replaces the held data only
 * after the whole file has passed its checks; until one succeeds, lookups return nothing.
 */
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/RuleFileReader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QRegularExpressionMatchIterator>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// The order counts: forms are stored language by language in this order, and an entry must have a
// translation for each code listed here.
const QStringList &supportedLanguages()
{
    static const QStringList languages{QStringLiteral("zh-CN"), QStringLiteral("en"), QStringLiteral("ru")};
    return languages;
}

// Fixed expressions, compiled once per process.
struct DictionaryExpressions
{
    QRegularExpression han{QStringLiteral(R"(\p{Han})"), QRegularExpression::UseUnicodePropertiesOption};
    QRegularExpression cyrillic{QStringLiteral(R"(\p{Cyrillic})"), QRegularExpression::UseUnicodePropertiesOption};
    QRegularExpression latin{QStringLiteral(R"(\p{Latin})"), QRegularExpression::UseUnicodePropertiesOption};
    QRegularExpression number{QStringLiteral(R"(\d+(?:\.\d+)?)")};
    // Lists what may follow a number-free term for a suffix match: digits, spaces and a few
    // punctuation marks. "12/3" passes; "12a" does not.
    QRegularExpression suffix{QStringLiteral(R"(^[\d\s./#()_-]+$)")};
};

const DictionaryExpressions &expressions()
{
    // Built on first use, and C++ makes the initialization of a local static safe when several
    // threads arrive together.
    static const DictionaryExpressions compiled;
    return compiled;
}

QString ambiguityKey(const QString &language, const QString &key)
{
    // The unit separator keeps the two parts from running together, so different pairs cannot give
    // the same key in ordinary text.
    return language + QChar(0x1F) + key;
}

// Levenshtein distance over UTF-16 units, giving up once it must exceed
// `limit` (then returns limit + 1).
int boundedDistance(const QString &left, const QString &right, int limit)
{
    const qsizetype n = left.size();
    const qsizetype m = right.size();
    // One insertion or deletion changes the length by one, so the length gap is a lower bound for
    // the distance and no table is needed.
    if (std::abs(int(n - m)) > limit)
        return limit + 1;
    // Two rows are enough, since a cell reads only its left, upper and upper-left neighbours. The
    // first row is the cost of building each prefix of the right text from nothing.
    std::vector<int> previous(size_t(m) + 1);
    std::vector<int> current(size_t(m) + 1);
    for (qsizetype j = 0; j <= m; ++j)
        previous[size_t(j)] = int(j);
    const QChar *a = left.constData();
    const QChar *b = right.constData();
    for (qsizetype i = 1; i <= n; ++i) {
        current[0] = int(i);
        int rowMinimum = current[0];
        for (qsizetype j = 1; j <= m; ++j) {
            const int substitution = previous[size_t(j - 1)] + (a[i - 1] == b[j - 1] ? 0 : 1);
            const int value = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, substitution});
            current[size_t(j)] = value;
            rowMinimum = std::min(rowMinimum, value);
        }
        // No later row can have a smaller minimum than this one, because each step adds zero or
        // more. Once the whole row is above the limit, so is the final distance.
        if (rowMinimum > limit)
            return limit + 1;
        previous.swap(current);
    }
    // After the last swap the finished row is in previous. With an empty left text the loop never
    // runs and this is the right text's length.
    return previous[size_t(m)];
}

double scoreFor(int distance, qsizetype longer)
{
    return 1.0 - double(distance) / double(longer);
}

constexpr double kMinimumScore = 0.84;

// The largest distance whose score still reaches the minimum, worked out with
// the very expression that scores, so that the cut-off never changes a result.
int distanceLimit(qsizetype longer)
{
    // The added 2 starts the search above any rounding loss, and the loop then steps down. For
    // length 10 it starts at 3, scores 0.7 and 0.8 fail, and 0.9 gives a limit of 1; for length 6
    // even one edit scores about 0.83, so the limit is 0.
    int limit = int(double(longer) * (1.0 - kMinimumScore)) + 2;
    while (limit >= 0 && scoreFor(limit, longer) < kMinimumScore)
        --limit;
    return limit;
}

double keySimilarity(const QString &left, const QString &right, int limit)
{
    // Equal keys, two empty ones included, return before the division, so the longer length is
    // above zero below. A distance cut off at limit + 1 still becomes a score, which lies under
    // the minimum when the limit came from distanceLimit for this length.
    if (left == right)
        return 1.0;
    if (left.isEmpty() || right.isEmpty())
        return 0.0;
    const qsizetype longer = std::max(left.size(), right.size());
    return scoreFor(boundedDistance(left, right, limit), longer);
}

} // namespace

// The result of load is dropped here, so the owner has to ask isLoaded afterwards. An empty path
// leaves the dictionary unloaded and each lookup empty.
CadLocalDictionary::CadLocalDictionary(const QString &path)
{
    if (!path.isEmpty())
        load(path);
}

// Builds everything in local variables and moves it into the members only at the end. A failed
// reload changes nothing but m_lastError, and an earlier dictionary goes on answering.
bool CadLocalDictionary::load(const QString &path)
{
    const RuleFileContent file = readRuleFile(path);
    if (!file.openError.isEmpty()) {
        m_lastError = QStringLiteral("Cannot open CAD dictionary: %1").arg(file.openError);
        return false;
    }
    if (!file.parseError.isEmpty()) {
        m_lastError = QStringLiteral("Invalid CAD dictionary JSON: %1").arg(file.parseError);
        return false;
    }
    const QJsonObject &root = file.root;
    // A missing or non-integer version reads as 0 and is refused along with unknown versions.
    if (root.value(QStringLiteral("schemaVersion")).toInt(0) != 1) {
        m_lastError = QStringLiteral("Unsupported CAD dictionary schema version");
        return false;
    }

    // Gathered before the entries, because each form is checked against this set while the exact
    // index is being filled.
    QSet<QString> ambiguous;
    for (const QJsonValue &value : root.value(QStringLiteral("ambiguous")).toArray()) {
        const QJsonObject item = value.toObject();
        const QString language = normalizedLanguage(item.value(QStringLiteral("sourceLang")).toString());
        const QString text = item.value(QStringLiteral("sourceText")).toString().trimmed();
        if (!language.isEmpty() && !text.isEmpty())
            ambiguous.insert(ambiguityKey(language, normalizedKey(text)));
    }

    QStringList errors;
    QHash<QString, QHash<QString, CadDictionaryEntry>> safeIndex;
    QList<CadDictionaryEntry> entries;
    // Runs parallel to entries: both get one element per form in the same step, and position i
    // must mean the same form in each.
    std::vector<FormKeys> formKeys;
    const QJsonArray entryArray = root.value(QStringLiteral("entries")).toArray();
    for (const QJsonValue &value : entryArray) {
        const QJsonObject object = value.toObject();
        CadDictionaryEntry entry;
        entry.id = object.value(QStringLiteral("id")).toString().trimmed();
        entry.industryCode = object.value(QStringLiteral("industryCode")).toString().trimmed();
        entry.status = object.value(QStringLiteral("status")).toString().trimmed();
        entry.confidence = object.value(QStringLiteral("confidence")).toDouble(0.0);
        entry.standaloneSafe = object.value(QStringLiteral("standaloneSafe")).toBool(false);
        entry.contextRequired = object.value(QStringLiteral("contextRequired")).toBool(false);

        const QJsonObject translations = object.value(QStringLiteral("translations")).toObject();
        // Translations are read under the canonical codes only, while alias keys go through
        // normalizedLanguage, so aliases under "en-US" are filed as "en".
        for (const QString &language : supportedLanguages()) {
            const QString text = translations.value(language).toString().trimmed();
            if (!text.isEmpty())
                entry.translations.insert(language, text);
        }
        const QJsonObject aliases = object.value(QStringLiteral("aliases")).toObject();
        for (auto it = aliases.constBegin(); it != aliases.constEnd(); ++it) {
            QStringList forms;
            for (const QJsonValue &alias : it.value().toArray()) {
                const QString text = alias.toString().trimmed();
                if (!text.isEmpty())
                    forms.append(text);
            }
            entry.aliases.insert(normalizedLanguage(it.key()), forms);
        }

        // Comes before the status check, so even an unapproved entry must be complete. One
        // incomplete entry makes the whole load fail, though the loop runs on to collect further
        // errors.
        if (entry.id.isEmpty() || entry.industryCode.isEmpty()
            || entry.translations.size() < supportedLanguages().size()) {
            errors.append(QStringLiteral("Incomplete dictionary entry: %1").arg(entry.id));
            continue;
        }
        if (!approvedStatus(entry.status))
            continue;

        // Only an entry that is safe alone and needs no context may answer an exact lookup. The
        // others are still stored as forms and can surface as suggestions.
        const bool indexable = entry.standaloneSafe && !entry.contextRequired;
        for (const QString &language : supportedLanguages()) {
            const QStringList forms = QStringList{entry.translations.value(language)}
                                      + entry.aliases.value(language);
            for (const QString &form : forms) {
                CadDictionaryEntry formEntry = entry;
                formEntry.sourceText = form;
                formEntry.sourceLanguage = language;
                const QString key = normalizedKey(form);
                entries.append(formEntry);
                formKeys.push_back(FormKeys{key, digitSignature(form)});
                if (!indexable || ambiguous.contains(ambiguityKey(language, key)))
                    continue;
                QHash<QString, CadDictionaryEntry> &index = safeIndex[language];
                // Two forms with one key would make the exact answer depend on file order, so this
                // is an error. It also strikes within one entry: a translation "Pump" with an
                // alias "PUMP" gives the key "pump" twice.
                if (index.contains(key)) {
                    errors.append(QStringLiteral("Duplicate safe CAD dictionary key '%1' for %2").arg(form, language));
                    continue;
                }
                index.insert(key, formEntry);
            }
        }
    }
    if (entryArray.isEmpty())
        errors.append(QStringLiteral("CAD dictionary contains no entries"));
    if (!errors.isEmpty()) {
        m_lastError = errors.mid(0, 20).join(QLatin1Char('\n'));
        return false;
    }

    // From here on nothing can fail, so the members change together.
    m_safeIndex = std::move(safeIndex);
    m_entries = std::move(entries);
    m_formKeys = std::move(formKeys);
    m_suggestionIndex.clear();
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const FormKeys &keys = m_formKeys[size_t(i)];
        SuggestionIndex &index = m_suggestionIndex[m_entries.at(i).sourceLanguage];
        // Groups form positions by digit signature, then by key length. "Valve 25" goes under "25"
        // and length 8; "valve" goes under the empty signature and length 5, and also into
        // plainByKey for queries that add a number.
        index.byDigits[keys.digits][keys.key.size()].append(i);
        if (keys.digits.isEmpty() && !keys.key.isEmpty()) {
            index.plainByKey[keys.key].append(i);
            index.longestPlainKey = std::max(index.longestPlainKey, keys.key.size());
        }
    }
    m_ambiguous = std::move(ambiguous);
    m_fingerprint = ruleFileFingerprint(file.bytes);
    m_lastError.clear();
    return true;
}

bool CadLocalDictionary::isLoaded() const
{
    // The fingerprint is set only when a load succeeds, so it doubles as the loaded flag. It stays
    // set if a later reload fails, and lastError then describes that failure.
    return !m_fingerprint.isEmpty();
}

QString CadLocalDictionary::lastError() const
{
    return m_lastError;
}

QString CadLocalDictionary::fingerprint() const
{
    return m_fingerprint;
}

bool CadLocalDictionary::languagesFor(const QString &text, const QString &sourceLanguage,
                                      const QString &targetLanguage, QString *source, QString *target) const
{
    *target = normalizedLanguage(targetLanguage);
    *source = normalizedLanguage(sourceLanguage);
    // Only the source may be "auto". If detection finds no single script, source becomes empty and
    // the check below fails; a target of "auto" fails there as well.
    if (*source == QLatin1String("auto"))
        *source = detectedSourceLanguage(text);
    return supportedLanguages().contains(*source) && supportedLanguages().contains(*target)
           && *source != *target && isLoaded();
}

// Finds the whole normalized text in the index of safe forms; there is no partial or fuzzy
// matching. The requested industry does not affect the result, and the match carries the entry's
// own code. When nothing fits, found keeps its initial value.
CadDictionaryMatch CadLocalDictionary::lookupExact(const QString &text, const QString &sourceLanguage,
                                                   const QString &targetLanguage, const QString &industryCode,
                                                   bool industryApplied) const
{
    Q_UNUSED(industryCode)
    Q_UNUSED(industryApplied)
    CadDictionaryMatch match;
    QString source;
    QString target;
    if (!languagesFor(text, sourceLanguage, targetLanguage, &source, &target))
        return match;
    const auto index = m_safeIndex.constFind(source);
    if (index == m_safeIndex.constEnd())
        return match;
    const auto hit = index->constFind(normalizedKey(text));
    if (hit == index->constEnd())
        return match;
    const QString translation = hit->translations.value(target);
    if (translation.isEmpty())
        return match;
    match.entryId = hit->id;
    match.sourceText = hit->sourceText;
    match.targetText = translation;
    match.sourceLanguage = source;
    match.targetLanguage = target;
    match.industryCode = hit->industryCode;
    match.confidence = hit->confidence;
    match.found = true;
    match.standaloneSafe = hit->standaloneSafe;
    return match;
}

// Narrows the scan to forms that could pass the tests in suggestions, using the digit signature
// and key length. It may return forms that fail later, but must not leave out one that would pass.
QList<qsizetype> CadLocalDictionary::suggestionCandidates(const SuggestionIndex &index, const QString &queryKey,
                                                          const QString &queryDigits, bool exactOnly) const
{
    QList<qsizetype> candidates;
    const auto sameDigits = index.byDigits.constFind(queryDigits);
    if (sameDigits != index.byDigits.constEnd()) {
        const qsizetype length = queryKey.size();
        if (exactOnly) {
            candidates += sameDigits->value(length);
        } else {
            // Lengths whose difference alone already exceeds the distance a
            // passing score allows cannot pass; going up, the allowance grows
            // slower than the difference, so the first miss ends the walk.
            const int below = std::max(distanceLimit(length), 0);
            for (qsizetype l = std::max<qsizetype>(length - below, 0); l <= length; ++l)
                candidates += sameDigits->value(l);
            // The allowance here depends on the form's length, as the form is now the longer side.
            // For a query of 20 characters the two loops cover lengths 17 to 23: at 23 a distance
            // of 3 is allowed, while at 24 the gap is 4 and the limit still 3.
            for (qsizetype l = length + 1; l - length <= distanceLimit(l); ++l)
                candidates += sameDigits->value(l);
        }
    }
    // A form without numbers that the query continues with one.
    if (!queryDigits.isEmpty() && !index.plainByKey.isEmpty()) {
        // Stops one short of the query's length, because a number has to follow the term. Each
        // shorter prefix costs one hash lookup: "pump 12" finds "pump" at length 4.
        const qsizetype longest = std::min(index.longestPlainKey, queryKey.size() - 1);
        for (qsizetype l = 1; l <= longest; ++l) {
            const auto hit = index.plainByKey.constFind(queryKey.left(l));
            if (hit != index.plainByKey.constEnd())
                candidates += *hit;
        }
    }
    // Restores dictionary order, which the groups above do not keep and which later decides
    // between equal scores.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Returns up to limit hints, best first, for text that has no safe exact answer. A form passes by
// having an equal key, by being a number-free term the query extends with numbers, or by scoring
// at least kMinimumScore.
QList<CadDictionarySuggestion> CadLocalDictionary::suggestions(const QString &text, const QString &sourceLanguage,
                                                               const QString &targetLanguage,
                                                               const QString &industryCode, bool industryApplied,
                                                               int limit) const
{
    QList<CadDictionarySuggestion> result;
    if (limit < 1 || !isLoaded())
        return result;
    QString source;
    QString target;
    if (!languagesFor(text, sourceLanguage, targetLanguage, &source, &target))
        return result;
    const QString queryKey = normalizedKey(text);
    const QString queryDigits = digitSignature(text);
    // One edit in seven characters scores about 0.857 and would pass, so a short single word has
    // to match exactly. This also rules out suffix matches: "pump12" gets no hint from "pump",
    // whereas "pump 12" contains a space and can.
    const bool exactOnly = queryKey.size() <= 7 && !queryKey.contains(QLatin1Char(' '));
    const bool targetIsRussian = target == QLatin1String("ru");
    const QLatin1String general("general");

    const auto index = m_suggestionIndex.constFind(source);
    if (index == m_suggestionIndex.constEnd())
        return result;
    // The same scan over only the forms that can pass it, in dictionary order.
    for (const qsizetype i : suggestionCandidates(*index, queryKey, queryDigits, exactOnly)) {
        const CadDictionaryEntry &entry = m_entries.at(i);
        const FormKeys &keys = m_formKeys[size_t(i)];
        const bool exact = keys.key == queryKey;
        bool suffixMatch = false;
        if (!exact && keys.digits.isEmpty() && !queryDigits.isEmpty() && !keys.key.isEmpty()
            && queryKey.startsWith(keys.key)) {
            // What remains after the term must be numbers and punctuation only. "pumps 12" leaves
            // "s 12" after "pump" and is refused, so a longer word does not count as the term plus
            // a suffix.
            const QString rest = queryKey.mid(keys.key.size()).trimmed();
            suffixMatch = !rest.isEmpty() && expressions().suffix.match(rest).hasMatch();
        }
        // Numbers must agree even when the words are close. "fire pump controller 1" and "fire
        // pump controller 2" would score about 0.95, yet they name different things.
        if (!suffixMatch && keys.digits != queryDigits)
            continue;
        // A safe exact form is lookupExact's business, not a hint. It is left out here even when
        // the ambiguity list keeps it from the exact index.
        if (exact && entry.standaloneSafe && !entry.contextRequired)
            continue;
        if (!exact && exactOnly)
            continue;
        // General terms suit any query. Terms of another industry need both the industryApplied
        // flag and the same code, compared letter for letter.
        if (entry.industryCode != general && !(industryApplied && entry.industryCode == industryCode))
            continue;
        const QString translation = entry.translations.value(target);
        if (translation.isEmpty())
            continue;

        double score = 1.0;
        if (suffixMatch) {
            // Ranks a term with an added number just below an equal key, which keeps 1.0.
            score = 0.98;
        } else if (!exact) {
            const qsizetype longer = std::max(queryKey.size(), keys.key.size());
            const int limitDistance = distanceLimit(longer);
            if (limitDistance < 0)
                continue;
            score = keySimilarity(queryKey, keys.key, limitDistance);
            if (score < kMinimumScore)
                continue;
        }
        result.append(CadDictionarySuggestion{entry.id, entry.sourceText, translation, entry.industryCode, score,
                                              targetIsRussian});
    }
    // A stable sort keeps dictionary order among equal scores, so the same query gives the same
    // list. The cut to limit has to come afterwards, or better matches could be lost.
    std::stable_sort(result.begin(), result.end(),
                     [](const CadDictionarySuggestion &a, const CadDictionarySuggestion &b) {
                         return a.score > b.score;
                     });
    if (result.size() > limit)
        result.resize(limit);
    return result;
}

QString CadLocalDictionary::detectedSourceLanguage(const QString &text) const
{
    const DictionaryExpressions &rx = expressions();
    const bool han = rx.han.match(text).hasMatch();
    const bool cyrillic = rx.cyrillic.match(text).hasMatch();
    const bool latin = rx.latin.match(text).hasMatch();
    // Exactly one script must occur. "阀门 DN50" mixes Han and Latin and "12.5" has neither, so both
    // give an empty result. Latin text counts as English whatever its real language.
    if (int(han) + int(cyrillic) + int(latin) != 1)
        return {};
    if (han)
        return QStringLiteral("zh-CN");
    return cyrillic ? QStringLiteral("ru") : QStringLiteral("en");
}

QString CadLocalDictionary::normalizedKey(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC).simplified().toCaseFolded();
}

QString CadLocalDictionary::normalizedLanguage(const QString &code)
{
    const QString t = code.trimmed().toCaseFolded();
    if (t == QLatin1String("zh") || t.startsWith(QLatin1String("zh-")) || t == QLatin1String("chinese"))
        return QStringLiteral("zh-CN");
    if (t == QLatin1String("en") || t.startsWith(QLatin1String("en-")) || t == QLatin1String("english"))
        return QStringLiteral("en");
    if (t == QLatin1String("ru") || t.startsWith(QLatin1String("ru-")) || t == QLatin1String("russian"))
        return QStringLiteral("ru");
    // Unknown codes come back trimmed and case-folded and are rejected later as unsupported.
    // "auto" also takes this path and is recognized in languagesFor.
    return t;
}

// The comparison is case-sensitive, so "Approved" is not accepted.
bool CadLocalDictionary::approvedStatus(const QString &status)
{
    return status == QLatin1String("approved") || status == QLatin1String("trial_approved");
}

QString CadLocalDictionary::digitSignature(const QString &text)
{
    QStringList numbers;
    QRegularExpressionMatchIterator it = expressions().number.globalMatch(text);
    while (it.hasNext())
        numbers.append(it.next().captured(0));
    // The separator keeps number boundaries: "1" and "23" differ from "12" and "3". "2.5 x 10"
    // gives two numbers, 2.5 and 10, and text without digits gives an empty signature.
    return numbers.join(QChar(0x1F));
}

double CadLocalDictionary::similarity(const QString &left, const QString &right)
{
    const QString a = normalizedKey(left);
    const QString b = normalizedKey(right);
    const qsizetype longer = std::max(a.size(), b.size());
    // An edit distance never exceeds the longer length, so with that as the limit nothing is cut
    // off and the score is exact, even below the minimum used for suggestions.
    return keySimilarity(a, b, int(longer));
}
