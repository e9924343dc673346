/*
 * Plans the byte edits that give translated Chinese text in a DXF a text style whose font can show
 * it. A target goes through a text filter, a lookup of the style its record names, and a verdict
 * on that style from the STYLE table; where needed, one new style per source style is derived and
 * the record pointed at it. TableScanner reads the table from the file's front,
 * CadEntityStyleSlots remembers where records name their style, and CadStyleTableAhead can run the
 * table scan on another thread. Offsets refer to the indexed file, so it must not change between
 * parse and edit.
 */
#include "cad/dxf/CadChineseTextStyles.h"

#include "base/AsciiBytes.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfParts.h"
#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/DxfSpanPairs.h"
#include "cad/dxf/DxfTextCodecs.h"
#include "cad/dxf/DxfVersion.h"
#include "cad/dxf/MTextWritePlanner.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>

namespace {

constexpr qint64 maxRecordBytes = 8388608;
// The scan gives up when a pair begins beyond this offset (32 MiB) and the tables have not ended
// by then.
constexpr qint64 maxScanOffset = 33554432;
constexpr qint64 lineEndProbe = 4096;
constexpr quint32 fontFlagMask = 50331648; // bits 24 and 25 of group 1071
// These bits lie below the two that fontFlagMask keeps, so OR-ing them with a source style's flags
// loses nothing of either.
constexpr quint32 chineseFontFlags = 34306;

// A "\f...;" or "\F...;" font code: a backslash-f with a ";" anywhere after it.
bool hasInlineFontCode(const QString &text)
{
    // The "f" has to stand before the last semicolon. Without a semicolon the index is -1 and the
    // loop does not run.
    const qsizetype lastSemicolon = text.lastIndexOf(QLatin1Char(';'));
    for (qsizetype i = 0; i + 2 <= lastSemicolon; ++i) {
        if (text[i] == QLatin1Char('\\') && (text[i + 1] == QLatin1Char('f') || text[i + 1] == QLatin1Char('F')))
            return true;
    }
    return false;
}

const QRegularExpression &specialCodePattern()
{
    // Built on first use and then shared; the planner matches with it from several threads.
    static const QRegularExpression pattern(QStringLiteral(R"(%%\d{3}|\\M\+[1-5][0-9A-Fa-f]{4}|%<)"));
    return pattern;
}

// True when some code point of the text passes; an unpaired surrogate
// counts as U+FFFD.
template<typename Test>
bool anyCodePoint(const QString &text, Test test)
{
    // Stops at the first code point that passes. A test that returns false throughout turns this
    // into a plain walk over the text, which writesNewHan uses to collect characters.
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text.at(i).unicode();
        char32_t cp = unit;
        if (QChar::isSurrogate(unit)) {
            if (QChar::isHighSurrogate(unit) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(unit, text.at(i + 1).unicode());
                ++i;
            } else {
                cp = QChar::ReplacementCharacter;
            }
        }
        if (test(cp))
            return true;
    }
    return false;
}

bool isHan(char32_t cp)
{
    // The comparison spares ASCII the script lookup. Full-width punctuation belongs to no single
    // script, so a text with nothing but that has no Han.
    return cp >= 0x80 && QChar::script(cp) == QChar::Script_Han;
}

bool hasHan(const QString &text)
{
    return anyCodePoint(text, isHan);
}

// Chinese that the entity does not show already: a translation that only
// keeps the source's own Chinese (a Chinese drawing translated into English)
// needs no new font; the source's style shows those characters now.
bool writesNewHan(const QString &text, const QString &source)
{
    if (!hasHan(text))
        return false;
    // Sorted on the stack: a set per text cost an allocation for each.
    QVarLengthArray<char32_t, 128> shown;
    // For the source "阀门", the text "阀 valve" brings nothing new, while "阀体" does because of "体".
    anyCodePoint(source, [&shown](char32_t cp) {
        if (isHan(cp))
            shown.append(cp);
        // Returning false keeps the walk going, so the whole source is collected.
        return false;
    });
    std::sort(shown.begin(), shown.end());
    return anyCodePoint(text, [&shown](char32_t cp) {
        return isHan(cp) && !std::binary_search(shown.cbegin(), shown.cend(), cp);
    });
}

bool hasSpecialCode(const QString &text)
{
    // One pass for both tests: a C1 control or private-use code point, and
    // whether '%' or a backslash (with which every alternative of the
    // pattern starts) occurs at all.
    const char16_t *data = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    bool mayMatch = false;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = data[i];
        if (unit < 0x80) {
            mayMatch = mayMatch || unit == u'%' || unit == u'\\';
            continue;
        }
        char32_t cp = unit;
        if (QChar::isSurrogate(unit)) {
            if (!QChar::isHighSurrogate(unit) || i + 1 >= size || !QChar::isLowSurrogate(data[i + 1]))
                continue; // U+FFFD: neither
            cp = QChar::surrogateToUcs4(unit, data[++i]);
        }
        // ASCII has been dealt with above, so the first test means 0x80 to 0x9f.
        if (cp <= 0x9f || DxfTextCodecs::isPrivateUse(cp))
            return true;
    }
    if (!mayMatch)
        return false;
    // 1 is a match and 0 is none; -1 means the hand-written test could not decide, and the slower
    // expression is run for those texts alone.
    const int byHand = cadSpecialCodeByHand(text);
    return byHand > 0 || (byHand < 0 && specialCodePattern().match(text).hasMatch());
}

// "AC" (as written) and a whole number of at least `minimum`.
bool versionAtLeast(const QString &version, int minimum)
{
    return dxfVersionNumber(version, true) >= minimum;
}

// R11/R12 (AC1009): STYLE records without handles, subclass markers or
// TrueType families; Chinese comes from an SHX big font.
bool isLegacyStyleTable(const QString &version)
{
    return dxfVersionNumber(version, true) == 1009;
}

// Whether the plan may add styles to the drawing at all: from R13 on the
// new records take handles, so $HANDSEED must be there to raise.
bool stylesCanBeAdded(const ParseResult &parse)
{
    // A version below 1012 other than 1009 gets no styles, and its texts are reported as unstyled
    // instead.
    return isLegacyStyleTable(parse.dxfVersion)
        || (versionAtLeast(parse.dxfVersion, 1012) && parse.handseedValueOffset >= 0);
}

// On failure *number keeps its old value. A value such as "3.0" is not a whole number here.
bool parseWhole(const QByteArray &value, qint64 *number)
{
    bool ok = false;
    const qint64 parsed = value.trimmed().toLongLong(&ok, 10);
    if (ok)
        *number = parsed;
    return ok;
}

bool parseFinite(const QByteArray &value, double *number)
{
    bool ok = false;
    const double parsed = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(parsed))
        return false;
    *number = parsed;
    return true;
}

