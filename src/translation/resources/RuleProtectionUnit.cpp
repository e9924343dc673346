/*
 * Swaps the parts of a text that must survive translation for numbered tokens and puts them back
 * into the translated text. protectOne picks a mode for the text and returns the token table as
 * JSON in the protection context; the caller hands that context back with the translation, and
 * restoreOne checks the tokens against it before replacing them. The batch methods spread larger
 * lists over the thread pool, and sanitizeContext reuses protectBatch for surrounding texts. The
 * rule lists are shared without a lock, so load has to finish before texts are processed and must
 * not run beside them.
 */
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/RuleFileReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMap>
#include <QRegularExpressionMatch>
#include <QRegularExpressionMatchIterator>
#include <QSet>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

namespace {

// Fixed expressions of the residual test and the restore checks, compiled once.
struct FixedExpressions
{
    QRegularExpression anyToken{QStringLiteral(R"(__ZVK_[PG]\d+__)")};
    // The bare \P is tried before the codes with an argument, which run to the next semicolon: in
    // "\PNOTE; A" just \P goes, while "\H2.5;" goes whole. With the order reversed, NOTE would
    // vanish as if it were an argument.
    QRegularExpression formatCodes{
        QStringLiteral(R"(%%[cCdDpPuUoOkK]|\\P|\\[ACFHQTWPSacfhqtwps][^;]*;|\\[LlOoKkXx]|[{}])")};
    // Word boundaries protect longer words: GL is dropped, GLASS stays.
    QRegularExpression abbreviations{QStringLiteral(R"(\b(?:AFFL|FFL|GL|TOS|TOC|NTS|IP|REV)\b)"),
                                     QRegularExpression::CaseInsensitiveOption};
    // \p{P} includes the underscore, so tokens must be gone before this runs, or their letters
    // would be left over as residue.
    QRegularExpression neutral{QStringLiteral(R"([\s\p{N}\p{P}\p{S}]+)"),
                               QRegularExpression::UseUnicodePropertiesOption};
    QRegularExpression protectionToken{QStringLiteral(R"(__ZVK_P\d+__)")};
    QRegularExpression protectionTokenNumber{QStringLiteral(R"(__ZVK_P(\d+)__)")};
};

// The local static is built on first use, and the language lets just one thread build it when
// several pool threads arrive together.
const FixedExpressions &fixed()
{
    static const FixedExpressions expressions;
    return expressions;
}

struct Span
{
    qsizetype start = 0;
    qsizetype length = 0;
};

// Makes the opaque context: one object with the tokens as keys and the original pieces as values,
// in the form restoreOne reads back.
QByteArray compactJson(const QMap<QString, QString> &tokens)
{
    QJsonObject object;
    for (auto it = tokens.cbegin(); it != tokens.cend(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Tells whether nothing translatable is left once tokens, format codes, known abbreviations,
// digits, punctuation and symbols are taken out. One remaining letter makes the answer false.
bool residueIsEmpty(const QString &protectedText)
{
    const FixedExpressions &fx = fixed();
    QString residue = protectedText;
    // A space takes the token's place because plain removal would join its neighbours:
    // "TOS__ZVK_P0__GL" has to become "TOS GL" for both abbreviations to stand at word boundaries.
    residue.replace(fx.anyToken, QStringLiteral(" "));
    residue.remove(fx.formatCodes);
    residue.remove(fx.abbreviations);
    residue.remove(fx.neutral);
    return residue.isEmpty();
}

// Gives 12 for "__ZVK_P12__", and 0 when the text holds no token or its digits overflow an int.
int tokenNumber(const QString &token)
{
    const QRegularExpressionMatch match = fixed().protectionTokenNumber.match(token);
    if (!match.hasMatch())
        return 0;
    bool ok = false;
    const int value = match.captured(1).toInt(&ok);
    return ok ? value : 0;
}

} // namespace

RuleProtectionUnit::RuleProtectionUnit(const QString &rulesPath)
{
    if (!rulesPath.isEmpty())
        load(rulesPath);
}

// Reads and checks a rule set and installs it last. The members change after the final check, so a
// failed load keeps the previous rules and fingerprint and sets just the error text.
bool RuleProtectionUnit::load(const QString &rulesPath)
{
    const RuleFileContent file = readRuleFile(rulesPath);
    if (!file.openError.isEmpty()) {
        m_lastError = QStringLiteral("Cannot open protection rules: %1").arg(file.openError);
        return false;
    }
    if (!file.parseError.isEmpty()) {
        m_lastError = QStringLiteral("Invalid protection rule JSON: %1").arg(file.parseError);
        return false;
    }
    const QJsonObject &root = file.root;

    QStringList errors;
    // A value that is not an array reads as an empty list. An element that is not an object has an
    // empty id and is therefore an error. Errors of the three lists are gathered before load gives
    // up, so one attempt reports them together.
    const auto readRules = [&errors](const QJsonValue &value) {
        QList<PatternRule> rules;
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array) {
            const QJsonObject rule = element.toObject();
            const QString id = rule.value(QStringLiteral("id")).toString();
            const QString pattern = rule.value(QStringLiteral("pattern")).toString();
            const bool caseSensitive = rule.value(QStringLiteral("caseSensitive")).toBool(false);
            QRegularExpression expression(pattern, caseSensitive
                                                       ? QRegularExpression::NoPatternOption
                                                       : QRegularExpression::CaseInsensitiveOption);
            // isValid() compiles now, so matching later only reads shared state.
            if (id.isEmpty() || !expression.isValid()) {
                errors.append(QStringLiteral("Invalid protection pattern '%1': %2")
                                  .arg(id, expression.errorString()));
                continue;
            }
            rules.append(PatternRule{id, expression});
        }
        return rules;
    };
    QList<PatternRule> whole = readRules(root.value(QStringLiteral("wholeProtectionRules")));
    QList<PatternRule> spans = readRules(root.value(QStringLiteral("spanProtectionRules")));
    QList<PatternRule> context = readRules(root.value(QStringLiteral("contextRequiredRules")));

    if (!errors.isEmpty()) {
        m_lastError = errors.join(QLatin1Char('\n'));
        return false;
    }
    // The context list may be empty; the other two may not.
    if (whole.isEmpty() || spans.isEmpty()) {
        m_lastError = QStringLiteral("Protection rule set must define whole and span protection rules.");
        return false;
    }

    m_wholeRules = std::move(whole);
    m_spanRules = std::move(spans);
    m_contextRules = std::move(context);
    m_ruleSetId = root.value(QStringLiteral("ruleSetId")).toString();
    m_version = root.value(QStringLiteral("version")).toString();
    // A non-empty fingerprint is also the sign that rules are loaded, which protectOne tests.
    m_fingerprint = ruleFileFingerprint(file.bytes);
    m_lastError.clear();
    return true;
}

QString RuleProtectionUnit::lastError() const
{
    return m_lastError;
}

QString RuleProtectionUnit::fingerprint() const
{
    return m_fingerprint;
}

// A rule counts when its first match covers the whole text. Later matches are not examined: A|AB
// on "AB" finds "A", 1 of 2 characters, and fails, so the longer alternative belongs first or the
// pattern needs anchors.
bool RuleProtectionUnit::matchesAny(const QList<PatternRule> &rules, const QString &text)
{
    for (const PatternRule &rule : rules) {
        const QRegularExpressionMatch match = rule.expression.match(text);
        if (match.hasMatch() && match.capturedStart() == 0 && match.capturedLength() == text.size())
            return true;
    }
    return false;
}

// Mode 0 means there is nothing to translate and leaves protectedText unset, so it must not be
// taken as the result. Mode 1 is a text to translate, mode 2 one that matched a context-required
// rule.
ProtectionOutput RuleProtectionUnit::protectOne(const ProtectionInput &input) const
{
    ProtectionOutput output;
    output.id = input.id;
    output.ruleSetFingerprint = m_fingerprint;
    if (m_fingerprint.isEmpty()) {
        output.error = m_lastError.isEmpty() ? QStringLiteral("Protection rules are not loaded") : m_lastError;
        return output;
    }

    const QString &text = input.text;
    const QString trimmed = text.trimmed();
    static const QByteArray emptyContext = QByteArrayLiteral("{}");

    if (matchesAny(m_wholeRules, trimmed)) {
        output.mode = 0;
        output.protectionContext = emptyContext;
        output.success = true;
        return output;
    }

    // The search runs on the untrimmed text, so that offsets and outer white space stay those of
    // the input.
    QList<Span> spans;
    for (const PatternRule &rule : m_spanRules) {
        QRegularExpressionMatchIterator it = rule.expression.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            // An empty match would make a token that stands for nothing.
            if (match.capturedLength() > 0)
                spans.append(Span{match.capturedStart(), match.capturedLength()});
        }
    }
    // Earliest start first, and the longest first at the same start, so that the loop below can
    // take a span and drop what overlaps it. Of (0,5), (0,3), (4,4) and (6,2), the first ends at
    // 5, the next two start before 5 and are dropped, and (6,2) becomes the second token.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.start != b.start ? a.start < b.start : a.length > b.length;
    });

    // With spans (4,4) and (12,3), "USE L4X4 AT A36" becomes "USE __ZVK_P0__ AT __ZVK_P1__" while
    // position goes from 0 to 8 to 15.
    QString protectedText;
    QMap<QString, QString> tokens;
    qsizetype position = 0;
    int next = 0;
    for (const Span &span : std::as_const(spans)) {
        if (span.start < position)
            continue;
        const QString token = QStringLiteral("__ZVK_P%1__").arg(next++);
        protectedText += QStringView(text).mid(position, span.start - position);
        protectedText += token;
        tokens.insert(token, text.mid(span.start, span.length));
        position = span.start + span.length;
    }
    protectedText += QStringView(text).mid(position);

    output.success = true;
    if (tokens.isEmpty()) {
        output.protectedText = protectedText;
        output.protectionContext = emptyContext;
        output.mode = matchesAny(m_contextRules, trimmed) ? 2 : 1;
        return output;
    }
    // Tokens among neutral characters leave nothing to send, so the tokens are discarded and the
    // context is the empty object.
    if (residueIsEmpty(protectedText)) {
        output.mode = 0;
        output.protectionContext = emptyContext;
        return output;
    }
    output.protectedText = protectedText;
    output.protectionContext = compactJson(tokens);
    output.mode = matchesAny(m_contextRules, trimmed) ? 2 : 1;
    return output;
}

