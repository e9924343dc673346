// Quality review plus missed-translation review of translated drawing texts,
// on one core: 100,000 real-shaped pairs, then one 20,000-character text
// (natural, and a repeated one that the review collapses).
//   bench_cad_text_rules

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/TranslationQualityRules.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>

#include <cstdio>
#include <ctime>

namespace {

// The texts are UTF-8. A %1 in either one is replaced by the same number on both sides, so
// numbering alone never makes a translation differ from its source.
struct Pair
{
    const char *source;
    const char *translation;
    const char *from;
    const char *to;
};

// Translations as a model returns them: good ones, unchanged ones, ones with
// leftovers, repeated output, codes that stay.
const Pair kPairs[] = {
    {"技术要求", "Technical requirements", "zh-CN", "en"},
    {"1. 未注尺寸公差按GB/T 1804-m。", "1. Untoleranced dimensions per GB/T 1804-m.", "zh-CN", "en"},
    {"3. 锐边倒钝，未注倒角C0.5。", "3. Break sharp edges, unspecified chamfers C0.5.", "zh-CN", "en"},
    {"材料：Q235B", "Material: Q235B", "zh-CN", "en"},
    {"图号：ZVK-M-%1", "Drawing No.: ZVK-M-%1", "zh-CN", "en"},
    {"配电箱 AL%1", "Distribution box AL%1", "zh-CN", "en"},
    {"配电箱 总开关", "Distribution box 总开关", "zh-CN", "en"},
    {"喷淋管 DN100", "Sprinkler pipe DN100", "zh-CN", "en"},
    {"风管 %1×320", "Duct %1×320", "zh-CN", "en"},
    {"框架柱", "框架柱", "zh-CN", "en"},
    {"{\\fSimSun|b0;技术要求}", "{\\fSimSun|b0;Technical requirements}", "zh-CN", "en"},
    {"说明：\\P1. 本图尺寸以毫米计。\\P2. 标高以米计。",
     "Notes:\\P1. Dimensions in millimetres.\\P2. Levels in metres.", "zh-CN", "en"},
    {"__ZVK_P0__钢筋 __ZVK_P1__", "__ZVK_P0__ rebar __ZVK_P1__", "zh-CN", "en"},
    {"1. 混凝土强度等级C30，垫层C15。", "1. Concrete grade C30, blinding C15.", "zh-CN", "en"},
    {"KL2(3) 300×%1", "KL2(3) 300×%1", "zh-CN", "en"},
    {"GENERAL NOTES", "总说明", "en", "zh-CN"},
    {"1. ALL DIMENSIONS ARE IN MILLIMETERS UNLESS OTHERWISE NOTED.", "1. 除另有说明外，所有尺寸均以毫米为单位。", "en",
     "zh-CN"},
    {"FIRE PUMP ROOM", "FIRE PUMP ROOM 消防泵房", "en", "zh-CN"},
    {"FIRE PUMP ROOM", "消防泵 ROOM", "en", "zh-CN"},
    {"CHECK VALVE DN%1", "止回阀 DN%1", "en", "zh-CN"},
    {"SUPPLY AIR DUCT %1x400", "送风管 %1x400", "en", "zh-CN"},
    {"EXHAUST FAN EF-%1", "排风机 EF-%1", "en", "zh-CN"},
    {"AHU-%1", "AHU-%1", "en", "zh-CN"},
    {"NOTE 1: SEE DWG A-201.", "注1：见图纸A-201。", "en", "zh-CN"},
    {"Install the pump on the concrete base", "将水泵安装在混凝土基础上将水泵安装在混凝土基础上", "en", "zh-CN"},
    {"Check the valve before use", "Check the valve before use", "en", "zh-CN"},
    {"Примечания", "Notes", "ru", "en"},
    {"3. Сталь 40Х ГОСТ 4543-71.", "3. Steel 40Kh GOST 4543-71.", "ru", "en"},
    {"кабель ВВГнг 3х2,5", "cable ВВГнг 3x2.5", "ru", "en"},
    {"Masstab 1:%1", "Scale 1:%1", "de", "en"},
    {"Teksto granda nur por testi.\\PAlia linio.", "Large text for testing only.\\PAnother line.", "auto", "en"},
    {"房间", "Room", "auto", "en"},
};

struct Totals
{
    qint64 retries = 0;
    qint64 missed = 0;
};

// Works in the order quality review, then missed-translation detector. The detector gets
// quality.text, the text as the review returns it, and not the raw translation. It is skipped
// after a blocking issue, so the missed count covers only pairs that got past the review. One pair
// can add to both totals.
void reviewPair(const QString &source, const QString &translation, const QString &from, const QString &to,
                Totals *totals)
{
    const TranslationQualityReview quality = TranslationQualityRules::review(source, translation, from, to);
    totals->retries += quality.needsRetry();
    if (!quality.hasBlockingIssue())
        totals->missed += CadMissedTranslationDetector::review(source, quality.text, from, to).status == 2;
}

// Times a single review in milliseconds. The strings are complete before the timer starts, and the
// totals are dropped because only the duration matters here.
double longText(const QString &source, const QString &translation, const QString &from, const QString &to)
{
    Totals totals;
    QElapsedTimer timer;
    timer.start();
    reviewPair(source, translation, from, to, &totals);
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const int count = 100000;
    // Follows the table, so a new pair needs no change here.
    const int kinds = int(sizeof(kPairs) / sizeof(kPairs[0]));
    // Holds finished QStrings, which keeps decoding and number replacement out of the timed loop.
    struct Texts
    {
        QString source, translation, from, to;
    };
    QList<Texts> texts;
    texts.reserve(count);
    for (int i = 0; i < count; ++i) {
        const Pair &pair = kPairs[i % kinds];
        // Numbers run from 1 to 997. As 997 is prime and the table has 32 pairs, a pair meets the
        // same number again only after 32 * 997 = 31,904 texts, so a numbered text occurs three or
        // four times in the 100,000. Pairs without %1 repeat every 32 texts.
        const QString number = QString::number(i % 997 + 1);
        texts.append({QString::fromUtf8(pair.source).replace(QLatin1String("%1"), number),
                      QString::fromUtf8(pair.translation).replace(QLatin1String("%1"), number),
                      QString::fromLatin1(pair.from), QString::fromLatin1(pair.to)});
    }

    // One warm-up pass builds the compiled patterns.
    Totals warm;
    // 100 texts pass through all 32 pairs three times, so each kind of text has been seen before
    // the timing starts. The counts go into a separate Totals and do not reach the printed ones.
    for (int i = 0; i < 100; ++i)
        reviewPair(texts.at(i).source, texts.at(i).translation, texts.at(i).from, texts.at(i).to, &warm);

    Totals totals;
    QElapsedTimer timer;
    timer.start();
    // CPU time beside wall time: on a busy machine the wall clock counts the
    // time the process waited for a core.
    const std::clock_t cpuStart = std::clock();
    // Runs on the calling thread over texts that already exist, so the measured time is that of
    // the two reviews and a little loop overhead.
    for (const Texts &t : std::as_const(texts))
        reviewPair(t.source, t.translation, t.from, t.to, &totals);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // clock() counts the CPU time of the process in ticks, and CLOCKS_PER_SEC turns the difference
    // into seconds.
    const double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    std::printf("pairs: %d, asking a retry: %lld, missed translations: %lld\n", count,
                static_cast<long long>(totals.retries), static_cast<long long>(totals.missed));
    std::printf("review + detector, one core: %.3f s wall, %.3f s CPU (target < 2 s), %.1f us CPU per pair\n",
                seconds, cpuSeconds, cpuSeconds * 1e6 / count);

    // 20,000 characters of notes: distinct numbered lines, then one repeated paragraph.
    QString notes;
    QString notesTranslated;
    // The length of notes alone ends the loop; notesTranslated gets the same number of lines but
    // its own length.
    for (int i = 0; notes.size() < 20000; ++i) {
        const Pair &pair = kPairs[i % kinds];
        // The roles are swapped: the translation column of the table becomes the source text, and
        // the source column its translation. The line number in front keeps lines distinct even
        // when their pair comes round again, and the escaped backslash writes a literal \P as the
        // line break.
        notes += QString::number(i) + QLatin1String(". ") + QString::fromUtf8(pair.translation).replace(QLatin1String("%1"), QString::number(i)) + QLatin1String("\\P");
        notesTranslated += QString::number(i) + QLatin1String(". ") + QString::fromUtf8(pair.source).replace(QLatin1String("%1"), QString::number(i))
            + QLatin1String("\\P");
    }
    notes.truncate(20000);
    const QString paragraph = QStringLiteral("Install the pump on the concrete base and check the valve. ");
    QString repeated;
    // The paragraph has 59 characters, so 339 copies make 20,001 and the cut below removes just
    // the final space. The text therefore ends on a whole sentence.
    while (repeated.size() < 20000)
        repeated += paragraph;
    repeated.truncate(20000);
    QString repeatedChinese;
    // This sentence has 18 characters, so 1,112 copies make 20,016. After the cut the last copy
    // keeps only two characters, and the text ends in an incomplete repeat.
    while (repeatedChinese.size() < 20000)
        repeatedChinese += QStringLiteral("将水泵安装在混凝土基础上并检查阀门。");
    repeatedChinese.truncate(20000);
    // Nearly periodic: every unit length fails only at the last character.
    const QString almost = QString(19999, QLatin1Char('a')) + QLatin1Char('b');
    // Markup only: no unit ever normalises to text.
    const QString markup = QStringLiteral("\\P__ZVK_P1__").repeated(20000 / 12);

    // The five calls differ in which side is long. Here both are, and no line occurs twice.
    const double natural = longText(notes, notesTranslated, QStringLiteral("en"), QStringLiteral("zh"));
    // A short source against a long repeated output, so the length and the repetition are on the
    // translation side only.
    const double collapsed = longText(QStringLiteral("Pump room notes"), repeated, QStringLiteral("en"), QStringLiteral("de"));
    // Source and translation both repeat, each with its own sentence.
    const double repeatedSource = longText(repeatedChinese, repeated, QStringLiteral("zh"), QStringLiteral("en"));
    // The same string serves as source and translation, so this is also an unchanged text.
    const double nearly = longText(almost, almost, QStringLiteral("en"), QStringLiteral("zh"));
    // The unit is 12 characters long and 20000 / 12 rounds down to 1,666, so the markup has 19,992
    // characters.
    const double markupOnly = longText(QStringLiteral("Pump"), markup, QStringLiteral("en"), QStringLiteral("zh"));
    // Each figure is one run without a warm-up of its own. The target is printed for comparison,
    // and the program returns 0 whatever the times are.
    std::printf("20,000-character text (target < 100 ms): notes %.1f ms, repeated output %.1f ms, "
                "repeated source %.1f ms, nearly periodic %.1f ms, markup only %.1f ms\n",
                natural, collapsed, repeatedSource, nearly, markupOnly);
    return 0;
}