// Accepts 1 to 16 hexadecimal digits, the width of 64 bits, and refuses zero. The digit test comes
// first because toULongLong would also take a sign or a "0x" prefix.
bool parseHandle(const QByteArray &value, quint64 *handle)
{
    const QByteArray trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 16)
        return false;
    for (char c : trimmed) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    bool ok = false;
    const quint64 parsed = trimmed.toULongLong(&ok, 16);
    if (!ok || parsed == 0)
        return false;
    *handle = parsed;
    return true;
}

// One STYLE record as the scan saw it. A default one also serves as a placeholder that reserves
// the name of a style the plan adds.
struct StyleEntry
{
    QMap<int, QByteArray> groups; // trimmed values; 100 and extended data left out
    QByteArray family;
    // Holds just the bits under fontFlagMask, taken from group 1071 of the ACAD extended data.
    quint32 fontFlags = 0;
    // Becomes false when a group code occurs twice: groups holds one value per code, so such a
    // record could not be copied faithfully.
    bool ordinaryShaped = true;
};

// The planner's view of the STYLE table. An offset of -1 means not found; when ok is false the
// other fields hold their defaults.
struct StyleTableScan
{
    bool ok = false;
    // The highest handle met in the TABLES section, whatever the table; new styles are numbered
    // above it.
    quint64 maxHandle = 0;
    QByteArray tableHandle;
    qint64 entryCount = -1;
    qint64 recordCount = 0; // STYLE records the table holds
    // Position and length of the value of the table's group 70, which the plan overwrites with the
    // new count.
    qint64 countOffset = -1;
    qint64 countLength = 0;
    // Where the group code line of ENDTAB begins; new STYLE records are inserted here and so
    // become the table's last entries.
    qint64 endTabOffset = -1;
    bool hasAcadAppId = false;
    QHash<QByteArray, StyleEntry> styles; // by trimmed, upper-cased name
};

// Follows sections, tables and records of the front of the file until the
// TABLES section closes (or ENTITIES / BLOCKS begins).
class TableScanner
{
public:
    // `legacy`: a drawing before R13, whose tables carry no handles.
    TableScanner(QFile &file, bool legacy) : m_reader(&file), m_legacy(legacy) {}

    // Walks the file, closes the last record and then requires exactly one STYLE table with its
    // count and its end. A failure returns a fresh result, so half-read values do not reach the
    // caller.
    StyleTableScan scan()
    {
        StyleTableScan result;
        if (!walk(&result))
            return StyleTableScan();
        // A file that ends inside a record leaves it open. Closing it must come before the test of
        // m_failed, which a duplicate name sets here.
        finishRecord(&result);
        // The entry count is only a hint to readers: exporters write one
        // that differs from the records (LibreCAD writes 3 for a table of
        // one), and a re-save writes the real one. Before R13 the table
        // has no handle.
        if (m_failed || m_styleTables != 1 || result.endTabOffset < 0 || result.countOffset < 0
            || result.entryCount < 0 || (result.tableHandle.isEmpty() && !m_legacy))
            return StyleTableScan();
        result.recordCount = m_styleRecords;
        result.ok = true;
        return result;
    }

private:
    // Which name the next group 2 supplies; group 2 is also used inside records, where it means
    // something else.
    enum class Pending { None, SectionName, TableName };

    // Returns true once the tables have been passed or the file ends, and false when something
    // makes the table unusable. It does not judge completeness; scan() does.
    bool walk(StyleTableScan *result)
    {
        DxfPairRecord pair;
        QString error;
        for (;;) {
            // The reader also stops at the end of the file; an empty error tells that apart from a
            // failure.
            if (!m_reader.next(&pair, &error))
                return error.isEmpty();
            if (pair.codeOffset > maxScanOffset)
                return false;
            // Only record types and section or table names are compared.
            const bool named = pair.code == 0 || (pair.code == 2 && m_pending != Pending::None);
            const QByteArray value = named ? pair.value.trimmed().toUpper() : QByteArray();
            if (pair.code == 0) {
                // Group 0 opens the next record, so the previous one has to be stored before the
                // state is changed.
                finishRecord(result);
                m_pending = Pending::None;
                if (value == "SECTION") {
                    m_pending = Pending::SectionName;
                    m_section.clear();
                } else if (value == "ENDSEC") {
                    if (m_section == "TABLES")
                        return true;
                    m_section.clear();
                } else if (m_section == "TABLES") {
                    if (!startRecord(value, pair, result))
                        return false;
                }
                continue;
            }
            if (pair.code == 2 && m_pending == Pending::SectionName) {
                m_pending = Pending::None;
                m_section = value;
                // Tables that came after these sections are not read; without a STYLE table by
                // now, scan() reports failure.
                if (value == "ENTITIES" || value == "BLOCKS")
                    return true;
                continue;
            }
            if (m_section != "TABLES")
                continue;
            // Before R13 table records have no handles, and a dimension
            // style's group 5 is the name of its arrow block.
            if ((pair.code == 5 || pair.code == 105) && !m_legacy) {
                // An unreadable handle fails the scan: maxHandle could otherwise be too low and a
                // new style might take a handle already in use.
                quint64 handle = 0;
                if (!parseHandle(pair.value, &handle))
                    return false;
                result->maxHandle = qMax(result->maxHandle, handle);
            }
            if (pair.code == 2 && m_pending == Pending::TableName) {
                m_pending = Pending::None;
                m_table = value;
                if (value == "STYLE") {
                    ++m_styleTables;
                    // The head lasts until the next group 0. Its handle and count are the table's
                    // own, not those of a style.
                    m_inStyleTableHead = true;
                }
                continue;
            }
            if (!recordPair(pair, result))
                return false;
        }
    }

    // Called for each group 0 inside TABLES. It ends the table head, then opens a table, closes
    // one, or begins a STYLE or APPID record; other records are passed over. False rejects the
    // file.
    bool startRecord(const QByteArray &type, const DxfPairRecord &pair, StyleTableScan *result)
    {
        m_inStyleTableHead = false;
        if (type == "TABLE") {
            m_pending = Pending::TableName;
            m_table.clear();
            return true;
        }
        if (type == "ENDTAB") {
            if (m_table == "STYLE") {
                // A second end would leave two places for the insertion, so the scan is refused.
                if (result->endTabOffset >= 0)
                    return false;
                result->endTabOffset = pair.codeOffset;
            }
            m_table.clear();
            return true;
        }
        if (m_table == "STYLE" && type == "STYLE") {
            ++m_styleRecords;
            m_inStyle = true;
            m_style = StyleEntry();
            m_styleName.clear();
            m_styleHasName = false;
            m_xdataApp.clear();
        } else if (m_table == "APPID" && type == "APPID") {
            m_inAppId = true;
        }
        return true;
    }

