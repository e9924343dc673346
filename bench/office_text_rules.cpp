// Office text rules on one core: protect, reviewProtectedFragments and the
// missed-translation review over 100,000 unit texts, and protect of one long
// run of letters and separators without digits, where the strict pattern as
// written rescans the rest of the run at every word boundary.
//   bench_office_text_rules

#include "office/DocumentMissedTranslationDetector.h"
#include "office/DocumentProtection.h"
#include "office/DocumentTextPatterns_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {

// The texts holding %1 are numbered by corpus(), the others recur word for word every 16 units.
const char *const kTexts[] = {
    "技术要求：未注尺寸公差按GB/T 1804-m执行。",
    "\t1. Install the pump P-101A on the skid before commissioning.\n",
    "See https://example.com/manual and C:\\Projects\\Plant\\spec-%1.docx for details.",
    "Contact support@example.com about order ZVK-%1-B.",
    "Сталь 40Х ГОСТ 4543-71, болт М12х1.5-6g, партия АБ-%1.",
    "ООО «Телво Инжиниринг» поставляет насосы серии НВ-%1.",
    "The \"MAIN-BUS/A\" feeder supplies the MCC room.",
    "Sheet%1",
    "N/A",
    "ISO 2768-mK",
    "Размеры в мм, допуски по ГОСТ 25347-82.",
    "压力表 PI-%1 安装在泵出口。",
    "Use ${customer_name} and {{order_id}} in the letter; %1 copies.",
    "Cable YJV-0.6/1kV 4×95+1×50 from panel AL-%1.",
    "The valve size is 100x200 mm and the flange is DN%1.",
    "二号楼 三层 配电室 设备布置图",
};

// One unit as the review takes it. corpus() fills it by position, so the order of the fields is
// part of its contract, and from is the source language handed to the review.
struct Unit
{
    QString source;
    QString translated;
    QString from;
};

// Cycles through kTexts, so unit i is the same on every run and the timings of two builds compare
// the same work.
QList<Unit> corpus(int count)
{
    QList<Unit> units;
    units.reserve(count);
    const int kinds = int(sizeof(kTexts) / sizeof(kTexts[0]));
    for (int i = 0; i < count; ++i) {
        QString text = QString::fromUtf8(kTexts[i % kinds]);
        // QString::arg warns when a text has no place marker, hence the test. The number runs from
        // 1 to 997 and then starts again: unit 7 becomes "Sheet8" and unit 23 "Sheet24".
        if (text.contains(QLatin1String("%1")))
            text = text.arg(i % 997 + 1);
        // A translation that keeps some of the source: the review has work.
        units.append({text, QStringLiteral("Translated text ") + text.left(8), QStringLiteral("auto")});
    }
    return units;
}

// Reading does not stop the timer, so each stage must take its figure before the next restart().
double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// Appends whole repeats until the length is reached and cuts off the excess, so the result has
// exactly length characters. "ab" with "-" gives 5,000 repeats for 15,000 characters and nothing
// to cut. Piece and separator must not both be empty, or the loop would not end.
QString longRun(const QString &piece, const QString &separator, int length)
{
    QString text;
    while (text.size() < length)
        text += piece + separator;
    text.truncate(length);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = 100000;
    const QList<Unit> units = corpus(count);

    QElapsedTimer timer;
    timer.start();
    qint64 tokens = 0;
    for (const Unit &unit : units)
        tokens += DocumentProtection::protect(unit.source, true).replacements.size();
    const double protect = seconds(timer);

    // The fragments are kept in unit order because the next stage looks them up by the same index.
    // Building them is charged to this stage and not to the missed-translation review.
    timer.restart();
    QList<QStringList> fragments;
    fragments.reserve(count);
    for (const Unit &unit : units)
        fragments.append(DocumentProtection::reviewProtectedFragments(unit.source, true));
    const double review = seconds(timer);

    timer.restart();
    // Adds one for each unit whose review leaves at least one fragment, however many fragments
    // that is.
    qint64 flagged = 0;
    for (qsizetype i = 0; i < units.size(); ++i) {
        const Unit &unit = units.at(i);
        flagged += !DocumentMissedTranslationDetector::review(unit.source, unit.translated, unit.from,
                                                              QStringLiteral("en"), fragments.at(i))
                        .untranslatedFragments.isEmpty();
    }
    const double missed = seconds(timer);

    timer.restart();
    // The reference search adds its span counts and the guarded search takes its own off, so zero
    // means equal totals. The long runs further down compare the span lists themselves.
    qint64 spans = 0;
    for (const Unit &unit : units)
        spans += DocumentTextPatterns::referenceSpans(unit.source, DocumentTextPatterns::SpanSet::Strict).size();
    const double referenceSearch = seconds(timer);
    timer.restart();
    for (const Unit &unit : units)
        spans -= DocumentTextPatterns::spans(unit.source, DocumentTextPatterns::SpanSet::Strict).size();
    const double fastSearch = seconds(timer);

    // The two span searches stay out of this sum, as they are a comparison beside the three stages
    // that the 5 s target covers.
    const double total = protect + review + missed;
    std::printf("%d unit texts (%lld tokens, %lld reviews with fragments left)\n", count, qlonglong(tokens),
                qlonglong(flagged));
    std::printf("  protect (strict)            %.3f s\n", protect);
    std::printf("  reviewProtectedFragments    %.3f s\n", review);
    std::printf("  missed-translation review   %.3f s\n", missed);
    std::printf("  all three                   %.3f s   target < 5 s on one core\n", total);
    std::printf("  strict span search: pattern as written %.3f s, guarded %.3f s%s\n", referenceSearch, fastSearch,
                spans == 0 ? "" : "  SPANS DIFFER");

    struct Long
    {
        const char *name;
        QString text;
    };
    // Three separators, because each joins the letters differently for the pattern; none of the
    // runs holds a digit.
    const Long longTexts[] = {
        {"\"ab-ab-...\"", longRun(QStringLiteral("ab"), QStringLiteral("-"), 15000)},
        {"\"аб.аб...\"", longRun(QStringLiteral("аб"), QStringLiteral("."), 15000)},
        {"\"ab ab ...\"", longRun(QStringLiteral("ab"), QStringLiteral(" "), 15000)},
    };
    for (const Long &entry : longTexts) {
        // The two times cover different work: fast is the whole of protect, slow the reference
        // span search alone. The comparison of the spans comes after both readings and is in
        // neither.
        timer.restart();
        const ProtectedDocumentText protectedText = DocumentProtection::protect(entry.text, true);
        const double fast = seconds(timer);
        timer.restart();
        const auto reference = DocumentTextPatterns::referenceSpans(entry.text, DocumentTextPatterns::SpanSet::Strict);
        const double slow = seconds(timer);
        const bool same = DocumentTextPatterns::spans(entry.text, DocumentTextPatterns::SpanSet::Strict) == reference;
        std::printf("protect of %d characters %s: %.1f ms   target < 50 ms (pattern as written: %.1f ms, %s spans, %lld tokens)\n",
                    int(entry.text.size()), entry.name, fast * 1000, slow * 1000, same ? "same" : "DIFFERENT",
                    qlonglong(protectedText.replacements.size()));
    }
    // The status is 0 whatever was measured; a missed target or differing spans show in the
    // printed lines alone.
    return 0;
}
