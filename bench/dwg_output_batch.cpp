// DWG output and folder pre-conversion figures:
//  1. 20 DWG outputs requested while an output batch is open, against the
//     same 20 converted one by one, with a fake converter that takes 2 s to
//     start (the vendor converter's start-up is of that order);
//  2. time to the first delivered snapshot, and to the last, of a folder
//     pre-conversion of the DWG fixtures with the converter stand-in.
// Usage: bench_dwg_output_batch [drawings=20] [startMs=2000]
#include "product/AppIdentity.h"
#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaCacheStorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The source tree: ZVK_SOURCE_DIR, else two levels above the program (build/bin).
QString sourceDir()
{
    // An unset and an empty variable are treated alike.
    const QString given = qEnvironmentVariable("ZVK_SOURCE_DIR");
    return given.isEmpty() ? QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../..")).absolutePath()
                           : given;
}

// Makes the parent folders first and replaces an existing file. A short write counts as failure,
// as does a file that cannot be opened.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A drawing with a single TEXT entity and no header section. The number goes into the text, so no
// two inputs have the same bytes: i = 3 gives "T3".
QByteArray smallDxf(int i)
{
    return "0\r\nSECTION\r\n2\r\nENTITIES\r\n0\r\nTEXT\r\n5\r\n2A\r\n1\r\nT" + QByteArray::number(i)
           + "\r\n0\r\nENDSEC\r\n0\r\nEOF\r\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    // Test mode moves the QStandardPaths locations to separate test folders, away from the user's
    // own data.
    QStandardPaths::setTestModeEnabled(true);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const int startMs = argc > 2 ? QByteArray(argv[2]).toInt() : 2000;

    QTemporaryDir dir;
    // The environment is set up before the first DwgConverter call and before any thread starts;
    // the converter processes inherit it.
    qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", dir.filePath(QStringLiteral("base")).toUtf8());
    const QString source = sourceDir();
    const QString slowFake = dir.filePath(QStringLiteral("slow-converter"));
    // A shell script that sleeps, then hands its arguments on to the fake converter: 2000 ms
    // becomes "sleep 2". With exec, Python takes the shell's place instead of running as its
    // child.
    writeFile(slowFake, QStringLiteral("#!/bin/sh\nsleep %1\nexec /usr/bin/python3 %2 \"$@\"\n")
                                         .arg(startMs / 1000.0)
                                         .arg(source + QStringLiteral("/tests/fakeconverter/fake_oda_converter.py"))
                                         .toUtf8());
    // QFile creates files without the execute bit, and the script could not be started without it.
    QFile::setPermissions(slowFake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString script = dir.filePath(QStringLiteral("script.json"));
    writeFile(script, R"({"files": {"*": {"output": "dwg"}}})");
    qputenv("ZVK_FAKE_ODA_SCRIPT", script.toUtf8());
    qputenv("ZVK_ODA_FILE_CONVERTER", slowFake.toUtf8());

    // All inputs are written before the clock starts.
    QStringList dxfs;
    for (int i = 0; i < count; ++i) {
        dxfs << dir.filePath(QStringLiteral("in/d%1.dxf").arg(i));
        writeFile(dxfs.last(), smallDxf(i));
    }

    QElapsedTimer timer;
    timer.start();
    // Opened before the first thread and closed after the last has joined, so that each request
    // falls inside the batch.
    DwgConverter::beginOutputBatchPipeline();
    std::vector<std::thread> threads;
    std::atomic<int> ok = 0;
    // convertFromDxf returns its result, so a caller is held until its own output is settled. One
    // thread per drawing lets the requests wait together; a plain loop would make the second only
    // after the first had returned. The index is captured by value because the loop goes on
    // changing it.
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ok += DwgConverter::convertFromDxf(dxfs[i], dir.filePath(QStringLiteral("batched/d%1.dwg").arg(i))).success;
        });
    for (std::thread &t : threads)
        t.join();
    DwgConverter::endOutputBatchPipeline();
    // Taken after the batch is closed, so the time of closing it counts too.
    const qint64 batched = timer.elapsed();
    std::printf("%d DWG outputs in one open batch: %lld ms (%d ok), converter start %d ms\n", count,
                static_cast<long long>(batched), ok.load(), startMs);

    timer.restart();
    ok = 0;
    // Same inputs, but a separate output folder, so no file of the first run is in the way. At the
    // defaults, twenty separate starts would alone take 20 x 2 s = 40 s.
    for (int i = 0; i < count; ++i)
        ok += DwgConverter::convertFromDxf(dxfs[i], dir.filePath(QStringLiteral("alone/d%1.dwg").arg(i))).success;
    std::printf("%d DWG outputs one by one: %lld ms (%d ok)\n", count, static_cast<long long>(timer.elapsed()),
                ok.load());

    // The fixtures lie beside the source tree; without them this part is skipped and the run still
    // counts as successful.
    const QString fixtures = QDir(source + QStringLiteral("/../shared/fixtures")).absolutePath();
    if (!QFileInfo::exists(fixtures + QStringLiteral("/cad"))) {
        std::printf("folder pre-conversion skipped: no fixtures at %s\n", qPrintable(fixtures));
        return 0;
    }
    // Replaces the slow script, so its added sleep is not part of the folder figures.
    qputenv("ZVK_ODA_FILE_CONVERTER", (source + QStringLiteral("/tools/odafc-standin/odafc-standin")).toUtf8());
    const QString folder = dir.filePath(QStringLiteral("fixtures"));
    QDir().mkpath(folder);
    QStringList inputs;
    for (const QString &name : QDir(fixtures + QStringLiteral("/cad")).entryList({QStringLiteral("*.dwg")})) {
        // The conversion gets copies in the scratch folder, not the fixtures themselves.
        QFile::copy(fixtures + QStringLiteral("/cad/") + name, folder + QLatin1Char('/') + name);
        inputs << folder + QLatin1Char('/') + name;
    }
    timer.restart();
    // -1 marks that nothing has been delivered, and is printed as it stands if nothing ever is.
    qint64 first = -1;
    int delivered = 0;
    DwgConverter::beginInputBatchPipeline();
    // The callback stamps the first delivery and counts them all. Both variables are plain
    // integers, so this relies on deliveries coming one at a time.
    DwgConverter::preconvertDirectory(inputs, [&](const DwgBatchConversionResult &) {
        if (first < 0)
            first = timer.elapsed();
        ++delivered;
    }, nullptr);
    DwgConverter::endInputBatchPipeline();
    std::printf("folder pre-conversion of %lld DWG fixtures (stand-in): first snapshot %lld ms, all %d in %lld ms\n",
                static_cast<long long>(inputs.size()), static_cast<long long>(first), delivered,
                static_cast<long long>(timer.elapsed()));
    return 0;
}