    // Sends a pair to the table head, an APPID record or a STYLE record, whichever is open, and
    // ignores the rest.
    bool recordPair(const DxfPairRecord &pair, StyleTableScan *result)
    {
        if (m_inStyleTableHead) {
            if (pair.code == 5 && result->tableHandle.isEmpty())
                result->tableHandle = pair.value.trimmed();
            if (pair.code == 70) {
                // A repeated count is refused because a single value is replaced later.
                if (result->countOffset >= 0)
                    return false;
                qint64 count = 0;
                if (!parseWhole(pair.value, &count))
                    return false;
                result->entryCount = count;
                result->countOffset = pair.valueOffset;
                result->countLength = pair.valueLength;
            }
            return true;
        }
        if (m_inAppId) {
            // Remembered because a new style may carry ACAD extended data only if that application
            // is registered in the drawing.
            if (pair.code == 2 && pair.value.trimmed().toUpper() == "ACAD")
                result->hasAcadAppId = true;
            return true;
        }
        if (!m_inStyle)
            return true;
        const QByteArray trimmed = pair.value.trimmed();
        if (pair.code == 1001) {
            m_xdataApp = trimmed.toUpper();
            return true;
        }
        // Extended data follows the record's own groups and must stay out of groups. Data of
        // applications other than ACAD is dropped.
        if (pair.code >= 1000) {
            if (m_xdataApp == "ACAD") {
                // The first string under ACAD is the font family; later strings do not replace it.
                if (pair.code == 1000 && !m_familySeen) {
                    m_style.family = trimmed;
                    m_familySeen = true;
                } else if (pair.code == 1071) {
                    bool ok = false;
                    const qint64 flags = trimmed.toLongLong(&ok);
                    if (ok)
                        m_style.fontFlags = quint32(quint64(flags) & fontFlagMask);
                }
            }
            return true;
        }
        // Subclass markers occur twice in a normal style from R13 on; counted as groups, they
        // would make each such style look irregular.
        if (pair.code == 100)
            return true;
        if (pair.code == 2 && !m_styleHasName) {
            m_styleName = trimmed.toUpper();
            m_styleHasName = true;
        }
        // The first value stays, and the repetition marks the style as one not to derive from.
        if (m_style.groups.contains(pair.code))
            m_style.ordinaryShaped = false;
        else
            m_style.groups.insert(pair.code, trimmed);
        return true;
    }

    void finishRecord(StyleTableScan *result)
    {
        if (m_inStyle) {
            // Two records of one name, compared without case, leave it open which one an entity
            // means; the whole scan then fails.
            if (result->styles.contains(m_styleName))
                m_failed = true;
            else
                result->styles.insert(m_styleName, m_style);
        }
        m_inStyle = false;
        m_inAppId = false;
        // Reset per record, or the next style would not get its family.
        m_familySeen = false;
    }

    DxfPairStreamReader m_reader;
    bool m_legacy = false;
    Pending m_pending = Pending::None;
    QByteArray m_section;
    QByteArray m_table;
    int m_styleTables = 0;
    qint64 m_styleRecords = 0;
    bool m_inStyleTableHead = false;
    bool m_inStyle = false;
    bool m_inAppId = false;
    bool m_familySeen = false;
    // Set in finishRecord, which returns nothing, and read by scan() at the end.
    bool m_failed = false;
    StyleEntry m_style;
    QByteArray m_styleName;
    bool m_styleHasName = false;
    QByteArray m_xdataApp;
};

// Whether a derived style can stand in for this one. Its size, width, slant and mirroring must be
// readable and in range, and it must carry no flag the new record would lose.
bool isOrdinaryStyle(const StyleEntry &entry)
{
    if (!entry.ordinaryShaped)
        return false;
    // Both helpers fill in a default for an absent group and fail only on a value that is present
    // but unreadable.
    const auto whole = [&](int code, qint64 *value) {
        *value = 0;
        return !entry.groups.contains(code) || parseWhole(entry.groups.value(code), value);
    };
    const auto finite = [&](int code, double fallback, double *value) {
        *value = fallback;
        return !entry.groups.contains(code) || parseFinite(entry.groups.value(code), value);
    };
    qint64 flags = 0;
    qint64 generation = 0;
    double height = 0;
    double width = 1;
    double oblique = 0;
    double lastHeight = 0;
    // New records are written with flags 0, so only 16, 32 and 64 may be dropped: 64 passes, while
    // 65 leaves bit 1 over and is refused.
    if (!whole(70, &flags) || (flags & ~qint64(16 | 32 | 64)) != 0)
        return false;
    if (!finite(40, 0, &height) || !finite(41, 1, &width) || !finite(50, 0, &oblique)
        || !finite(42, 0, &lastHeight))
        return false;
    if (!(width > 0) || height < 0 || lastHeight < 0)
        return false;
    // Bits 2 and 4 are allowed, as the value is copied into the new record: 6 passes and 1 does
    // not.
    return whole(71, &generation) && (generation & ~qint64(2 | 4)) == 0;
}

bool isChineseCapable(const StyleEntry &entry)
{
    // Group 4 names a big font, which is taken as enough to show Chinese.
    if (!entry.groups.value(4).isEmpty())
        return true;
    static const char *const names[] = {"simsun",        "simhei",           "simkai",         "simfang",
                                        "msyh",          "msjh",             "microsoftyahei", "microsoftjhenghei",
                                        "pingfang",      "songti",           "heiti",          "notosanscjk",
                                        "notoserifcjk",  "sourcehansans",    "sourcehanserif", "arialuni"};
    // File and family are searched as one lower-case string without spaces, so "Microsoft YaHei"
    // is found as "microsoftyahei" and "msyh.ttc" by its "msyh".
    QString font = QString::fromUtf8(entry.groups.value(3) + ' ' + entry.family).toCaseFolded();
    font.remove(QLatin1Char(' '));
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char *name) { return font.contains(QLatin1String(name)); });
}

using EntityStyleSlot = CadEntityStyleSlots::Slot;

// A drawing's texts name few styles: each name is kept once and shared.
QByteArray sharedName(QByteArrayView name, std::vector<QByteArray> *names)
{
    if (!names)
        return name.toByteArray();
    for (const QByteArray &known : *names) {
        if (known == name)
            return known;
    }
    QByteArray made = name.toByteArray();
    // The limit keeps the linear search above short; names after the 32nd are simply copied.
    if (names->size() < 32)
        names->push_back(made);
    return made;
}

// The handle as written, upper-cased, equals `key`; a plain ASCII handle is
// compared in place.
bool sameHandle(QByteArrayView written, const QString &key)
{
    // Only the written handle is upper-cased, so `key` has to be in upper case already.
    const bool ascii = std::none_of(written.begin(), written.end(), [](char c) { return uchar(c) >= 0x80; });
    if (!ascii)
        return QString::fromLatin1(written).toUpper() == key;
    if (written.size() != key.size())
        return false;
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (char16_t(uchar(zvk::ascii::to_upper(written[i]))) != key.at(i).unicode())
            return false;
    }
    return true;
}

bool takesStyleBeforeValue(const QString &type)
{
    return type == QLatin1String("TEXT") || type == QLatin1String("ATTRIB") || type == QLatin1String("ATTDEF");
}

