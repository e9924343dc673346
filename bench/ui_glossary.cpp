// The glossary page under load, each figure beside its floor in the same run:
// - the legacy import of 2,000 terms with the page shown (the earlier
//   version's file found by tryLegacyMigration, the question answered by
//   ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT, until the table shows them all)
//   against GlossaryRepository::importJson alone into a fresh database.
//   Target: at most 1.2x.
// - refreshRows over 10,000 terms, the page shown, against listAll alone.
//   Target: at most 3x. Also shown: the same into an empty table, where
//   every cell is new.
// CPU seconds of the GUI thread, the least of a few rounds: on a shared
// machine waiting for a core does not count. The databases live in /dev/shm when there is one:
// importJson commits every term on its own, and on a disk those flushes
// would hide the page's share.
//
//   bench_ui_glossary [IMPORT_TERMS [TABLE_TERMS [ROUNDS]]]

#include "BenchSupport.h"

#include "translation/resources/GlossaryRepository.h"
#include "ui/views/GlossaryPage.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTableWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include <time.h>

namespace {

// CPU seconds of the calling thread: the page, the repository and SQLite all
// run on it, while Qt's helper threads would blur a whole-process figure.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

QByteArray legacyJson(int count)
{
    QJsonArray terms;
    for (int i = 0; i < count; ++i)
        terms.append(QJsonObject{{QStringLiteral("source"), QStringLiteral("PUMP ROOM %1").arg(i)},
                                 {QStringLiteral("target"), QStringLiteral("水泵房 %1").arg(i)},
                                 {QStringLiteral("sourceLang"), QStringLiteral("en")},
                                 {QStringLiteral("domain"), i % 11 ? QStringLiteral("drawing") : QStringLiteral("hvac")},
                                 {QStringLiteral("note"), QStringLiteral("legacy <%1>").arg(i % 7)}});
    return QJsonDocument(terms).toJson(QJsonDocument::Compact);
}

std::shared_ptr<GlossaryRepository> openRepository(const QString &path)
{
    auto repository = std::make_shared<GlossaryRepository>(path);
    repository->setAccountScope(QStringLiteral("bench-account"));
    return repository;
}

// Runs the events of `milliseconds` (layout and first paint of a shown page).
void idle(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs events until the page's table shows `rows` rows, then the paint.
void settle(const GlossaryPage &page, int rows)
{
    const auto *table = page.findChild<QTableWidget *>();
    while (table->rowCount() != rows)
        QApplication::processEvents();
    QApplication::processEvents();
}

std::unique_ptr<GlossaryPage> shownPage(std::shared_ptr<GlossaryRepository> repository)
{
    // The first show looks for the legacy data too: not yet.
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    auto page = std::make_unique<GlossaryPage>(std::move(repository));
    page->resize(1180, 720);
    page->show();
    idle(200);
    qunsetenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT");
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/bench-ui-glossary-XXXXXX")
                                                                     : QString());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("data"))));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int importTerms = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 2000;
    const int tableTerms = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 10000;
    const int rounds = argc > 3 ? std::max(1, QString::fromLocal8Bit(argv[3]).toInt()) : 7;
    const QByteArray json = legacyJson(importTerms);

    const QString root = scratch.filePath(QStringLiteral("legacy"));
    QDir().mkpath(root + QStringLiteral("/glossary"));
    QFile file(root + QStringLiteral("/glossary/terms.v1.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return 1;
    }
    file.close();
    qputenv("ZVK_LEGACY_GLOSSARY_ROOT", QFile::encodeName(root));
    qputenv("ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT", "1");

    double importFloor = std::numeric_limits<double>::max();
    double importPage = std::numeric_limits<double>::max();
    for (int round = 0; round < rounds; ++round) {
        // The floor: the repository alone.
        {
            auto repository = openRepository(scratch.filePath(QStringLiteral("floor-%1.sqlite").arg(round)));
            QString error;
            const double start = threadCpuSeconds();
            const int saved = repository->importJson(json, nullptr, &error);
            importFloor = std::min(importFloor, threadCpuSeconds() - start);
            if (saved != importTerms) {
                std::fprintf(stderr, "importJson saved %d of %d: %s\n", saved, importTerms, qPrintable(error));
                return 1;
            }
        }
        // The same terms as the earlier version's file, found and imported by the shown page.
        {
            auto repository = openRepository(scratch.filePath(QStringLiteral("page-%1.sqlite").arg(round)));
            const std::unique_ptr<GlossaryPage> page = shownPage(repository);
            const double start = threadCpuSeconds();
            page->tryLegacyMigration();
            settle(*page, importTerms);
            importPage = std::min(importPage, threadCpuSeconds() - start);
            if (!repository->migrationCompleted()) {
                std::fprintf(stderr, "the legacy import did not complete\n");
                return 1;
            }
        }
    }
    std::printf("legacy import of %d terms, page shown: %.3f CPU s; importJson alone: %.3f CPU s; "
                "ratio %.2f (target <= 1.20)\n",
                importTerms, importPage, importFloor, importPage / importFloor);
    std::fflush(stdout);

    // refreshRows over a large glossary against listAll alone.
    auto repository = openRepository(scratch.filePath(QStringLiteral("table.sqlite")));
    QString error;
    if (repository->importJson(legacyJson(tableTerms), nullptr, &error) != tableTerms) {
        std::fprintf(stderr, "could not fill the table glossary: %s\n", qPrintable(error));
        return 1;
    }
    repository->setMigrationCompleted(true);
    const std::unique_ptr<GlossaryPage> page = shownPage(repository);
    settle(*page, tableTerms);
    double listFloor = std::numeric_limits<double>::max();
    double refresh = std::numeric_limits<double>::max();
    double fill = std::numeric_limits<double>::max();
    // Five calls in a row per round: each also frees what the one before
    // built, as a refresh frees the last refresh's terms.
    const int calls = 5;
    for (int round = 0; round < rounds; ++round) {
        double start = threadCpuSeconds();
        for (int call = 0; call < calls; ++call) {
            if (repository->listAll().size() != tableTerms) {
                std::fprintf(stderr, "listAll lost terms\n");
                return 1;
            }
        }
        listFloor = std::min(listFloor, (threadCpuSeconds() - start) / calls);
        // The table already shows the terms: what every change of a term costs.
        start = threadCpuSeconds();
        for (int call = 0; call < calls; ++call) {
            page->refreshRows();
            QApplication::processEvents();
        }
        refresh = std::min(refresh, (threadCpuSeconds() - start) / calls);
        // From an empty table (another account's empty glossary before).
        repository->setAccountScope(QStringLiteral("empty-account"));
        page->refreshRows();
        idle(50);
        {
            // Its own refresh comes next, measured.
            const QSignalBlocker quiet(repository.get());
            repository->setAccountScope(QStringLiteral("bench-account"));
        }
        idle(50);
        start = threadCpuSeconds();
        page->refreshRows();
        QApplication::processEvents();
        fill = std::min(fill, threadCpuSeconds() - start);
    }
    std::printf("refreshRows over %d terms shown: %.3f CPU s; listAll alone: %.3f CPU s; "
                "ratio %.2f (target <= 3.00)\n",
                tableTerms, refresh, listFloor, refresh / listFloor);
    std::printf("refreshRows of %d terms into an empty table: %.3f CPU s; ratio %.2f to listAll\n", tableTerms,
                fill, fill / listFloor);
    return 0;
}
