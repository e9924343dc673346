// Dictionary suggestions: 10,000 queries against the delivered dictionary,
// built from its own forms with typing slips, appended numbers and plurals,
// plus unrelated texts.
//   bench_dictionary [DICTIONARY_FILE]

#include "translation/resources/CadLocalDictionary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cstdio>

namespace {

// One lookup as the timed loop makes it; the source language is "auto" in each query, so the
// dictionary is not told which language the text was taken from.
struct Query
{
    QString text;
    QString source;
    QString target;
};

// Reads the dictionary file as plain JSON, apart from CadLocalDictionary, and draws entries at
// random until there are count queries. A file that cannot be opened, or has no entries, gives an
// empty list.
QList<Query> queries(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("entries")).toArray();
    const QStringList languages{QStringLiteral("zh-CN"), QStringLiteral("en"), QStringLiteral("ru")};
    // A fixed seed, so runs over the same file time the same queries.
    QRandomGenerator random(42);
    QList<Query> out;
    while (out.size() < count && !entries.isEmpty()) {
        const QJsonObject entry = entries.at(random.bounded(int(entries.size()))).toObject();
        const int from = random.bounded(3);
        // Steps one or two places round the three languages, so the target is never the source:
        // from = 2 gives (2 + 1 + 0) % 3 = 0 or (2 + 1 + 1) % 3 = 1.
        const int to = (from + 1 + random.bounded(2)) % 3;
        QString text = entry.value(QStringLiteral("translations")).toObject().value(languages.at(from)).toString();
        switch (random.bounded(5)) {
        case 0: // a slip: one character dropped
            // Texts of three characters or fewer stay whole.
            if (text.size() > 3)
                text.remove(random.bounded(int(text.size())), 1);
            break;
        case 1:
            // The upper bound is exclusive: the number is 1 to 39.
            text += QStringLiteral(" %1").arg(random.bounded(1, 40));
            break;
        case 2:
            text += languages.at(from) == QLatin1String("en") ? QStringLiteral("S") : QStringLiteral("层");
            break;
        case 3:
            // The entry's text goes in last, so a "%1" inside it is not taken for a place marker.
            text = QStringLiteral("NOTE %1: SEE DRAWING FOR DETAILS OF %2").arg(random.bounded(9)).arg(text);
            break;
        // About one query in five keeps the dictionary's own form.
        default:
            break;
        }
        out.append(Query{text, QStringLiteral("auto"), languages.at(to)});
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QCoreApplication::applicationDirPath()
                                        + QStringLiteral("/../Resources/rules/cad-dictionary.json");
    QElapsedTimer timer;
    timer.start();
    const CadLocalDictionary dictionary(path);
    if (!dictionary.isLoaded()) {
        std::fprintf(stderr, "%s\n", qPrintable(dictionary.lastError()));
        return 1;
    }
    // Taken before the queries are built, so the load figure covers the dictionary alone.
    const double loadMs = double(timer.nsecsElapsed()) / 1e6;
    const QList<Query> list = queries(path, 10000);

    // Both passes run the same queries, and only the applied flag differs.
    for (const bool applied : {false, true}) {
        qint64 hits = 0;
        qint64 exact = 0;
        timer.restart();
        for (const Query &q : list) {
            // The bools add up as 0 or 1. The time per query covers this lookup and the
            // suggestions call together.
            exact += dictionary.lookupExact(q.text, q.source, q.target, QStringLiteral("process_petrochemical"), applied).found;
            hits += !dictionary.suggestions(q.text, q.source, q.target, QStringLiteral("process_petrochemical"), applied, 3)
                         .isEmpty();
        }
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        std::printf("industry %s: %lld queries, %lld with suggestions, %lld exact, %.1f ms total, %.4f ms per query\n",
                    applied ? "applied    " : "not applied", static_cast<long long>(list.size()),
                    static_cast<long long>(hits), static_cast<long long>(exact), ms, ms / double(list.size()));
    }
    std::printf("load: %.1f ms\n", loadMs);
    return 0;
}
