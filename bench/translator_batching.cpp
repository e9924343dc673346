// Cuts a list of translation requests into batches and builds the JSON body
// of every batch, as one translation call does before sending anything.
// Prints the time per size so that the growth can be read off.

#include "translation/client/DeepSeekTranslator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>

namespace {

// A drawing-like mix: long and short texts, short labels, some contexts.
QList<TranslationRequest> englishToChinese(int count)
{
    QList<TranslationRequest> requests;
    requests.reserve(count);
    for (int i = 0; i < count; ++i) {
        TranslationRequest r;
        // Padded to six digits, so 42 becomes "t000042" and ids have one length for all sizes used
        // here.
        r.id = QStringLiteral("t%1").arg(i, 6, 10, QLatin1Char('0'));
        // Equal fifths of each kind. Some texts repeat: the pump rooms take 97 values, the notes
        // 13 and the valves only 10, because i % 50 is limited to 3, 8, ... 48 here. The "RM" and
        // "Drawing" texts are different for every index.
        switch (i % 5) {
        case 0: r.text = QStringLiteral("PUMP ROOM %1").arg(i % 97); break;
        case 1: r.text = QStringLiteral("RM %1").arg(i); break;
        case 2: r.text = QStringLiteral("All pipe supports shall be hot-dip galvanized after fabrication, see note %1.").arg(i % 13); break;
        case 3:
            r.text = QStringLiteral("__ZVK_P0__ VALVE V%1").arg(i % 50);
            r.context = QStringLiteral(R"({"cad_role":"label","nearbyTexts":["PUMP ROOM","DN50"]})");
            break;
        default: r.text = QStringLiteral("Drawing %1").arg(i); break;
        }
        r.sourceLanguage = QStringLiteral("en");
        r.targetLanguage = QStringLiteral("zh-Hans");
        requests.append(r);
    }
    return requests;
}

// Chinese to Russian with fragment groups, which are reordered first.
QList<TranslationRequest> chineseToRussian(int count)
{
    QList<TranslationRequest> requests;
    requests.reserve(count);
    for (int i = 0; i < count; ++i) {
        TranslationRequest r;
        r.id = QStringLiteral("t%1").arg(i, 6, 10, QLatin1Char('0'));
        // Even indexes all share one text; odd ones cycle through 31 variants.
        r.text = (i % 2) ? QStringLiteral("给水泵房%1号").arg(i % 31) : QStringLiteral("设备基础详见结构专业施工图");
        // A quarter of the requests name a group. Index 213, for example, gets group "g2" and
        // position 3, so members of a group lie far apart in the list.
        if (i % 4 == 1)
            r.context = QStringLiteral(R"({"fragment_group":{"group_id":"g%1","position":%2}})").arg(i % 211).arg(i % 7);
        r.sourceLanguage = QStringLiteral("zh-Hans");
        r.targetLanguage = QStringLiteral("ru");
        requests.append(r);
    }
    return requests;
}

// The figures of one round, kept together so that the printed time belongs to the printed counts.
struct Measure
{
    double milliseconds = 0;
    qsizetype batches = 0;
    qint64 bodyBytes = 0;
};

Measure run(const QList<TranslationRequest> &requests, const DeepSeekTranslator &translator,
            const DeepSeekTranslator::Settings &settings)
{
    Measure best;
    // Larger than any real time, so the first round always replaces it.
    best.milliseconds = 1e300;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QList<QList<TranslationRequest>> batches = translator.splitBatches(requests, settings);
        qint64 bytes = 0;
        // Each body is a temporary, dropped once its size is added, so bodies do not pile up in
        // memory. The sum also gives the output a size to set against the time.
        for (const QList<TranslationRequest> &batch : batches)
            bytes += DeepSeekTranslator::requestPayload(batch, settings).size();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (ms < best.milliseconds)
            best = Measure{ms, batches.size(), bytes};
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const DeepSeekTranslator translator;
    // Read once, so splitting and body building work from the same settings in all runs.
    const DeepSeekTranslator::Settings settings = translator.settings();
    const struct
    {
        const char *name;
        QList<TranslationRequest> (*make)(int);
    } mixes[] = {{"en->zh", englishToChinese}, {"zh->ru", chineseToRussian}};

    out << "split + bodies, one thread, best of 3\n";
    for (const auto &mix : mixes) {
        // The sizes double, so linear work keeps us/request level while quadratic work doubles it
        // from row to row: 100 ms for 12,500 requests is 8 us each, and 50,000 at the same cost
        // take 400 ms.
        for (int count : {12500, 25000, 50000}) {
            // The list is made before `run` is entered, so generating it is not timed.
            const Measure m = run(mix.make(count), translator, settings);
            out << mix.name << "  " << count << " requests: " << QString::number(m.milliseconds, 'f', 1)
                << " ms, " << m.batches << " batches, " << m.bodyBytes << " body bytes, "
                << QString::number(m.milliseconds * 1000.0 / count, 'f', 2) << " us/request\n";
            // Shows each row as soon as it is measured, before a longer one starts.
            out.flush();
        }
    }
    return 0;
}