// Where the record, read by `reader`, names its style (group 7), or where
// one may be inserted.
template <typename PairReader>
bool scanEntityStylePairs(const DxfTextLocation &location, PairReader &reader, EntityStyleSlot *slot,
                          std::vector<QByteArray> *names)
{
    // Accepts a record only if its shape is fully understood and otherwise returns false, which
    // the planner reports as unstyled text. On success the slot holds either the place of an
    // existing style value or the place to insert one.
    const bool mtext = location.entityType == QLatin1String("MTEXT");
    const QString key = DxfWriteSupport::recordHandleOf(DxfLocationIndex::keyOf(location.id)).toString();
    DxfSpanPair pair;
    QString error;
    if (!reader.next(&pair, &error) || pair.code != 0
        || QLatin1StringView(pair.value.trimmed()) != location.entityType)
        return false;

    const auto knownSubclass = [](QByteArrayView name) {
        return name == "AcDbEntity" || name == "AcDbText" || name == "AcDbMText" || name == "AcDbAttribute"
            || name == "AcDbAttributeDefinition";
    };
    int handles = 0;
    int depth = 0;
    int markers101 = 0;
    int styles = 0;
    QByteArrayView lastSubclass;
    qint64 firstTextCode = -1;
    bool hasTextGroup = false;
    while (reader.next(&pair, &error)) {
        const int c = pair.code;
        // Extended data ends the record's own groups; a group 7 cannot follow.
        if (c >= 1000)
            break;
        // Coordinates and text values, most of a record, are not compared.
        const bool named = c == 102 || c == 5 || c == 100 || c == 101 || c == 7;
        const QByteArrayView trimmed = named ? pair.value.trimmed() : QByteArrayView();
        // Braced application groups are stepped over. A closing brace without an opening one, or
        // other text in a group 102, rejects the record.
        if (c == 102) {
            if (trimmed.startsWith('{'))
                ++depth;
            else if (trimmed == "}" && depth > 0)
                --depth;
            else
                return false;
            continue;
        }
        if (depth > 0) {
            // Text or a style inside braces would be overlooked by the rules below, so the record
            // is refused instead.
            if (c == 1 || c == 3 || c == 7)
                return false;
            continue;
        }
        if (c == 5) {
            ++handles;
            // A different handle means that the offsets no longer lead to the entity that was
            // parsed.
            if (!sameHandle(trimmed, key))
                return false;
        } else if (c == 100) {
            if (!knownSubclass(trimmed))
                return false;
            lastSubclass = trimmed;
        } else if (c == 101) {
            // Groups after this marker describe the embedded object, not the MTEXT, so reading
            // stops here. A second marker or another value is refused.
            if (!mtext || ++markers101 > 1 || trimmed != "Embedded Object")
                return false;
            break;
        } else if (c == 7) {
            // With two styles, or one within the common entity part, it is unclear which value to
            // replace.
            if (++styles > 1 || lastSubclass == "AcDbEntity")
                return false;
            slot->style = sharedName(trimmed, names);
            slot->slotOffset = pair.valueOffset;
            slot->slotLength = pair.valueLength;
        } else if (c == 1 || (mtext && c == 3)) {
            if (firstTextCode < 0)
                firstTextCode = pair.codeOffset;
            if (c == 1)
                hasTextGroup = true;
        }
    }
    // Exactly one handle and closed braces are required, or the record was not read as one whole
    // entity.
    if (!error.isEmpty() || depth != 0 || handles != 1)
        return false;
    if (styles == 1)
        return true;
    // Attributes take their style in the text part, as TEXT does: one that
    // names none gets it before its value.
    const bool textWithGroup = takesStyleBeforeValue(location.entityType) && hasTextGroup;
    if (!(mtext || textWithGroup) || firstTextCode < 0)
        return false;
    // A text that names no style uses STANDARD. The new pair goes before the code line of the
    // first text group, that is before the text value.
    slot->style = QByteArrayLiteral("STANDARD");
    slot->insertOffset = firstTextCode;
    return true;
}

// The scan's answer from what the parser saw of the same record; nullopt
// when it saw nothing usable and the pairs must be read.
std::optional<bool> entityStyleFromFacts(const DxfTextLocation &location, QByteArrayView record,
                                         EntityStyleSlot *slot, std::vector<QByteArray> *names)
{
    // Gives the answer without reading the pairs. False is final, whereas nullopt sends
    // scanEntityStyle on to the pairs.
    const DxfStyleFacts &facts = location.styleFacts;
    if (facts.state == DxfStyleFacts::State::Unknown)
        return std::nullopt;
    if (facts.state == DxfStyleFacts::State::Unusable)
        return false;
    const auto inRecord = [&record](quint32 offset, quint32 length) {
        // Widened to 64 bits first, so that two large 32-bit values cannot wrap round and seem to
        // fit.
        return qint64(offset) + qint64(length) <= record.size();
    };
    if (!inRecord(facts.handleOffset, facts.handleLength)
        || (facts.hasStyle && !inRecord(facts.styleOffset, facts.styleLength)))
        return std::nullopt;
    const QString key = DxfWriteSupport::recordHandleOf(DxfLocationIndex::keyOf(location.id)).toString();
    if (!sameHandle(record.sliced(facts.handleOffset, facts.handleLength).trimmed(), key))
        return false;
    if (facts.hasStyle) {
        slot->style = sharedName(record.sliced(facts.styleOffset, facts.styleLength).trimmed(), names);
        // The facts count from the start of the record, while a slot holds positions in the file.
        slot->slotOffset = location.entityStart + facts.styleOffset;
        slot->slotLength = facts.styleLength;
        return true;
    }
    const bool mtext = location.entityType == QLatin1String("MTEXT");
    const bool textWithGroup = takesStyleBeforeValue(location.entityType) && facts.hasTextGroup;
    if (!(mtext || textWithGroup) || facts.firstTextCode == 0)
        return false;
    slot->style = QByteArrayLiteral("STANDARD");
    // firstTextCode is stored plus one so that 0 can mean none: 57 stands for byte 56 of the
    // record.
    slot->insertOffset = location.entityStart + (qint64(facts.firstTextCode) - 1);
    return true;
}

// `pairs`, when given, holds the record's pairs already read; `names`, when
// given, the style names met so far.
bool scanEntityStyle(const DxfTextLocation &location, const DxfRecordView &view, EntityStyleSlot *slot,
                     const DxfSpanPairList *pairs = nullptr, std::vector<QByteArray> *names = nullptr)
{
    // Tries the cheapest source first: the parser's facts, then pairs already read, then a read of
    // the record.
    if (view.error != DxfRecordView::Error::None)
        return false;
    if (const std::optional<bool> known = entityStyleFromFacts(location, view.record, slot, names))
        return *known;
    if (pairs) {
        DxfSpanPairReplay reader(*pairs);
        return scanEntityStylePairs(location, reader, slot, names);
    }
    DxfSpanPairs reader(view.record, location.entityStart);
    return scanEntityStylePairs(location, reader, slot, names);
}

