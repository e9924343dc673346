// Reading account replies beside parsing their bytes: a 100-entry ledger page
// and a 100-message list, each read with its reply reader and parsed with
// QJsonDocument::fromJson in the same run (target: reading at most 3x the
// parse). Then ledger pages whose entries carry 4 levels of 50 nested objects
// without the keys asked for, at 50, 100 and 200 entries: the time per byte
// must stay flat (linear in the reply size).

#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/CommerceLedgerReader.h"

#include "BenchSupport.h"


#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>

using namespace TelvoCommerce;

namespace {

// Builds the bytes of a whole reply, with the records under "data" as compare() and main() later
// unwrap them. Scenes rotate with the index (0 is cad, 1 recharge, 2 refund, 3 cad again), and
// "total" is three times the entries, so the page claims to be one part of a longer ledger.
QByteArray ledgerReply(int entries, bool nested)
{
    QJsonArray records;
    for (int i = 0; i < entries; ++i) {
        QJsonObject entry{{"id", QString::number(100000 + i)},
                          {"createdAt", "2024-05-01T10:00:00+08:00"},
                          {"scene", i % 3 == 0 ? "cad" : i % 3 == 1 ? "recharge" : "refund"},
                          {"description", QStringLiteral("翻译计费：drawing-%1.dwg").arg(i)},
                          {"fileCount", 3},
                          {"pageCount", 12},
                          {"completedFileCount", 2},
                          {"progress", "2 / 3"},
                          {"deductedPower", -36},
                          {"balanceAfter", 1000 - i}};
        if (nested) {
            // 4 levels, 50 objects each, none holding a key the reader asks for.
            QJsonObject level{{"leaf", 1}};
            // Each pass wraps the previous level under "next" beside 49 small siblings, which
            // makes 50 objects per level. Four passes put 200 objects below "extra" in each entry,
            // so a 200-entry page carries 40,000 of them.
            for (int depth = 0; depth < 4; ++depth) {
                QJsonObject wrapper;
                for (int k = 0; k < 49; ++k)
                    wrapper.insert(QStringLiteral("s%1").arg(k), QJsonObject{{"x", k}, {"y", "z"}});
                wrapper.insert(QStringLiteral("next"), level);
                level = wrapper;
            }
            entry.insert("extra", level);
        }
        records.append(entry);
    }
    const QJsonObject reply{{"code", 0},
                            {"data", QJsonObject{{"records", records},
                                                 {"total", entries * 3},
                                                 {"summary", QJsonObject{{"balance", 900}, {"todayExpense", 36}}}}}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// The start times lie in the past, whether taken as seconds or milliseconds, and the expiry is in
// 2099, so the current time passed in by main() falls between them.
QByteArray messageReply(int count)
{
    QJsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(QJsonObject{{"id", QStringLiteral("m%1").arg(i)},
                                 {"title", QStringLiteral("公告 %1").arg(i)},
                                 {"content", "新版本已发布，请及时更新。"},
                                 {"buttonText", "查看"},
                                 {"buttonUrl", "https://example.com/notes"},
                                 {"frequency", i % 2 ? "daily" : "once"},
                                 {"priority", i % 5},
                                 {"startsAt", 1700000000 + i},
                                 {"expiresAt", "2099-01-01T00:00:00Z"}});
    return QJsonDocument(QJsonObject{{"code", 0}, {"data", QJsonObject{{"items", items}}}})
        .toJson(QJsonDocument::Compact);
}

// Collects a result from every timed call, so the optimizer cannot drop the measured work as
// unused.
int sink = 0;

// Times parsing and reading separately: `read` gets the already parsed "data" value, so its figure
// holds no parsing, while the parse figure covers the full bytes including the envelope. The ratio
// is only printed; a missed target does not fail the run.
void compare(const char *name, const QByteArray &bytes, const std::function<int(const QJsonValue &)> &read)
{
    // Parsed once, outside both timings. The value keeps its own reference to the JSON data, so it
    // outlives the temporary document.
    const QJsonValue value = QJsonDocument::fromJson(bytes).object().value("data");
    const double parse = BenchSupport::bestMicroseconds(200, [&] { sink += int(QJsonDocument::fromJson(bytes).isObject()); });
    const double reading = BenchSupport::bestMicroseconds(200, [&] { sink += read(value); });
    std::printf("%-22s %7lld bytes  parse %9.1f us  read %9.1f us  read/parse %.2fx (target <= 3.00x)\n", name,
                qint64(bytes.size()), parse, reading, reading / parse);
}

} // namespace

int main()
{
    compare("ledger, 100 entries", ledgerReply(100, false),
            [](const QJsonValue &v) { return int(parseLedgerPage(v, LedgerQuery{}).records.size()); });
    // The clock is queried inside the lambda, so its small cost counts towards the read time.
    compare("messages, 100", messageReply(100), [](const QJsonValue &v) {
        return int(parseStartupMessages(v, QDateTime::currentDateTimeUtc()).size());
    });

    std::printf("nested ledger entries (4 levels of 50 objects each):\n");
    double first = 0;
    // The smallest page must come first, since its rate becomes the base for the others.
    for (int entries : {50, 100, 200}) {
        const QByteArray bytes = ledgerReply(entries, true);
        const QJsonValue value = QJsonDocument::fromJson(bytes).object().value("data");
        const double reading =
            BenchSupport::bestMicroseconds(5, [&] { sink += int(parseLedgerPage(value, LedgerQuery{}).records.size()); });
        // Dividing by size exposes growth: a linear reader stays near 1.00x, while a quadratic one
        // would show about 2x at 100 entries and 4x at 200.
        const double perKilobyte = reading / (bytes.size() / 1024.0);
        // Zero means no base yet, so the first row compares with itself and prints 1.00x.
        if (first == 0)
            first = perKilobyte;
        std::printf("  %3d entries %9lld bytes  read %10.1f us  %.2f us/KiB  (%.2fx the 50-entry rate; "
                    "linear: ~1.00x)\n",
                    entries, qint64(bytes.size()), reading, perKilobyte, perKilobyte / first);
    }
    // Using the sum here keeps it observable; the exit code says nothing about the targets.
    return sink == -1;
}