// Replacement happens after the checks and just when they have found no error. On failure
// output.text is the translation as received, tokens included.
RestoreOutput RuleProtectionUnit::restoreOne(const RestoreInput &input) const
{
    const FixedExpressions &fx = fixed();
    RestoreOutput output;
    output.id = input.id;
    output.text = input.translatedText;

    QMap<QString, QString> tokens;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(input.protectionContext, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        output.errors.append(QStringLiteral("Invalid opaque protection context"));
    } else {
        const QJsonObject object = document.object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            tokens.insert(it.key(), it.value().toString());
    }

    // Map keys come in string order, P10 before P2, but protectOne numbered the tokens from left
    // to right. Sorting by number gives the order they had in the source.
    QStringList expected = tokens.keys();
    std::stable_sort(expected.begin(), expected.end(), [](const QString &a, const QString &b) {
        return tokenNumber(a) < tokenNumber(b);
    });
    QStringList found;
    QRegularExpressionMatchIterator it = fx.protectionToken.globalMatch(output.text);
    while (it.hasNext())
        found.append(it.next().captured(0));
    // This one comparison catches a token that was lost, moved or invented by the translation.
    if (expected != found) {
        output.errors.append(QStringLiteral("Protected CAD token identity or relative order changed"));
        output.tokensLost = true;
    }

    // Overlapping occurrences count too: "__ZVK_P1__ZVK_P1__" must not pass as one.
    for (auto token = tokens.cbegin(); token != tokens.cend(); ++token) {
        const qsizetype count = output.text.count(token.key(), Qt::CaseSensitive);
        if (count != 1)
            output.errors.append(QStringLiteral("Protected token %1 occurred %2 times instead of once")
                                     .arg(token.key())
                                     .arg(count));
    }
    if (output.errors.isEmpty()) {
        // The order of replacement does not matter to the keys: the closing underscores keep
        // __ZVK_P1__ from matching inside __ZVK_P10__.
        for (auto token = tokens.cbegin(); token != tokens.cend(); ++token)
            output.text.replace(token.key(), token.value(), Qt::CaseSensitive);
    }
    // This runs after earlier errors too, where tokens still in the text add a second message.
    if (fx.protectionToken.match(output.text).hasMatch()) {
        output.errors.append(QStringLiteral("Unresolved protection token remains"));
        output.tokensLost = true;
    }

    output.success = output.errors.isEmpty();
    return output;
}