bool readEntityStyle(MTextRecordWalks &walks, CadEntityStyleSlots &styles, const ParseResult &parse,
                     const DxfTextLocation &location, EntityStyleSlot *slot)
{
    const qint64 start = location.entityStart;
    const qint64 length = location.entityEnd - start;
    // Refuses a record with impossible bounds, one over 8 MiB, or one that reaches past the size
    // that was indexed.
    if (start < 0 || length < 1 || length > maxRecordBytes || location.entityEnd > parse.indexedSize)
        return false;
    const bool mtext = location.entityType == QLatin1String("MTEXT");
    // An MTEXT must also pass the text writer's own check of its record; the other types have no
    // such step.
    if (mtext && !walks.validate(location).ok)
        return false;
    return styles.slotOf(location, walks.pass(), slot);
}

bool isStyledType(const QString &type)
{
    return type == QLatin1String("TEXT") || type == QLatin1String("MTEXT") || type == QLatin1String("ATTRIB")
        || type == QLatin1String("ATTDEF");
}

// New lines have to end as the drawing's do. CR LF wins if it occurs in the first 4096 bytes, a
// lone CR counts only when there is no LF, and LF is the default. The file position is moved, so a
// caller must seek before reading on.
QByteArray lineEndOf(QFile &file)
{
    if (!file.seek(0))
        return "\n";
    const QByteArray head = file.read(lineEndProbe);
    if (head.contains("\r\n"))
        return "\r\n";
    if (head.contains('\r') && !head.contains('\n'))
        return "\r";
    return "\n";
}

QByteArray pairText(int code, const QByteArray &value, const QByteArray &eol)
{
    return QByteArray::number(code) + eol + value + eol;
}

// The name depends only on the source style and the font file, so equal input gives an equal name.
// The planner passes the upper-cased key; the result has 19 characters, 7 of prefix and 12
// hexadecimal digits.
QByteArray derivedStyleName(const QByteArray &sourceName)
{
    const QByteArray input = sourceName + ':' + cadChineseFontFile;
    const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha256);
    return "ZVK_CN_" + digest.toHex().left(12).toUpper();
}

} // namespace

// Lets locations from this list be found by their address instead of a hash. The list must stay
// alive and must not be reallocated while this object is in use.
void CadEntityStyleSlots::indexBy(const QList<DxfTextLocation> &locations)
{
    m_tableBase = locations.constData();
    m_table.assign(size_t(locations.size()), std::nullopt);
    m_tableSeen.assign(size_t(locations.size()), false);
}

// Null means not scanned yet; a pointer to an empty optional means scanned without a usable style,
// so that record is not read again.
std::optional<CadEntityStyleSlots::Slot> *CadEntityStyleSlots::stored(const DxfTextLocation &location)
{
    const auto at = std::uintptr_t(&location) - std::uintptr_t(m_tableBase);
    // The subtraction is unsigned: an address before the list wraps to a huge number, and one
    // comparison covers both ends. Locations from elsewhere go to the hash.
    if (m_tableBase && at < m_table.size() * sizeof(DxfTextLocation)) {
        const size_t index = at / sizeof(DxfTextLocation);
        return m_tableSeen[index] ? &m_table[index] : nullptr;
    }
    const auto found = m_slots.find(&location);
    return found == m_slots.end() ? nullptr : &found->second;
}

std::optional<CadEntityStyleSlots::Slot> &CadEntityStyleSlots::store(const DxfTextLocation &location,
                                                                       std::optional<Slot> slot)
{
    const auto at = std::uintptr_t(&location) - std::uintptr_t(m_tableBase);
    if (m_tableBase && at < m_table.size() * sizeof(DxfTextLocation)) {
        const size_t index = at / sizeof(DxfTextLocation);
        m_tableSeen[index] = true;
        return m_table[index] = std::move(slot);
    }
    return m_slots.insert_or_assign(&location, std::move(slot)).first->second;
}

void CadEntityStyleSlots::visit(const DxfTextLocation &location, const DxfRecordView &view)
{
    scan(location, view, nullptr);
}

void CadEntityStyleSlots::scan(const DxfTextLocation &location, const DxfRecordView &view,
                               const DxfSpanPairList *pairs)
{
    // A location keeps its first answer, so visiting it again costs no second scan.
    if (!isStyledType(location.entityType) || stored(location))
        return;
    Slot slot;
    const bool found = scanEntityStyle(location, view, &slot, pairs, &m_names);
    // A failure is stored as well, as an empty optional.
    store(location, found ? std::optional<Slot>(std::move(slot)) : std::nullopt);
}

void CadEntityStyleSlots::visitWith(MTextRecordWalks &walks, const DxfTextLocation &location,
                                    const DxfRecordView &view)
{
    // An MTEXT record is walked for its text and scanned for its style: its
    // pairs are read once for both.
    if (location.entityType != QLatin1String("MTEXT") || view.error != DxfRecordView::Error::None) {
        walks.visit(location, view);
        scan(location, view, nullptr);
        return;
    }
    m_pairs.read(view.record, location.entityStart);
    walks.visit(location, view, &m_pairs);
    scan(location, view, &m_pairs);
}

// Answers from what a visit stored, or reads the single record now and stores that. Visiting the
// records in one pass beforehand avoids these separate reads.
bool CadEntityStyleSlots::slotOf(const DxfTextLocation &location, const DxfRecordPass &pass, Slot *slot)
{
    std::optional<Slot> *found = stored(location);
    if (!found) {
        QByteArray storage;
        const DxfRecordView view = pass.readOne(location, &storage);
        Slot scanned;
        const bool ok = scanEntityStyle(location, view, &scanned, nullptr, &m_names);
        found = &store(location, ok ? std::optional<Slot>(std::move(scanned)) : std::nullopt);
    }
    if (!*found)
        return false;
    *slot = **found;
    return true;
}

// Maps upper-cased style names to their fonts. The result is empty when the file is unreadable,
// its size differs from the parsed one, or the table scan fails, so empty does not prove that
// there are no styles.
QHash<QString, CadStyleFont> readCadStyleFonts(const ParseResult &parse)
{
    QHash<QString, CadStyleFont> out;
    QFile file(parse.indexedDxfPath);
    if (parse.indexedDxfPath.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() != parse.indexedSize)
        return out;
    const StyleTableScan table = TableScanner(file, isLegacyStyleTable(parse.dxfVersion)).scan();
    if (!table.ok)
        return out;
    for (auto it = table.styles.constBegin(); it != table.styles.constEnd(); ++it) {
        CadStyleFont font;
        font.fontFile = QString::fromUtf8(it->groups.value(3));
        font.bigFont = QString::fromUtf8(it->groups.value(4));
        font.chineseCapable = isChineseCapable(*it);
        out.insert(QString::fromUtf8(it.key()), font);
    }
    return out;
}

