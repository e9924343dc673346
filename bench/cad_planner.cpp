// Translation planning of large drawings: TranslationPlanner::createPlan end
// to end (annotation, roles, fragments, triage, protection, dictionary,
// contexts, requests) on 10,000 and 50,000 generated texts, then finalize
// with echoed answers.
//   bench_cad_planner [TEXTS...]
// Target: planning costs under 1% of the model time of the same drawing,
// i.e. 10,000 texts in under 1 s on one core.

#include "cad/analysis/TranslationPlanner.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// Used for plain labels, MTEXT and attributes alike. With only 24 entries for thousands of texts,
// most labels repeat many times, in English and in Chinese.
const QStringList kLabels{
    QStringLiteral("PUMP ROOM"),      QStringLiteral("STAIR"),          QStringLiteral("CORRIDOR"),
    QStringLiteral("ELECTRICAL ROOM"), QStringLiteral("STORAGE"),       QStringLiteral("OFFICE"),
    QStringLiteral("MEETING ROOM"),   QStringLiteral("TOILET"),         QStringLiteral("LOBBY"),
    QStringLiteral("FIRE PUMP"),      QStringLiteral("CONTROL PANEL"),  QStringLiteral("GENERAL NOTES"),
    QStringLiteral("Supply air duct"), QStringLiteral("Return air grille"), QStringLiteral("Gate valve"),
    QStringLiteral("泵房"),            QStringLiteral("楼梯间"),          QStringLiteral("配电室"),
    QStringLiteral("消防水池"),        QStringLiteral("走廊"),            QStringLiteral("办公室"),
    QStringLiteral("Check valve"),    QStringLiteral("Ground floor plan"), QStringLiteral("Roof drain"),
};

// Raw material of the sentences and of the second MTEXT line. "anchor" is also a term of
// glossary(), so it can occur in the middle of a sentence.
const QStringList kWords{QStringLiteral("concrete"), QStringLiteral("steel"),  QStringLiteral("pipe"),
                         QStringLiteral("insulated"), QStringLiteral("fixed"), QStringLiteral("removable"),
                         QStringLiteral("cover"),    QStringLiteral("bracket"), QStringLiteral("support"),
                         QStringLiteral("access"),   QStringLiteral("panel"),   QStringLiteral("wall"),
                         QStringLiteral("slab"),     QStringLiteral("sleeve"),  QStringLiteral("anchor")};