namespace {
// Up to 8 texts run on the calling thread; a list of 9 goes to the pool.
constexpr qsizetype kInlineBatchSize = 8;
}

QList<ProtectionOutput> RuleProtectionUnit::protectBatch(const QList<ProtectionInput> &inputs) const
{
    if (inputs.isEmpty())
        return {};
    // A handful of texts costs less than waking the pool (the planner sends
    // many batches of one to four).
    if (inputs.size() <= kInlineBatchSize) {
        QList<ProtectionOutput> results;
        results.reserve(inputs.size());
        for (const ProtectionInput &input : inputs)
            results.append(protectOne(input));
        return results;
    }
    // OrderedReduce appends in input order, so result i belongs to input i, and the reduce step
    // runs one at a time, so the list needs no lock. The call blocks, which keeps inputs valid for
    // the workers.
    return QtConcurrent::blockingMappedReduced<QList<ProtectionOutput>>(
        inputs,
        [this](const ProtectionInput &input) { return protectOne(input); },
        [](QList<ProtectionOutput> &results, const ProtectionOutput &output) { results.append(output); },
        QtConcurrent::OrderedReduce);
}

QList<RestoreOutput> RuleProtectionUnit::restoreBatch(const QList<RestoreInput> &inputs) const
{
    if (inputs.isEmpty())
        return {};
    if (inputs.size() <= kInlineBatchSize) {
        QList<RestoreOutput> results;
        results.reserve(inputs.size());
        for (const RestoreInput &input : inputs)
            results.append(restoreOne(input));
        return results;
    }
    return QtConcurrent::blockingMappedReduced<QList<RestoreOutput>>(
        inputs,
        [this](const RestoreInput &input) { return restoreOne(input); },
        [](QList<RestoreOutput> &results, const RestoreOutput &output) { results.append(output); },
        QtConcurrent::OrderedReduce);
}

// Duplicates are judged after protection: if a span rule matches the sizes, "USE L4X4" and "USE
// L5X5" both give "USE __ZVK_P0__" and one entry is kept. The order of first appearance is
// preserved and affects the fingerprint.
SanitizedContext RuleProtectionUnit::sanitizeContext(const QStringList &contextTexts) const
{
    QList<ProtectionInput> inputs;
    inputs.reserve(contextTexts.size());
    for (qsizetype i = 0; i < contextTexts.size(); ++i)
        inputs.append(ProtectionInput{QString::number(i), contextTexts.at(i), QString(), QString()});

    SanitizedContext result;
    QSet<QString> seen;
    for (const ProtectionOutput &output : protectBatch(inputs)) {
        if (!output.success || output.mode == 0 || seen.contains(output.protectedText))
            continue;
        seen.insert(output.protectedText);
        result.texts.append(output.protectedText);
    }
    // The separator keeps the lists "ab", "c" and "a", "bc" apart, which plain joining would hash
    // alike. An empty list hashes zero bytes and so has a fingerprint too.
    const QByteArray joined = result.texts.join(QChar(0x1F)).toUtf8();
    result.fingerprint = ruleFileFingerprint(joined);
    return result;
}
