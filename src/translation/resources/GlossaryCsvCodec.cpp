/*
 * Turns glossary terms into CSV bytes and back. Decoding runs in stages: the bytes become one
 * string, the string is cut into non-blank records, the first record is mapped to column
 * positions, and each later record becomes a term or a message. A failure in the first three
 * stages refuses the whole file through the result's error, while a bad record further on is only
 * skipped and counted. The guard character put before formula-like fields on writing is taken off
 * while records are split, so those two steps must change together.
 */
#include "translation/resources/GlossaryCsvCodec.h"

#include <QHash>
#include <QStringDecoder>
#include <QTextCodec>

#include <algorithm>
#include <array>

namespace {

constexpr char16_t zeroWidthSpace = 0x200B;

// The values index both columnNames and the position array in decode(), so ColumnCount has to stay
// last. encode() spells out its header and field list by hand in this same order.
enum Column { SourceTerm, TargetTerm, SourceLang, TargetLang, Domain, MatchMode, Priority, Active, Note, Id, ColumnCount };

const std::array<const char *, ColumnCount> columnNames = {
    "sourceTerm", "targetTerm", "sourceLang", "targetLang", "domain",
    "matchMode",  "priority",   "active",     "note",       "id"};

// Keys must already be in the form decode() reduces a header cell to: case-folded, with no space,
// underscore or hyphen. A key such as "source_term" could never be found.
const QHash<QString, int> &headerAliases()
{
    static const QHash<QString, int> aliases = {
        {QStringLiteral("sourceterm"), SourceTerm}, {QStringLiteral("source"), SourceTerm},
        {QStringLiteral("原文术语"), SourceTerm},   {QStringLiteral("原文"), SourceTerm},
        {QStringLiteral("targetterm"), TargetTerm}, {QStringLiteral("target"), TargetTerm},
        {QStringLiteral("目标译文"), TargetTerm},   {QStringLiteral("译文"), TargetTerm},
        {QStringLiteral("sourcelang"), SourceLang}, {QStringLiteral("源语言"), SourceLang},
        {QStringLiteral("targetlang"), TargetLang}, {QStringLiteral("目标语言"), TargetLang},
        {QStringLiteral("domain"), Domain},         {QStringLiteral("领域"), Domain},
        {QStringLiteral("matchmode"), MatchMode},   {QStringLiteral("匹配模式"), MatchMode},
        {QStringLiteral("priority"), Priority},     {QStringLiteral("优先级"), Priority},
        {QStringLiteral("active"), Active},         {QStringLiteral("启用"), Active},
        {QStringLiteral("note"), Note},             {QStringLiteral("备注"), Note},
        {QStringLiteral("id"), Id},
    };
    return aliases;
}

QString guardField(const QString &field)
{
    // The test looks past leading white space, so "  =A1" is guarded as well. The guard goes in
    // front of the untouched field, which keeps its own spaces.
    const QString trimmed = field.trimmed();
    if (!trimmed.isEmpty()) {
        const QChar first = trimmed.at(0);
        if (first == u'=' || first == u'+' || first == u'-' || first == u'@')
            return QChar(zeroWidthSpace) + field;
    }
    return field;
}

QString quoteField(const QString &field)
{
    // Guarding comes before the quotes are added, so the zero-width space lands inside them: =A1
    // is written as a quote, the guard, =A1 and a quote.
    QString escaped = guardField(field);
    escaped.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

QString GlossaryCsvCodec::quoteField(const QString &field)
{
    // The leading :: selects the helper in the unnamed namespace. Without it the name would
    // resolve to this member, which would call itself without end.
    return ::quoteField(field);
}

namespace {

// The text of the file, or an error.
bool decodeText(const QByteArray &bytes, QString *text, QString *error)
{
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        *text = QString::fromUtf8(bytes.constData() + 3, bytes.size() - 3);
        return true;
    }
    const bool littleEndian = bytes.startsWith("\xFF\xFE");
    if (littleEndian || bytes.startsWith("\xFE\xFF")) {
        // UTF-16 units are two bytes and so is the mark, so an odd size means a unit was cut in
        // half.
        if (bytes.size() % 2 != 0) {
            *error = QStringLiteral("UTF-16 CSV 文件长度无效");
            return false;
        }
        text->clear();
        text->reserve(bytes.size() / 2 - 1);
        // Bytes are read as unsigned because a signed char of 0x80 or more would be sign-extended
        // and spoil the other half of the unit. In little-endian order the bytes 2D 4E give 0x2D |
        // 0x4E00, which is U+4E2D.
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
        for (qsizetype i = 2; i + 1 < bytes.size(); i += 2) {
            const char16_t unit = littleEndian ? char16_t(data[i] | (data[i + 1] << 8))
                                               : char16_t((data[i] << 8) | data[i + 1]);
            text->append(QChar(unit));
        }
        return true;
    }
    // Invalid UTF-8 (not merely a U+FFFD written in the file) sends the bytes
    // to GB18030, which GBK files are a subset of.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *text = utf8.decode(bytes);
    // The conversion happens when the decoder's result is assigned to text, so the error flag can
    // be read only after that. Stateless mode also makes a sequence cut off at the end of the file
    // count as an error instead of being kept for a next call.
    if (!utf8.hasError())
        return true;
    if (QTextCodec *codec = QTextCodec::codecForName("GB18030")) {
        // The codec replaces bad or truncated sequences without counting
        // them; GB18030 maps bytes to text one to one, so only a lossless
        // decoding encodes back to the same bytes.
        const QString decoded = codec->toUnicode(bytes);
        if (codec->fromUnicode(decoded) == bytes) {
            *text = decoded;
            return true;
        }
    }
    *error = QStringLiteral("CSV 文件编码无法识别，请使用 UTF-8、UTF-16 或 GB18030/GBK 编码");
    return false;
}

using Record = QStringList;

// A scanner with two flags: inQuotes while inside a quoted field, and afterClosingQuote from its
// closing quote to the next comma or line break. Records may differ in length; decode() copes with
// short ones. On false, records may already hold the part read so far.
bool splitRecords(const QString &text, QList<Record> *records, QString *error)
{
    QString field;
    Record record;
    bool inQuotes = false;
    bool afterClosingQuote = false;

    const auto endField = [&] {
        // Removes one guard character at most, before any trimming by decode(), which would not
        // remove it because U+200B does not count as white space.
        if (field.startsWith(QChar(zeroWidthSpace)))
            field.remove(0, 1);
        record.append(field);
        field.clear();
        afterClosingQuote = false;
    };
    const auto endRecord = [&] {
        endField();
        // Lines that are empty or hold just commas and spaces are dropped here, so they never
        // reach decode() as records with missing content.
        const bool blank = std::all_of(record.cbegin(), record.cend(),
                                       [](const QString &f) { return f.trimmed().isEmpty(); });
        if (!blank)
            records->append(record);
        record.clear();
    };

    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar ch = text.at(i);
        if (inQuotes) {
            if (ch == u'"') {
                // Inside quotes a doubled quote stands for one: "a""b" gives a"b, and the extra
                // ++i steps over the second quote. A single one ends the field. Commas and line
                // breaks in this state are plain text.
                if (i + 1 < size && text.at(i + 1) == u'"') {
                    field.append(ch);
                    ++i;
                } else {
                    inQuotes = false;
                    afterClosingQuote = true;
                }
            } else {
                field.append(ch);
            }
            continue;
        }
        if (ch == u',') {
            endField();
        } else if (ch == u'"') {
            // A quote may open a field just at its very start. The flag is needed besides the
            // empty test because "" closes with field still empty, and a further quoted part after
            // it must be refused too.
            if (!field.isEmpty() || afterClosingQuote) {
                *error = QStringLiteral("CSV 中存在位置无效的双引号");
                return false;
            }
            inQuotes = true;
        } else if (ch == u'\r' || ch == u'\n') {
            // CR LF counts as one line break; a lone CR or a lone LF also ends the record.
            if (ch == u'\r' && i + 1 < size && text.at(i + 1) == u'\n')
                ++i;
            endRecord();
        } else if (afterClosingQuote) {
            // White space between a closing quote and the next comma is tolerated and dropped, not
            // added to the field.
            if (!ch.isSpace()) {
                *error = QStringLiteral("CSV 引号字段结束后存在无效字符");
                return false;
            }
        } else {
            field.append(ch);
        }
    }
    if (inQuotes) {
        *error = QStringLiteral("CSV 中存在未闭合的双引号");
        return false;
    }
    // Closes a last record that has no line break after it. When the text does end in a line
    // break, all three conditions are false and no extra record appears.
    if (!field.isEmpty() || !record.isEmpty() || afterClosingQuote)
        endRecord();
    return true;
}

// 1 active, 0 inactive, -1 not a yes/no word.
int activeWord(const QString &cell)
{
    static const QStringList yes = {QString(),          QStringLiteral("1"),   QStringLiteral("y"),
                                    QStringLiteral("yes"), QStringLiteral("true"), QStringLiteral("on"),
                                    QStringLiteral("是"),  QStringLiteral("启用")};
    static const QStringList no = {QStringLiteral("0"),  QStringLiteral("n"),   QStringLiteral("no"),
                                   QStringLiteral("false"), QStringLiteral("off"), QStringLiteral("否"),
                                   QStringLiteral("停用")};
    // Case folding lets "TRUE" and "Yes" match the lower-case lists. An empty cell, or a file
    // without the column, means active.
    const QString word = cell.trimmed().toCaseFolded();
    if (word.isEmpty() || yes.contains(word))
        return 1;
    if (no.contains(word))
        return 0;
    return -1;
}

} // namespace