// A drawing-like mix: repeated room and equipment labels, dimensions and
// codes, notes that differ only in their numbers, sentences, MTEXT and
// attributes of block inserts. With `counted`, three texts in ten are
// quantities such as '12根' that can only be translated with their
// neighbours: every one of them gets its own nearby-text context.
QList<TextEntity> drawing(int count, bool counted)
{
    // A fixed seed: the same count and flag always give the same entities, so the timed runs and
    // the two thread settings plan identical input.
    QRandomGenerator random(20261217);
    QList<TextEntity> entities;
    entities.reserve(count);
    for (int i = 0; i < count; ++i) {
        TextEntity entity;
        // Ids count up from 100 in hexadecimal and are unique within one drawing.
        entity.id = QString::number(0x100 + i, 16).toUpper();
        // Coordinates in steps of 0.1 over a sheet of 20,000 by 14,000 units. The sheet does not
        // grow with the count, so 50,000 texts lie five times as dense as 10,000.
        entity.x = random.bounded(200000) / 10.0;
        entity.y = random.bounded(140000) / 10.0;
        entity.height = 2.5;
        entity.layer = QStringLiteral("A-ANNO-%1").arg(random.bounded(6));
        entity.properties.insert(QStringLiteral("entityType"), QStringLiteral("TEXT"));
        entity.properties.insert(QStringLiteral("dxfSection"), QStringLiteral("ENTITIES"));
        entity.properties.insert(QStringLiteral("sequenceIndex"), i);
        // One draw from 0 to 99 selects the kind: 30 % labels or quantities, 20 % dimensions and
        // codes, 20 % detail notes, 15 % sentences, 8 % MTEXT and 7 % attributes.
        const int kind = random.bounded(100);
        // Must be tested before the plain kind < 30 branch, whose share it takes over. The other
        // kinds keep their shares, so the two variants differ in this 30 % band.
        if (counted && kind < 30) {
            entity.text = QStringLiteral("%1%2").arg(random.bounded(1, 60)).arg(
                QStringList{QStringLiteral("根"), QStringLiteral("个"), QStringLiteral("套")}.at(random.bounded(3)));
        } else if (kind < 30) {
            entity.text = kLabels.at(random.bounded(int(kLabels.size())));
            // A quarter of the labels get a number from 1 to 11, as in "STAIR 7"; the others stay
            // exact repeats.
            if (random.bounded(4) == 0)
                entity.text += QStringLiteral(" %1").arg(random.bounded(1, 12));
        } else if (kind < 50) {
            // Four kinds with equal chances: a bare number, a pipe size from DN25 to DN275, a
            // sheet code from A-100 to A-399, and a scale.
            switch (random.bounded(4)) {
            case 0: entity.text = QString::number(random.bounded(100, 12000)); break;
            case 1: entity.text = QStringLiteral("DN%1").arg(25 * random.bounded(1, 12)); break;
            case 2: entity.text = QStringLiteral("A-%1").arg(random.bounded(100, 400)); break;
            default: entity.text = QStringLiteral("1:%1").arg(QList<int>{20, 50, 100, 200}.at(random.bounded(4))); break;
            }
        } else if (kind < 70) {
            // 29 details times 300 sheets give 8,700 possible texts that share one wording.
            entity.text = QStringLiteral("SEE DETAIL %1 ON SHEET A-%2").arg(random.bounded(1, 30)).arg(random.bounded(100, 400));
        } else if (kind < 85) {
            QStringList words;
            // The length, 4 to 9 words, is drawn once in the initialiser. Drawn in the condition,
            // it would change with each pass.
            for (int w = 0, n = random.bounded(4, 10); w < n; ++w)
                words.append(kWords.at(random.bounded(int(kWords.size()))));
            // There are at least four words here, so first() is valid. Only the first letter of
            // the sentence becomes a capital.
            words.first()[0] = words.first()[0].toUpper();
            entity.text = words.join(QLatin1Char(' ')) + QStringLiteral(" at %1 mm centres").arg(100 * random.bounded(1, 30));
        } else if (kind < 93) {
            // Overwrites the TEXT type set above for all kinds; the ATTRIB branch does the same.
            entity.properties.insert(QStringLiteral("entityType"), QStringLiteral("MTEXT"));
            // The doubled backslashes leave a font group in braces around the label, then a \P
            // paragraph break and a word, so the planner receives markup together with the text.
            entity.text = QStringLiteral("{\\fArial|b0|i0;%1}\\P%2").arg(kLabels.at(random.bounded(int(kLabels.size()))),
                                                                         kWords.at(random.bounded(int(kWords.size()))));
        } else {
            entity.properties.insert(QStringLiteral("entityType"), QStringLiteral("ATTRIB"));
            // Attributes whose indexes fall into the same group of four share an insert: 8 to 11
            // all give 80002 in hexadecimal. The base lies far above the text ids of the default
            // sizes, so the two ranges do not meet there.
            entity.properties.insert(QStringLiteral("insertHandle"), QString::number(0x80000 + i / 4, 16).toUpper());
            entity.properties.insert(QStringLiteral("attributeTag"), QStringLiteral("ROOM_NAME"));
            entity.text = kLabels.at(random.bounded(int(kLabels.size())));
        }
        entities.append(entity);
    }
    return entities;
}

// The source terms are lower case while labels such as "Gate valve" start with a capital, so the
// drawings contain them in another case.
GlossarySnapshot glossary()
{
    GlossarySnapshot snapshot;
    for (const auto &[source, target] : QList<QPair<QString, QString>>{{QStringLiteral("gate valve"), QStringLiteral("闸阀")},
                                                                       {QStringLiteral("check valve"), QStringLiteral("止回阀")},
                                                                       {QStringLiteral("roof drain"), QStringLiteral("屋面雨水斗")},
                                                                       {QStringLiteral("anchor"), QStringLiteral("锚栓")}}) {
        GlossaryTerm term;
        term.sourceTerm = source;
        term.targetTerm = target;
        snapshot.terms.append(term);
    }
    // Called on the complete snapshot, so a new term has to be appended before this line.
    GlossaryMatcher::prepare(&snapshot);
    return snapshot;
}

