#include "cad/dxf/DxfTextCodecs.h"

#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfVersion.h"
#include "cad/dxf/JohabTextCodec.h"

#include <QHash>
#include <QIODevice>
#include <QRegularExpression>
#include <QTextCodec>

QTextCodec *DxfTextCodecs::codecForName(const QString &name)
{
    JohabTextCodec::ensureRegistered();
    QByteArray key = name.trimmed().toLatin1();
    if (key.isEmpty())
        return nullptr;
    if (key.compare("CP950", Qt::CaseInsensitive) == 0)
        key = QByteArrayLiteral("windows-950");
    if (QTextCodec *codec = QTextCodec::codecForName(key))
        return codec;
    // The registry's aliases are partly case-sensitive ("windows-874").
    return QTextCodec::codecForName(key.toLower());
}

void DxfTextCodecs::readHeaderEncoding(QIODevice *device, QString *version, QString *codePage)
{
    const qint64 position = device->pos();
    if (!device->seek(0))
        return;
    {
        DxfPairStreamReader reader(device);
        DxfPairRecord pair;
        QString error;
        QString section;
        QString variable;
        bool sectionFlag = false;
        while (reader.next(&pair, &error)) {
            const QString value = QString::fromLatin1(pair.value).trimmed();
            if (pair.code == 0) {
                variable.clear();
                if (value == QLatin1String("SECTION")) {
                    sectionFlag = true;
                } else if (value == QLatin1String("ENDSEC") && section == QLatin1String("HEADER")) {
                    break;
                } else {
                    sectionFlag = false;
                }
                continue;
            }
            if (pair.code == 2 && sectionFlag) {
                section = value.toUpper();
                sectionFlag = false;
                continue;
            }
            if (section != QLatin1String("HEADER"))
                continue;
            if (pair.code == 9)
                variable = value;
            else if (pair.code == 1 && variable == QLatin1String("$ACADVER"))
                *version = value;
            else if (pair.code == 3 && variable == QLatin1String("$DWGCODEPAGE"))
                *codePage = value;
        }
    }
    device->seek(position);
}

namespace {

// $DWGCODEPAGE names as AutoCAD writes them (upper-cased) and the codec that
// reads each. The DOS pages are IBM's; GB2312 and DOS936 read as GB18030 and
// KSC5601 as CP949, the supersets that AutoCAD itself writes under them.
const QHash<QString, QString> &codePageTable()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> pages{
            {QStringLiteral("ANSI_874"), QStringLiteral("Windows-874")},
            {QStringLiteral("ANSI_932"), QStringLiteral("Shift-JIS")},
            {QStringLiteral("ANSI_936"), QStringLiteral("GB18030")},
            {QStringLiteral("ANSI_949"), QStringLiteral("CP949")},
            {QStringLiteral("ANSI_950"), QStringLiteral("Big5")},
            {QStringLiteral("ANSI_1361"), QStringLiteral("Johab")},
            {QStringLiteral("DOS932"), QStringLiteral("Shift-JIS")},
            {QStringLiteral("DOS936"), QStringLiteral("GB18030")},
            {QStringLiteral("DOS949"), QStringLiteral("CP949")},
            {QStringLiteral("DOS950"), QStringLiteral("Big5")},
            {QStringLiteral("MAC-ROMAN"), QStringLiteral("macintosh")},
            {QStringLiteral("BIG5"), QStringLiteral("Big5")},
            {QStringLiteral("GB2312"), QStringLiteral("GB18030")},
            {QStringLiteral("KSC5601"), QStringLiteral("CP949")},
            {QStringLiteral("JOHAB"), QStringLiteral("Johab")},
        };
        for (int page = 1250; page <= 1258; ++page)
            pages.insert(QStringLiteral("ANSI_%1").arg(page), QStringLiteral("Windows-%1").arg(page));
        for (int page : {437, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869})
            pages.insert(QStringLiteral("DOS%1").arg(page), QStringLiteral("IBM%1").arg(page));
        return pages;
    }();
    return table;
}

} // namespace

bool DxfTextCodecs::isKnownCodePage(const QString &dwgCodePage)
{
    return codePageTable().contains(dwgCodePage.trimmed().toUpper());
}

QString DxfTextCodecs::codecNameFor(const QString &acadVersion, const QString &dwgCodePage)
{
    const qint64 release = dxfVersionNumber(acadVersion);
    if (release >= 1021)
        return QStringLiteral("UTF-8");
    const QString page = dwgCodePage.trimmed().toUpper();
    // AutoCAD reads an older drawing that names no code page as ANSI_1252;
    // a drawing without a version is left to UTF-8.
    if (page.isEmpty())
        return release >= 0 ? QStringLiteral("Windows-1252") : QStringLiteral("UTF-8");
    // "UNDEFINED" and names of no table are read as AutoCAD reads them: as
    // ANSI_1252 (the parser warns).
    return codePageTable().value(page, QStringLiteral("Windows-1252"));
}

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

