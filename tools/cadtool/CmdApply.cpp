#include "CadTool.h"

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/NativeDxfParser.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUtf8StringView>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

const char applyUsageText[] = "apply --mode replace|append|prepend --translations MAP.json [--source-lang L] "
                              "[--target-lang L] [--font-scale F] [--format dxf|dwg] IN OUT";

int applyUsageError(const QString &message)
{
    CadTool::printError(message);
    CadTool::printError(QStringLiteral("usage: cadtool ") + QLatin1String(applyUsageText));
    return 1;
}

QByteArray jsonValue(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// One JSON object with the fields in the order of the result record.
void printWriteResult(const WriteResult &result)
{
    const QList<QPair<const char *, QJsonValue>> fields = {
        {"success", result.success},
        {"message", result.message},
        {"warnings", result.warnings},
        {"outputPath", result.outputPath},
        {"textsWritten", result.textsWritten},
        {"editsApplied", result.editsApplied},
        {"contrastCount", result.contrastCount},
        {"elapsedMs", result.elapsedMs},
    };
    QByteArray line = "{";
    for (const auto &[name, value] : fields) {
        if (line.size() > 1)
            line += ',';
        line += '"' + QByteArray(name) + "\":" + jsonValue(value);
    }
    line += "}\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
}

using TranslationList = QList<QPair<QString, QString>>;

// Fast reader for the common map: one flat JSON object whose keys are plain
// ASCII ids and whose values are strings, yielding the pairs exactly as a
// QJsonObject would iterate them (sorted by key, the last of repeated keys).
// Anything else (other values, non-ASCII keys, control characters, surrogate
// escapes, invalid UTF-8, malformed text) returns false, and the caller takes
// QJsonDocument's path, which accepts or reports it.
// Every key and value is a view into one block of UTF-16 (`pool`, which must
// outlive them): a map of a large drawing is one allocation, not two per text.
class FlatMapReader
{
public:
    // `json` is valid UTF-8; `pool` has room for json.size() units.
    FlatMapReader(const QByteArray &json, char16_t *pool)
        : m_at(json.constData())
        , m_end(json.constData() + json.size())
        , m_out(pool)
    {
    }

    bool read(TranslationList *map)
    {
        skipSpace();
        if (!take('{'))
            return false;
        skipSpace();
        if (take('}'))
            return atEnd();
        for (;;) {
            QString key;
            QString value;
            if (!readString(&key, true))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            if (!readString(&value, false))
                return false;
            map->append({std::move(key), std::move(value)});
            skipSpace();
            if (take('}'))
                return atEnd();
            if (!take(','))
                return false;
            skipSpace();
        }
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace()
    {
        while (m_at < m_end && isSpace(*m_at))
            ++m_at;
    }
    bool take(char c)
    {
        if (m_at < m_end && *m_at == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        skipSpace();
        return m_at == m_end;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // One character of valid UTF-8 at m_at, as one or two units.
    void decodeCharacter()
    {
        const auto byte = [this](int i) { return char32_t(static_cast<unsigned char>(m_at[i])); };
        const char32_t lead = byte(0);
        char32_t cp;
        if (lead < 0xE0) {
            cp = ((lead & 0x1F) << 6) | (byte(1) & 0x3F);
            m_at += 2;
        } else if (lead < 0xF0) {
            cp = ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            m_at += 3;
        } else {
            cp = ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
            m_at += 4;
        }
        if (cp < 0x10000) {
            *m_out++ = char16_t(cp);
        } else {
            *m_out++ = QChar::highSurrogate(cp);
            *m_out++ = QChar::lowSurrogate(cp);
        }
    }

    bool readString(QString *out, bool asciiOnly)
    {
        if (!take('"'))
            return false;
        char16_t *const begin = m_out;
        while (m_at < m_end) {
            const unsigned char c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                *out = QString::fromRawData(reinterpret_cast<const QChar *>(begin), m_out - begin);
                return true;
            }
            if (c < 0x20 || (asciiOnly && c >= 0x80))
                return false;
            if (c >= 0x80) {
                decodeCharacter();
                continue;
            }
            if (c != '\\') {
                *m_out++ = char16_t(c);
                ++m_at;
                continue;
            }
            if (asciiOnly)
                return false;
            if (++m_at >= m_end)
                return false;
            const char e = *m_at++;
            switch (e) {
            case '"': *m_out++ = u'"'; break;
            case '\\': *m_out++ = u'\\'; break;
            case '/': *m_out++ = u'/'; break;
            case 'b': *m_out++ = u'\b'; break;
            case 'f': *m_out++ = u'\f'; break;
            case 'n': *m_out++ = u'\n'; break;
            case 'r': *m_out++ = u'\r'; break;
            case 't': *m_out++ = u'\t'; break;
            case 'u': {
                if (m_end - m_at < 4)
                    return false;
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexDigit(m_at[i]);
                    if (digit < 0)
                        return false;
                    code = code * 16 + digit;
                }
                if (code >= 0xD800 && code <= 0xDFFF)
                    return false;
                m_at += 4;
                *m_out++ = char16_t(code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    const char *m_at;
    const char *m_end;
    char16_t *m_out;
};

bool readFlatMap(const QByteArray &json, TranslationList *map, QString *pool)
{
    if (!QUtf8StringView(json).isValidUtf8())
        return false;
    // No character takes fewer bytes than units; the pairs are at most
    // one per four quotes.
    *pool = QString(json.size(), Qt::Uninitialized);
    map->reserve(std::count(json.cbegin(), json.cend(), '"') / 4 + 1);
    if (!FlatMapReader(json, reinterpret_cast<char16_t *>(pool->data())).read(map))
        return false;
    const bool sorted = std::is_sorted(map->cbegin(), map->cend(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    if (!sorted) {
        // Small keys are sorted, not the pairs: the first four units of a
        // key in one number decide most comparisons (a shorter key's zero
        // padding sorts first, as the key does); equal ones compare whole.
        struct Order
        {
            quint64 head;
            quint32 index;
        };
        std::vector<Order> order(size_t(map->size()));
        for (size_t i = 0; i < order.size(); ++i) {
            const QString &key = map->at(qsizetype(i)).first;
            quint64 head = 0;
            for (qsizetype k = 0; k < 4; ++k)
                head = (head << 16) | (k < key.size() ? key.at(k).unicode() : 0u);
            order[i] = Order{head, quint32(i)};
        }
        std::stable_sort(order.begin(), order.end(), [map](const Order &a, const Order &b) {
            if (a.head != b.head)
                return a.head < b.head;
            return map->at(a.index).first < map->at(b.index).first;
        });
        TranslationList ordered;
        ordered.reserve(map->size());
        for (const Order &at : order)
            ordered.append(std::move((*map)[at.index]));
        *map = std::move(ordered);
    }
    // Of repeated keys the last one stands.
    qsizetype kept = 0;
    for (qsizetype i = 0; i < map->size(); ++i) {
        if (kept > 0 && (*map)[kept - 1].first == map->at(i).first)
            (*map)[kept - 1] = std::move((*map)[i]);
        else if (kept++ != i)
            (*map)[kept - 1] = std::move((*map)[i]);
    }
    map->resize(kept);
    return true;
}

// `pool` holds the texts of the map and must outlive it.
bool loadTranslations(const QString &path, TranslationList *map, QString *pool, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray json = file.readAll();
    if (readFlatMap(json, map, pool))
        return true;
    map->clear();
    *pool = QString();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object of entity id to translated text.").arg(path);
        return false;
    }
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isString()) {
            *error = QStringLiteral("The translation of %1 is not a string.").arg(it.key());
            return false;
        }
        map->append({it.key(), it.value().toString()});
    }
    return true;
}

// Parsing and patching a large drawing touch ~4 KB pages of heap ~35,000
// times (a page fault each, the dominant system cost on virtual machines).
// Grow the heap once, with room to spare, and ask for transparent huge pages
// on it; where the kernel declines, nothing changes but the faults.
void preferHugePageHeap()
{
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t hugePage = 2u << 20;
    constexpr int heapPad = 512 << 20; // address space, committed only when touched
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TOP_PAD, heapPad);
    mallopt(M_ARENA_MAX, 1);
    void *probe = std::malloc(hugePage);
    if (!probe)
        return;
    const auto from = (reinterpret_cast<std::uintptr_t>(probe) + hugePage - 1) & ~(hugePage - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(hugePage - 1);
    std::free(probe);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#endif
}

// The parse and the results live to the end of the process, which returns
// their memory at once: releasing them piece by piece (a few hundred
// thousand blocks on a large drawing) would only delay the exit once the
// output is committed. Held from a static, so leak checkers see it reachable.
struct ExitHeld
{
    QString mapTexts; // what the results' ids and texts point into
    ParseResult parse;
    QList<TranslationResult> results;
};

ExitHeld &heldToExit()
{
    static ExitHeld *const held = new ExitHeld;
    return *held;
}

int runApply(const QStringList &args)
{
    QString mode;
    QString mapPath;
    TaskConfig config;
    QStringList paths;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool takesValue = arg == QLatin1String("--mode") || arg == QLatin1String("--translations")
            || arg == QLatin1String("--source-lang") || arg == QLatin1String("--target-lang")
            || arg == QLatin1String("--font-scale") || arg == QLatin1String("--format");
        if (takesValue) {
            if (i + 1 >= args.size())
                return applyUsageError(QStringLiteral("%1 needs a value.").arg(arg));
            const QString value = args.at(++i);
            if (arg == QLatin1String("--mode")) {
                mode = value;
            } else if (arg == QLatin1String("--translations")) {
                mapPath = value;
            } else if (arg == QLatin1String("--source-lang")) {
                config.sourceLang = value;
            } else if (arg == QLatin1String("--target-lang")) {
                config.targetLang = value;
            } else if (arg == QLatin1String("--format")) {
                const QString format = value.trimmed();
                if (format.compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0)
                    config.cadOutputFormat = CadOutputFormat::Dwg;
                else if (format.compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0)
                    config.cadOutputFormat = CadOutputFormat::Dxf;
                else
                    return applyUsageError(QStringLiteral("Unknown format %1.").arg(value));
            } else {
                bool ok = false;
                config.drawingFontScale = value.toDouble(&ok);
                if (!ok || !std::isfinite(config.drawingFontScale))
                    return applyUsageError(QStringLiteral("--font-scale needs a number, such as 0.8."));
            }
        } else if (arg.startsWith(QLatin1String("--"))) {
            return applyUsageError(QStringLiteral("Unknown option %1.").arg(arg));
        } else {
            paths << arg;
        }
    }
    if (paths.size() != 2 || mapPath.isEmpty() || mode.isEmpty())
        return applyUsageError(QStringLiteral("apply needs --mode, --translations, IN and OUT."));

    if (mode == QLatin1String("replace"))
        config.cadWriteMode = CadWriteMode::Replace;
    else if (mode == QLatin1String("append"))
        config.cadWriteMode = CadWriteMode::Append;
    else if (mode == QLatin1String("prepend"))
        config.cadWriteMode = CadWriteMode::Prepend;
    else
        return applyUsageError(QStringLiteral("Unknown mode %1.").arg(mode));

    preferHugePageHeap();
    // The map and the drawing are independent: the map is read on a second
    // thread while the drawing is parsed. A bad map is still the first thing
    // reported, and a parse that would start the external converter (whose
    // snapshot outlives the run) waits for the map and stops if it is bad.
    ExitHeld &held = heldToExit();
    TranslationList translations;
    QString error;
    std::future<bool> mapRead = std::async(std::launch::async, [&mapPath, &translations, &held, &error] {
        return loadTranslations(mapPath, &translations, &held.mapTexts, &error);
    });
    std::optional<bool> mapOk;
    const auto mapLoaded = [&mapRead, &mapOk] {
        if (!mapOk)
            mapOk = mapRead.get();
        return *mapOk;
    };
    const QString &input = paths.at(0);
    const ParseProgressCallback waitBeforeConverter = [&mapLoaded](qint64, qint64 total) {
        return total >= 0 || mapLoaded();
    };
    // Replacing rewrites texts in place: the line segments and the texts'
    // facts, read only to lay out a second language beside the first, are
    // left out of its parse.
    NativeDxfParseOptions parseOptions;
    parseOptions.axisSegments = config.cadWriteMode != CadWriteMode::Replace;
    parseOptions.textFacts = parseOptions.axisSegments;
    held.parse = NativeDxfParser(parseOptions).parse(input, waitBeforeConverter);
    const ParseResult &parse = held.parse;
    if (!mapLoaded()) {
        CadTool::printError(error);
        return 1;
    }

    // Only the bilingual writer reads a result's source text.
    QHash<QString, QString> sourceTexts;
    if (config.cadWriteMode != CadWriteMode::Replace) {
        sourceTexts.reserve(parse.entities.size());
        for (const TextEntity &entity : parse.entities)
            sourceTexts.insert(DxfLocationIndex::keyOf(entity.id), entity.text);
    }
    QList<TranslationResult> &results = held.results;
    results.reserve(translations.size());
    for (auto &[id, text] : translations) {
        TranslationResult &result = results.emplaceBack();
        if (!sourceTexts.isEmpty())
            result.sourceText = sourceTexts.value(DxfLocationIndex::keyOf(id));
        result.id = std::move(id);
        result.translatedText = std::move(text);
        result.confidence = 1.0;
        result.success = true;
    }
    translations = {};
    sourceTexts = {};

    const WriteResult result = CadWriterRouter().writeAsWithConfig(input, results, paths.at(1), parse, config, {});
    printWriteResult(result);
    return result.success ? 0 : 1;
}

const bool applyRegistered = CadTool::registerCommand("apply", applyUsageText, &runApply);

} // namespace