struct CadStyleTableAhead::Scan
{
    QByteArray eol;
    StyleTableScan table;
};

namespace {

// The line end and the STYLE table of the indexed DXF, read from its
// front; not ok when the file cannot be read as the parse saw it.
CadStyleTableAhead::Scan scanStyleTable(const ParseResult &parse)
{
    // On an early return table.ok is still false, which callers treat as an unusable table.
    CadStyleTableAhead::Scan scan;
    QFile file(parse.indexedDxfPath);
    if (!file.open(QIODevice::ReadOnly) || file.size() != parse.indexedSize)
        return scan;
    scan.eol = lineEndOf(file);
    // lineEndOf has read from the file, and the scanner must begin at the first pair.
    if (file.seek(0))
        scan.table = TableScanner(file, isLegacyStyleTable(parse.dxfVersion)).scan();
    return scan;
}

} // namespace

struct CadStyleTableAhead::Work
{
    explicit Work(const ParseResult &parse)
        : parse(parse)
    {
    }
    // Held by reference and read from the other thread, so the parse must outlive this object and
    // stay unchanged.
    const ParseResult &parse;
    std::future<Scan> scan; // invalid when not started
    // Filled by the first take(); a future hands out its result once.
    std::optional<Scan> taken;
};

CadStyleTableAhead::CadStyleTableAhead(const ParseResult &parse, const QStringList &texts)
    : m_work(std::make_unique<Work>(parse))
{
    // Only where a plan can get as far as the table; else it is read, if
    // ever, when taken.
    if (stylesCanBeAdded(parse) && std::any_of(texts.cbegin(), texts.cend(), hasHan))
        m_work->scan = std::async(std::launch::async, [&parse] { return scanStyleTable(parse); });
}

CadStyleTableAhead::~CadStyleTableAhead()
{
    // The scan may still be reading the parse by reference, so it has to finish before the caller
    // can release it.
    if (m_work->scan.valid())
        m_work->scan.wait();
}

const CadStyleTableAhead::Scan &CadStyleTableAhead::take()
{
    // Waits for the scan if one was started, and otherwise reads the table now on the calling
    // thread. Later calls return the same result.
    if (!m_work->taken)
        m_work->taken.emplace(m_work->scan.valid() ? m_work->scan.get() : scanStyleTable(m_work->parse));
    return *m_work->taken;
}

// Builds one view per target in list order, so styleOfTarget in the plan can be indexed like
// `targets`.
CadChineseFontPlan planCadChineseFonts(const ParseResult &parse, QList<CadChineseFontTarget> targets,
                                       quint64 handseed, MTextRecordWalks *walks, CadEntityStyleSlots *styles,
                                       const DxfLocationIndex *locations, CadStyleTableAhead *ahead)
{
    std::vector<CadChineseFontTargetView> views;
    views.reserve(size_t(targets.size()));
    for (const CadChineseFontTarget &target : std::as_const(targets))
        views.push_back(CadChineseFontTargetView{target.handle, target.text, target.patchEntity, target.reportStyle});
    return planCadChineseFonts(parse, views, handseed, walks, styles, locations, ahead);
}

