// libFuzzer target: the text rules of Office translation (placeholder
// protection and restore, the fragments a translation must keep, the
// missed-translation review) on arbitrary text, checking their invariants.
// The first byte chooses how the rest becomes text: UTF-8 or raw UTF-16 (lone
// surrogates, NUL), the source repeated to about 8,000 units or not.

#include "office/DocumentMissedTranslationDetector.h"
#include "office/DocumentProtection.h"
#include "office/DocumentTextPatterns_p.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

const char *const kLanguages[] = {"zh", "zh-CN", "en", "ru", "russian", "ja", "de", "auto", ""};

QString decode(const uint8_t *data, size_t size, bool utf16)
{
    if (utf16)
        return QString(reinterpret_cast<const QChar *>(data), qsizetype(size / 2));
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const QString from = QString::fromLatin1(kLanguages[data[1] % std::size(kLanguages)]);
    const QString to = QString::fromLatin1(kLanguages[(data[1] / 16) % std::size(kLanguages)]);
    data += 2;
    size -= 2;

    // Source and translation are split at the first 0x1F byte.
    size_t split = 0;
    while (split < size && data[split] != 0x1F)
        ++split;
    const bool utf16 = mode & 1;
    const bool strict = mode & 2;
    QString source = decode(data, split, utf16);
    const QString translation = split < size ? decode(data + split + 1, size - split - 1, utf16) : source;
    const bool repeated = (mode & 0x0C) == 0x0C && !source.isEmpty();
    if (repeated)
        source = source.repeated(qMax<qsizetype>(1, 8000 / source.size()));

    const ProtectedDocumentText p = DocumentProtection::protect(source, strict);
    check(p.ok && p.error.isEmpty());
    for (qsizetype i = 0; i < p.replacements.size(); ++i)
        check(p.replacements.at(i).token == QStringLiteral("__ZWK_P%1__").arg(i) && !p.replacements.at(i).span.isEmpty());
    const RestoredDocumentText untouched = DocumentProtection::restore(p.text, p);
    check(untouched.ok && untouched.text == source);

    const RestoredDocumentText restored = DocumentProtection::restore(translation, p);
    check(restored.ok == restored.violations.isEmpty());
    check(restored.text.startsWith(p.leadingControl) && restored.text.endsWith(p.trailingControl));
    const QString context = DocumentProtection::repairContext(translation, translation, p, restored.violations);
    check(QJsonDocument::fromJson(context.toUtf8()).object().contains(QLatin1String("protection_repair")));

    // The guarded search against the patterns as written, where those stay fast.
    if (!repeated && source.size() < 2000) {
        using namespace DocumentTextPatterns;
        for (SpanSet set : {SpanSet::Strict, SpanSet::Light, SpanSet::Technical})
            check(spans(source, set) == referenceSpans(source, set));
    }

    const QStringList fragments = DocumentProtection::reviewProtectedFragments(source, strict);
    for (const QString &fragment : fragments)
        check(!fragment.isEmpty() && source.contains(fragment));
    const DocumentMissedTranslationReview review =
        DocumentMissedTranslationDetector::review(source, translation, from, to, fragments);
    check(review.untranslatedFragments.isEmpty() == review.reason.isEmpty());
    for (const QString &fragment : review.untranslatedFragments)
        check(!fragment.isEmpty() && source.contains(fragment));
    const QString missedContext = DocumentMissedTranslationDetector::repairContext(source, translation, review);
    check(QJsonDocument::fromJson(missedContext.toUtf8()).object().contains(QLatin1String("partial_translation_repair")));
    TelvoDocumentTechnicalText::rangeIsPreservable(source, qint64(mode) % (source.size() + 1), qint64(data[0] % 8));
    return 0;
}