// CPU seconds of the whole process (all threads): what the work costs one
// core, whatever else the machine is running.
double processCpuSeconds()
{
    // The value counts from the start of the process, so only the difference of two readings is
    // meaningful. With several threads at work that difference can exceed the wall time.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

// Each argument is a text count. The run covers every combination of thread count, size and
// drawing variant, and returns 1 when the rules do not load or a plan fails. A missed target is
// only printed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QString::fromLocal8Bit(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {10000, 50000};

    // Relative to the executable and not to the current folder, so the program can be started from
    // anywhere as long as the Resources folder keeps its place beside the binary folder.
    const QString rules = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/rules/");
    auto protection = std::make_shared<RuleProtectionUnit>(rules + QStringLiteral("cad-protection.json"));
    auto dictionary = std::make_shared<CadLocalDictionary>(rules + QStringLiteral("cad-dictionary.json"));
    // Checked before anything is timed, because planning without rules or dictionary would measure
    // different work.
    if (protection->fingerprint().isEmpty() || !dictionary->isLoaded()) {
        std::fprintf(stderr, "rules or dictionary missing under %s\n", qPrintable(rules));
        return 1;
    }
    // One planner serves all runs, and the same protection and dictionary objects are shared with
    // it through the pointers. Loading them is therefore not part of the timings.
    const TranslationPlanner planner(protection, dictionary);
    const GlossarySnapshot terms = glossary();

    // Sets the limit of the global thread pool, first to one worker and then to the number of
    // cores. On a machine with a single core both passes use the same setting.
    for (const int threads : {1, QThread::idealThreadCount()}) {
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
        for (const int size : std::as_const(sizes)) {
          for (const bool counted : {false, true}) {
            const QList<TextEntity> entities = drawing(size, counted);
            // The best of three runs: the machine may be busy with other work.
            double planSeconds = 1e9;
            double planCpu = 1e9;
            TranslationPlan plan;
            // Each run overwrites the plan, so the check and the finalize step below work with the
            // plan of the last run.
            for (int run = 0; run < 3; ++run) {
                QElapsedTimer timer;
                timer.start();
                const double cpu = processCpuSeconds();
                // The quantities are Chinese: that drawing goes to English.
                plan = planner.createPlan(entities, QStringLiteral("auto"),
                                          counted ? QStringLiteral("en") : QStringLiteral("zh-CN"), QString(), false,
                                          terms, CadWriteMode::Replace, {});
                // The two minima are kept separately and may come from different runs.
                planCpu = std::min(planCpu, processCpuSeconds() - cpu);
                planSeconds = std::min(planSeconds, timer.nsecsElapsed() / 1e9);
            }
            if (!plan.ok) {
                std::fprintf(stderr, "plan failed: %s\n", qPrintable(plan.error));
                return 1;
            }
            QList<TranslationResult> answers;
            answers.reserve(plan.requests.size());
            // Stands in for the model: each request is answered under its own id with its own
            // text, so finalize gets a complete set of answers without any network wait.
            for (const TranslationRequest &request : plan.requests)
                answers.append(TranslationResult{request.id, request.text, request.text, 0.9, true, {}, {}});
            QElapsedTimer timer;
            timer.start();
            const QList<TranslationResult> results = planner.finalize(plan, answers);
            const double finalizeSeconds = timer.nsecsElapsed() / 1e9;
            // Scales the target with the size: 10,000 texts may take 1 s and 50,000 texts 5 s.
            const double target = size / 10000.0;
            // With one worker the verdict uses CPU time, which leaves out waiting for a busy core.
            // With more workers it uses wall time, because CPU time adds up over the threads and
            // would hide the gain from working in parallel.
            std::printf("%6d texts%s, %d worker thread(s): createPlan %.3f s wall, %.3f s CPU (target < %.1f s on one core: %s); "
                        "finalize %.3f s; %d groups, %d requests, %d direct, %d variants, %d results\n",
                        size, counted ? " (30% quantities)" : "", threads, planSeconds, planCpu, target, (threads == 1 ? planCpu : planSeconds) < target ? "met" : "MISSED",
                        finalizeSeconds, plan.uniqueTextCount, plan.apiUnitCount, int(plan.directResults.size()),
                        plan.contextVariantCount, int(results.size()));
            // Shows each line at once even when the output goes to a pipe or a file, where it
            // would otherwise stay in the buffer.
            std::fflush(stdout);
          }
        }
    }
    return 0;
}