// Works in stages: filter the targets, get the STYLE table, read the targets' records, derive the
// styles, then add the table edits. Failure in one entity leaves that one unstyled; failure of the
// table leaves the affected texts unstyled and yields no edits.
CadChineseFontPlan planCadChineseFonts(const ParseResult &parse, const std::vector<CadChineseFontTargetView> &targets,
                                       quint64 handseed, MTextRecordWalks *walks, CadEntityStyleSlots *styles,
                                       const DxfLocationIndex *locations, CadStyleTableAhead *ahead)
{
    CadChineseFontPlan plan;
    // Starts from the higher of the two known handles and rises with each style that takes one, so
    // the caller can raise $HANDSEED to match.
    plan.maxHandle = qMax(handseed, parse.maxHandle);

    std::optional<DxfLocationIndex> ownIndex;
    if (!locations)
        locations = &ownIndex.emplace(parse);
    // A parse's entities and locations are aligned: an id's last entity is
    // its last location's. Anything else is looked up by its own ids.
    const bool aligned = parse.entities.size() == parse.textLocations.size();
    QHash<QString, const TextEntity *> entities;
    if (!aligned) {
        entities.reserve(parse.entities.size());
        // A later entity with the same key replaces the earlier one, which agrees with the aligned
        // case, where the last location is used.
        for (const TextEntity &entity : parse.entities)
            entities.insert(DxfLocationIndex::keyOf(entity.id), &entity);
    }

    // Each kept target's first location, worked out once; the targets stay
    // where they are.
    struct Target
    {
        const CadChineseFontTargetView *target = nullptr;
        qsizetype first = -1;
        bool single = false; // the key has one location
        // A handle of up to eight ASCII characters as a number that sorts
        // as the handle does (exact); the sort compared strings otherwise.
        bool exact = false;
        quint64 packed = 0;
    };
    // Packs the characters from the top byte down and fills with zeros: "2" gives 0x32 and "2A"
    // gives 0x3241 at the front, so "2" sorts before "2A", as it does with strings. Longer or
    // non-ASCII handles are marked inexact.
    const auto packedTarget = [](const CadChineseFontTargetView *target, qsizetype first, bool single) {
        Target item{target, first, single, target->handle.size() <= 8, 0};
        for (qsizetype i = 0; i < 8 && item.exact; ++i) {
            const char16_t u = i < target->handle.size() ? target->handle.at(i).unicode() : 0;
            item.exact = i >= target->handle.size() || (u != 0 && u < 0x80);
            item.packed = (item.packed << 8) | u;
        }
        return item;
    };
    // Which targets need a font, on a few threads: each target's test reads
    // only its own texts and the shared, unchanged index and pattern (a
    // QRegularExpression matches from several threads while no one changes
    // it). Kept in the targets' order.
    const qsizetype targetCount = qsizetype(targets.size());
    std::vector<Target> found(static_cast<size_t>(targetCount));
    // char rather than bool, because the threads write neighbouring elements and vector<bool>
    // packs several into one byte.
    std::vector<char> keep(static_cast<size_t>(targetCount), 0);
    const qsizetype parts = targetCount < 4096 ? 1 : std::clamp(QThread::idealThreadCount(), 1, 4);
    runDxfParts(parts, [&](qsizetype part) {
        // The bounds join without gap or overlap: 10000 targets in 3 parts give 0 to 3333, 3333 to
        // 6666 and 6666 to 10000.
        for (qsizetype n = targetCount * part / parts; n < targetCount * (part + 1) / parts; ++n) {
            const CadChineseFontTargetView &target = targets[size_t(n)];
            const QString key = DxfLocationIndex::keyOf(target.handle);
            const auto [first, last] = locations->rangeOf(key);
            const TextEntity *entity =
                aligned ? (last >= 0 ? &parse.entities.at(last) : nullptr) : entities.value(key);
            // Skipped without a warning: unknown entities, unchanged texts, texts without new Han,
            // and texts in which a font code or special code is present.
            if (!entity || target.text == entity->text || !writesNewHan(target.text, entity->text)
                || hasInlineFontCode(target.text) || hasSpecialCode(target.text) || hasSpecialCode(entity->text))
                continue;
            found[size_t(n)] = packedTarget(&target, first, first >= 0 && last == first);
            keep[size_t(n)] = 1;
        }
    });
    // -1 means that no style is reported for the target, and it stays so for targets filtered out
    // above.
    plan.styleOfTarget.assign(size_t(targetCount), -1);
    std::vector<Target> kept;
    kept.reserve(size_t(targetCount));
    for (qsizetype n = 0; n < targetCount; ++n) {
        if (keep[size_t(n)])
            kept.push_back(found[size_t(n)]);
    }
    // Leaves before the table or a record is read, so a plan with nothing to do stays cheap.
    if (kept.empty())
        return plan;

    // Chinese that may be written in a font without it: the caller warns.
    const auto unstyled = [&plan](const CadChineseFontTargetView &target) {
        plan.unstyled.append(DxfLocationIndex::keyOf(target.handle));
    };
    // For a drawing that cannot take new styles: the kept targets with one location and a styled
    // type are reported, and the plan carries no edits.
    const auto allUnstyled = [&] {
        for (const Target &item : kept) {
            if (item.single && isStyledType(parse.textLocations.at(item.first).entityType))
                unstyled(*item.target);
        }
        return plan;
    };
    if (!stylesCanBeAdded(parse))
        return allUnstyled();
    std::optional<CadStyleTableAhead::Scan> ownScan;
    const CadStyleTableAhead::Scan &scan = ahead ? ahead->take() : ownScan.emplace(scanStyleTable(parse));
    if (!scan.table.ok)
        return allUnstyled();
    const bool legacy = isLegacyStyleTable(parse.dxfVersion);
    const QByteArray eol = scan.eol;
    StyleTableScan table = scan.table; // the plan adds its styles to its own copy

    // Without the writer's shared reads, the records of the targets are read
    // here, in one pass.
    std::optional<DxfRecordPass> ownPass;
    std::optional<MTextRecordWalks> ownWalks;
    std::optional<CadEntityStyleSlots> ownStyles;
    // If either helper is missing, both are replaced by local ones filled from a single pass.
    if (!walks || !styles) {
        ownPass.emplace(parse.indexedDxfPath, parse.indexedSize);
        for (const Target &target : kept) {
            // Requests each location of the key, not just the first, since the MTEXT walks and the
            // slots are filled from the same pass.
            for (qsizetype i = target.first; i >= 0; i = locations->next(i))
                ownPass->request(parse.textLocations.at(i));
        }
        walks = &ownWalks.emplace(*ownPass);
        styles = &ownStyles.emplace();
        styles->indexBy(parse.textLocations);
        ownPass->run([&](const DxfTextLocation &location, const DxfRecordView &view) {
            styles->visitWith(*walks, location, view);
        });
    }
    const auto byHandle = [](const Target &a, const Target &b) {
        // Numbers and strings give the same order, so comparing a mixed pair as strings stays
        // consistent.
        return a.exact && b.exact ? a.packed < b.packed : a.target->handle < b.target->handle;
    };
    // Targets of a sorted map arrive in order; distinct and ascending, the
    // sort would leave them as they are.
    const bool ascending = std::adjacent_find(kept.begin(), kept.end(), [&](const Target &a, const Target &b) {
                               return !byHandle(a, b);
                           }) == kept.end();
    // Processing by handle makes the new handles and the order of the records independent of the
    // order of the targets.
    if (!ascending)
        std::sort(kept.begin(), kept.end(), byHandle);
    // Also covers handles seen in the tables, in case $HANDSEED and the parse are both lower.
    quint64 working = qMax(plan.maxHandle, table.maxHandle);

    // Keys with one location, by that location: each is handled once.
    std::vector<bool> handled(size_t(parse.textLocations.size()), false);
    QHash<QByteArray, QByteArray> madeFor; // source style key -> new style name
    enum class StyleVerdict { Derivable, Capable, Unusual };
    QHash<QByteArray, StyleVerdict> derivable; // source style key -> what it needs
    QByteArray newRecords;
    int madeCount = 0;
    // The index of each made style in styleNames, and the style reported
    // for a location, which every target of its key shares.
    QHash<QByteArray, qint32> nameIndex;
    std::vector<qint32> reportedAt(size_t(parse.textLocations.size()), -1);
    for (const Target &item : kept) {
        const CadChineseFontTargetView &target = *item.target;
        // A key with several locations is ambiguous and is left alone. A repeated target of one
        // key is not processed twice; it shares the result through reportedAt.
        if (!item.single || handled[size_t(item.first)])
            continue;
        handled[size_t(item.first)] = true;
        const DxfTextLocation &location = parse.textLocations.at(item.first);
        if (!isStyledType(location.entityType))
            continue;
        EntityStyleSlot slot;
        if (!readEntityStyle(*walks, *styles, parse, location, &slot)) {
            unstyled(target);
            continue;
        }

        // Upper-cased like the scanner's keys, so a style is found whatever case the entity uses.
        const QByteArray styleKey = slot.style.toUpper();
        const auto entry = table.styles.constFind(styleKey);
        if (entry == table.styles.constEnd()) {
            unstyled(target);
            continue;
        }
        // Judged once per style, as many texts tend to share a few.
        auto verdict = derivable.constFind(styleKey);
        if (verdict == derivable.constEnd())
            verdict = derivable.insert(styleKey, isChineseCapable(*entry) ? StyleVerdict::Capable
                                                   : isOrdinaryStyle(*entry) ? StyleVerdict::Derivable
                                                                             : StyleVerdict::Unusual);
        // The source style can show the text already, so neither an edit nor a warning is needed.
        if (*verdict == StyleVerdict::Capable)
            continue;
        if (*verdict == StyleVerdict::Unusual) {
            unstyled(target);
            continue;
        }

        // A style already derived from the same source is reused, so a hundred texts in one style
        // add one record.
        QByteArray name = madeFor.value(styleKey);
        if (name.isEmpty()) {
            // Keeps the next handle below the 64-bit maximum, so the increment cannot wrap to
            // zero.
            if (!legacy && working >= std::numeric_limits<quint64>::max() - 1) {
                unstyled(target);
                continue;
            }
            const QByteArray base = derivedStyleName(styleKey);
            name = base;
            // Takes the first free name: the base, then base_1, base_2 and so on. Names made
            // earlier in this plan count as taken too.
            for (int n = 1; table.styles.contains(name.trimmed().toUpper()); ++n)
                name = base + '_' + QByteArray::number(n);
            // The source's value as written, or the fallback when it has no such group. This keeps
            // height, width, slant and mirroring in the derived style.
            const auto value = [&](int code, const char *fallback) {
                return entry->groups.contains(code) ? entry->groups.value(code) : QByteArray(fallback);
            };
            if (legacy) {
                // No handles, subclasses or families before R13: the
                // source's own shape font draws the Latin letters, the
                // GB 2312 big font the ideographs. A big font goes with a
                // shape font only: a TrueType source style gets the
                // Chinese TrueType font instead.
                const QByteArray source = value(3, "");
                const QByteArray lower = source.toLower();
                const bool trueType = lower.endsWith(".ttf") || lower.endsWith(".ttc") || lower.endsWith(".otf");
                const QByteArray font = trueType ? QByteArray(cadChineseFontFile)
                    : source.isEmpty()           ? QByteArray("txt")
                                                 : source;
                newRecords += pairText(0, "STYLE", eol) + pairText(2, name, eol) + pairText(70, "0", eol)
                    + pairText(40, value(40, "0.0"), eol) + pairText(41, value(41, "1.0"), eol)
                    + pairText(50, value(50, "0.0"), eol) + pairText(71, value(71, "0"), eol)
                    + pairText(42, value(42, "0.0"), eol) + pairText(3, font, eol)
                    + pairText(4, trueType ? QByteArray() : QByteArray(cadChineseBigFont), eol);
            } else {
                // The handle is raised before use, so the first new style gets the one after the
                // highest known: after 2A comes 2B.
                ++working;
                plan.maxHandle = working;
                // The owner, group 330, is the STYLE table itself. Group 4 is written empty
                // because the font file covers the ideographs alone.
                QByteArray record = pairText(0, "STYLE", eol)
                    + pairText(5, QByteArray::number(working, 16).toUpper(), eol)
                    + pairText(330, table.tableHandle, eol) + pairText(100, "AcDbSymbolTableRecord", eol)
                    + pairText(100, "AcDbTextStyleTableRecord", eol) + pairText(2, name, eol)
                    + pairText(70, "0", eol) + pairText(40, value(40, "0"), eol) + pairText(41, value(41, "1.0"), eol)
                    + pairText(50, value(50, "0"), eol) + pairText(71, value(71, "0"), eol)
                    + pairText(42, value(42, "0"), eol) + pairText(3, cadChineseFontFile, eol)
                    + pairText(4, {}, eol);
                // Source flags of 16777216 give 16811522 with the Chinese bits added, so the two
                // kept bits survive.
                if (table.hasAcadAppId)
                    record += pairText(1001, "ACAD", eol) + pairText(1000, cadChineseFontFamily, eol)
                        + pairText(1071, QByteArray::number(entry->fontFlags | chineseFontFlags), eol);
                newRecords += record;
            }
            // Reserves the name for the search above; the empty entry is not written to the file.
            table.styles.insert(name.trimmed().toUpper(), StyleEntry());
            derivable.remove(name.trimmed().toUpper());
            madeFor.insert(styleKey, name);
            ++madeCount;
        }

        // Reported styles are numbered in order of first use, and targets with the same style
        // share one index.
        if (target.reportStyle) {
            auto index = nameIndex.constFind(name);
            if (index == nameIndex.constEnd()) {
                index = nameIndex.insert(name, qint32(plan.styleNames.size()));
                plan.styleNames.append(name);
            }
            reportedAt[size_t(item.first)] = *index;
        }
        // The style is still created and reported when the caller does not want the entity itself
        // changed.
        if (!target.patchEntity)
            continue;
        // A record that names a style has just that value replaced; one without gets a whole group
        // 7 pair, hence the length of 0.
        if (slot.slotOffset >= 0)
            plan.edits.append(DxfByteEdit{slot.slotOffset, slot.slotLength, name});
        else
            plan.edits.append(DxfByteEdit{slot.insertOffset, 0, pairText(7, name, eol)});
    }

    // Repeated targets are included here. The pointer difference gives a target's original place,
    // which sorting the kept ones did not change.
    for (const Target &item : kept) {
        if (item.single)
            plan.styleOfTarget[size_t(item.target - targets.data())] = reportedAt[size_t(item.first)];
    }
    // The count is taken from the records found, not the old number: a table that states 3 but
    // holds 1 record gets 2 after one addition. These edits come last in the list, which is
    // therefore not in file order.
    if (madeCount > 0) {
        plan.edits.append(DxfByteEdit{table.endTabOffset, 0, newRecords});
        plan.edits.append(
            DxfByteEdit{table.countOffset, table.countLength, QByteArray::number(table.recordCount + madeCount)});
    }
    return plan;
}