QByteArray GlossaryCsvCodec::encode(const QList<GlossaryTerm> &terms)
{
    QString text = QStringLiteral(
        "sourceTerm,targetTerm,sourceLang,targetLang,domain,matchMode,priority,active,note,id\r\n");
    for (const GlossaryTerm &term : terms) {
        const QStringList fields = {term.sourceTerm,
                                    term.targetTerm,
                                    term.sourceLang,
                                    term.targetLang,
                                    term.domain,
                                    term.matchMode,
                                    QString::number(term.priority),
                                    term.active ? QStringLiteral("true") : QStringLiteral("false"),
                                    term.note,
                                    term.id};
        QStringList quoted;
        for (const QString &field : fields)
            quoted.append(quoteField(field));
        text += quoted.join(QLatin1Char(',')) + QLatin1String("\r\n");
    }
    // The mark is what makes decodeText take its first branch when the file is read back.
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

GlossaryCsvDecodeResult GlossaryCsvCodec::decode(const QByteArray &bytes)
{
    GlossaryCsvDecodeResult result;
    QString text;
    QList<Record> records;
    // Each helper fills the error itself, and && keeps splitRecords from running on text that
    // could not be decoded.
    if (!decodeText(bytes, &text, &result.error) || !splitRecords(text, &records, &result.error))
        return result;
    if (records.isEmpty()) {
        result.error = QStringLiteral("CSV 文件为空");
        return result;
    }

    std::array<int, ColumnCount> position;
    position.fill(-1);
    const Record &header = records.first();
    for (qsizetype i = 0; i < header.size(); ++i) {
        QString cell = header.at(i).trimmed().toCaseFolded();
        // "Source_Term", "source term" and "source-term" all become "sourceterm" and find the same
        // alias.
        cell.remove(QLatin1Char(' ')).remove(QLatin1Char('_')).remove(QLatin1Char('-'));
        const int column = headerAliases().value(cell, -1);
        // The sign of column is tested first because an unknown header gives -1, which must not be
        // used as an index. Unknown columns are ignored, and of two headers for one column the
        // first wins.
        if (column >= 0 && position[column] < 0)
            position[column] = int(i);
    }
    QStringList missing;
    for (int column : {SourceTerm, TargetTerm, SourceLang, TargetLang}) {
        if (position[column] < 0)
            missing.append(QLatin1String(columnNames[column]));
    }
    if (!missing.isEmpty()) {
        result.error = QStringLiteral("CSV 缺少必填列：%1").arg(missing.join(QLatin1String(", ")));
        return result;
    }

    for (qsizetype r = 1; r < records.size(); ++r) {
        const Record &record = records.at(r);
        // The header is record 1, so the first data record, r = 1, is reported as 2. The count is
        // of the records splitRecords kept.
        const QString line = QString::number(r + 1);
        const auto cell = [&](int column, const QString &fallback) {
            const int at = position[column];
            // The fallback applies when the column is absent or the record ends before it. A cell
            // that is present but empty is returned empty, so it does not become "common" or
            // "phrase".
            return (at >= 0 && at < record.size()) ? record.at(at) : fallback;
        };
        const auto skip = [&](const QString &message) {
            result.messages.append(message);
            ++result.skipped;
        };

        GlossaryTerm term;
        term.sourceTerm = cell(SourceTerm, QString()).trimmed();
        term.targetTerm = cell(TargetTerm, QString()).trimmed();
        term.sourceLang = cell(SourceLang, QString()).trimmed();
        term.targetLang = cell(TargetLang, QString()).trimmed();
        term.domain = cell(Domain, QStringLiteral("common")).trimmed();
        term.matchMode = cell(MatchMode, QStringLiteral("phrase")).trimmed();
        // The note is the one text field kept with its outer spaces; the others are trimmed.
        term.note = cell(Note, QString());
        term.id = cell(Id, QString()).trimmed();
        if (term.sourceTerm.isEmpty() || term.targetTerm.isEmpty() || term.sourceLang.isEmpty()
            || term.targetLang.isEmpty()) {
            skip(QStringLiteral("第 %1 行缺少必填内容，已跳过").arg(line));
            continue;
        }

        const QString priorityCell = cell(Priority, QString()).trimmed();
        // An empty priority leaves the value a new GlossaryTerm starts with. Text such as "2.5",
        // or a number too large for int, fails toInt and skips the record.
        if (!priorityCell.isEmpty()) {
            bool ok = false;
            const int priority = priorityCell.toInt(&ok, 10);
            if (!ok) {
                skip(QStringLiteral("第 %1 行优先级无效，已跳过").arg(line));
                continue;
            }
            term.priority = std::clamp(priority, 1, 10);
            // A limited priority yields a message but the record goes on: 15 becomes 10 and 0
            // becomes 1, without adding to skipped.
            if (term.priority != priority) {
                result.messages.append(QStringLiteral("第 %1 行优先级已限制为 %2")
                                           .arg(line, QString::number(term.priority)));
            }
        }

        const int active = activeWord(cell(Active, QString()));
        if (active < 0) {
            skip(QStringLiteral("第 %1 行启用状态无效，已跳过").arg(line));
            continue;
        }
        term.active = active == 1;
        result.terms.append(term);
    }
    return result;
}
