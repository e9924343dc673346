// Reading the update manifest beside parsing its bytes: a manifest of exactly
// 262144 bytes (the largest accepted) inside the service's envelope, with 30
// long release notes, read with parseAppUpdateManifest and parsed with
// QJsonDocument::fromJson in the same run (target: reading at most 2x the parse).

#include "BenchSupport.h"

#include "app/update/AppUpdateManifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

QByteArray manifest(qsizetype size)
{
    QJsonArray notes;
    for (int i = 0; i < 30; ++i)
        notes.append(QString(QStringLiteral("第%1项：").arg(i + 1) + QString(2800, QChar(u'修'))));
    QJsonObject update{{"version", "1.3.0-beta.2+77"},
                       {"minSupportedVersion", "0.9.025"},
                       {"title", "TelvoCAD 1.3"},
                       {"summary", QString(1500, QChar(u's'))},
                       {"releaseNotes", notes},
                       {"releaseDate", "2024-05-01T10:00:00.123Z"},
                       {"mandatory", false},
                       {"downloadPageUrl", "https://www.example.com/download.html"},
                       {"downloadUrl", "https://downloads.example.com/TelvoCAD-1.3.exe"},
                       {"sha256", QString(64, QChar(u'a'))}};
    const auto body = [&] {
        return QJsonDocument(QJsonObject{{"code", 20000}, {"success", true}, {"data", QJsonObject{{"update", update}}}})
            .toJson(QJsonDocument::Compact);
    };
    // Fill up to the exact size with a field the reader does not use.
    const qsizetype missing = size - body().size() - qsizetype(sizeof(",\"padding\":\"\"") - 1);
    update.insert("padding", QString(std::max<qsizetype>(missing, 0), QChar(u'p')));
    return body();
}

int sink = 0;

} // namespace

int main()
{
    const QByteArray bytes = manifest(TelvoUpdate::maxManifestBytes);
    const TelvoUpdate::AppUpdateManifestParseResult check = TelvoUpdate::parseAppUpdateManifest(bytes);
    if (!check.ok || check.manifest.releaseNotes.size() != 30) {
        std::fprintf(stderr, "bench manifest refused (%lld bytes): %s\n", qint64(bytes.size()),
                     qPrintable(check.errorMessage));
        return 1;
    }
    const double parse = BenchSupport::bestMicroseconds(50, [&] { sink += int(QJsonDocument::fromJson(bytes).isObject()); });
    const double reading =
        BenchSupport::bestMicroseconds(50, [&] { sink += int(TelvoUpdate::parseAppUpdateManifest(bytes).manifest.releaseNotes.size()); });
    std::printf("update manifest %lld bytes, 30 notes  fromJson %8.1f us  parseAppUpdateManifest %8.1f us  "
                "read/parse %.2fx (target <= 2.00x)\n",
                qint64(bytes.size()), parse, reading, reading / parse);
    return sink == -1;
}