QString cadUnstyledChineseWarning(const QStringList &unstyled)
{
    if (unstyled.isEmpty())
        return {};
    // Five handles at most are listed; with seven the text gives the number 7, the first five and
    // the mark for more.
    const QStringList shown = unstyled.mid(0, 5);
    // The last two values are filled in by one call, so a percent sign in a handle is not taken
    // for a placeholder.
    return QStringLiteral("%1 处中文译文的文字样式可能不含中文字体，且未能添加中文字体样式（%2%3），在 CAD 中可能显示为“?”。")
        .arg(unstyled.size())
        .arg(shown.join(QStringLiteral("、")), unstyled.size() > shown.size() ? QStringLiteral(" 等") : QString());
}

// Answers 1 for a match, 0 for none and -1 when the text must be given to the regular expression.
// It must agree with specialCodePattern, so a change to one needs the same change in the other.
int cadSpecialCodeByHand(const QString &text)
{
    const char16_t *data = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    // Reading past the end gives 0, which matches nothing, so the tests below need no length
    // checks.
    const auto at = [&](qsizetype i) { return i < size ? data[i] : char16_t(0); };
    const auto isHex = [](char16_t c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
    };
    bool found = false;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = data[i];
        // Checked even after a match, which is why the loop does not stop at the first one: a
        // surrogate later in the text still gives -1.
        if (QChar::isSurrogate(c))
            return -1;
        if (found)
            continue;
        if (c == u'%') {
            if (at(i + 1) == u'<') {
                found = true;
            } else if (at(i + 1) == u'%') {
                int digits = 0;
                // "%%176" has its three digits and matches, "%%12" does not. In "%%%176" the first
                // position fails and the second one matches.
                for (qsizetype k = i + 2; k < i + 5 && k < size; ++k) {
                    if (data[k] >= 0x80)
                        return -1; // a Unicode digit is the expression's to judge
                    if (data[k] < u'0' || data[k] > u'9')
                        break;
                    ++digits;
                }
                // Can safely assign false, since positions after a match do not get this far.
                found = digits == 3;
            }
        } else if (c == u'\\') {
            // Wants a digit from 1 to 5 and four hexadecimal digits after "\M+", as in "\M+1B0A1".
            found = at(i + 1) == u'M' && at(i + 2) == u'+' && at(i + 3) >= u'1' && at(i + 3) <= u'5'
                && isHex(at(i + 4)) && isHex(at(i + 5)) && isHex(at(i + 6)) && isHex(at(i + 7));
        }
    }
    return found ? 1 : 0;
}