// The four hexadecimal digits at `at`, or -1.
int hexQuad(QStringView text, qsizetype at)
{
    if (at + 4 > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = at; i < at + 4; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// One pass per escape kind, each appending to a fresh string: replacing in
// place made a text of many escapes quadratic.
} // namespace

QString DxfTextCodecs::resolveUnicodeEscapes(const QString &text)
{
    const qsizetype first = text.indexOf(QLatin1String("\\U+"));
    if (first < 0)
        return text;
    QString out;
    out.reserve(text.size());
    out.append(QStringView(text).first(first));
    qsizetype i = first;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\') && i + 2 < n && text[i + 1] == QLatin1Char('U') && text[i + 2] == QLatin1Char('+')) {
            const int unit = hexQuad(text, i + 3);
            if (unit >= 0) {
                out.append(QChar(char16_t(unit)));
                i += 7;
                continue;
            }
        }
        out.append(c);
        ++i;
    }
    return out;
}

namespace {

QString resolveMultibyteEscapes(const QString &text)
{
    const qsizetype first = text.indexOf(QLatin1String("\\M+"));
    if (first < 0)
        return text;
    static const char *const multibyteCodecs[] = {"Shift-JIS", "Big5", "CP949", "Johab", "GB18030"};
    QTextCodec *codecs[5] = {};
    bool looked[5] = {};
    QHash<int, QString> decodedEscapes;
    QString out;
    out.reserve(text.size());
    out.append(QStringView(text).first(first));
    qsizetype i = first;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\') && i + 3 < n && text[i + 1] == QLatin1Char('M') && text[i + 2] == QLatin1Char('+')
            && text[i + 3] >= QLatin1Char('1') && text[i + 3] <= QLatin1Char('5')) {
            const int bytes = hexQuad(text, i + 4);
            const int digit = text[i + 3].unicode() - '1';
            if (bytes >= 0) {
                if (!looked[digit]) {
                    codecs[digit] = DxfTextCodecs::codecForName(QLatin1String(multibyteCodecs[digit]));
                    looked[digit] = true;
                }
                // A text repeats few characters: each is decoded (and checked
                // by a round trip) once.
                const int key = (digit << 16) | bytes;
                auto known = decodedEscapes.constFind(key);
                if (known == decodedEscapes.cend()) {
                    const char pair[2] = {char(bytes >> 8), char(bytes & 0xFF)};
                    known = decodedEscapes.insert(
                        key, DxfTextCodecs::decodeStrict(codecs[digit], QByteArrayView(pair, 2)));
                }
                const QString &decoded = known.value();
                if (!decoded.isNull() && !decoded.isEmpty()) {
                    out.append(decoded);
                    i += 8;
                    continue;
                }
                // Not a character of that code page: the escape stays as written.
                out.append(QStringView(text).sliced(i, 8));
                i += 8;
                continue;
            }
        }
        out.append(c);
        ++i;
    }
    return out;
}

} // namespace

namespace {

// Qt's legacy codecs give a byte that their code page leaves undefined
// (1252 0x81, 1251 0x98, 874 0xDB, a lone 950 0x80) a C1 control or a
// private-use character of its own, which encodes back to the same byte.
// A private-use character of two bytes is a user-defined character of a
// double-byte page, which drawings do use.
bool onlyDefinedCharacters(QTextCodec *codec, const QString &decoded)
{
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        const char16_t u = decoded.at(i).unicode();
        if (u >= 0x80 && u <= 0x9F)
            return false;
        if (u >= 0xE000 && u <= 0xF8FF && codec->fromUnicode(decoded.mid(i, 1)).size() < 2)
            return false;
    }
    return true;
}

} // namespace

QString DxfTextCodecs::decodeStrict(QTextCodec *codec, QByteArrayView bytes)
{
    if (!codec)
        return {};
    if (bytes.isEmpty())
        return QStringLiteral("");
    QTextCodec::ConverterState state;
    const QString decoded = codec->toUnicode(bytes.data(), int(bytes.size()), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return {};
    if (codec->mibEnum() == 106) // UTF-8 reports every invalid sequence
        return decoded;
    if (!onlyDefinedCharacters(codec, decoded))
        return {};
    // Qt's legacy codecs turn invalid bytes into U+FFFD or private-use
    // characters, or drop them, without counting them: the text must encode
    // back to the same bytes.
    const QByteArray back = codec->fromUnicode(decoded);
    if (back == bytes)
        return decoded;
    // Shift-JIS and Big5 reach a few characters from two byte sequences (NEC
    // and IBM rows, Big5 duplicates); such text encodes back to the other one.
    if (back.size() != bytes.size() || codec->toUnicode(back) != decoded)
        return {};
    for (const QChar c : decoded) {
        if (c.unicode() == 0xFFFD || c.category() == QChar::Other_PrivateUse)
            return {};
    }
    return decoded;
}

QString DxfTextCodecs::resolveEscapes(const QString &text)
{
    // \U+ first, then \M+ over the result: a decoded \U+005C may start an \M+.
    return resolveMultibyteEscapes(resolveUnicodeEscapes(text));
}
