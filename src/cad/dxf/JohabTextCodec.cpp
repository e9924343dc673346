/*
 * Converts between Johab bytes and UTF-16 as a Qt text codec. Bytes below 0x80 stand for
 * themselves; the lead byte of a pair decides whether it is Hangul, taken apart into three 5-bit
 * fields, or a symbol or hanja, whose row and column are computed and passed to Qt's windows-949
 * codec. Encoding runs the same two ways backwards. What cannot be converted becomes U+FFFD or a
 * question mark and is counted in the caller's state, and nothing is carried from one call to the
 * next.
 */
#include "cad/dxf/JohabTextCodec.h"

#include <mutex>

namespace {

constexpr char16_t replacement = 0xFFFD;

// Compatibility jamo of the 19 initial consonants and the 27 final ones.
constexpr char16_t initialJamo[19] = {
    0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141, 0x3142, 0x3143, 0x3145,
    0x3146, 0x3147, 0x3148, 0x3149, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E,
};
// Entry 0 means no final consonant, so the index is also the final's place in the Unicode syllable
// formula.
constexpr char16_t finalJamo[28] = {
    0,      0x3131, 0x3132, 0x3133, 0x3134, 0x3135, 0x3136, 0x3137, 0x3139, 0x313A,
    0x313B, 0x313C, 0x313D, 0x313E, 0x313F, 0x3140, 0x3141, 0x3142, 0x3144, 0x3145,
    0x3146, 0x3147, 0x3148, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E,
};

// Johab's 5-bit fields to jamo indexes: -1 invalid, -2 fill.
int initialIndex(int bits)
{
    if (bits == 1)
        return -2;
    return bits >= 2 && bits <= 20 ? bits - 2 : -1;
}

// The valid values come in runs with gaps between them, hence a different shift for each run: 7
// gives 4, 10 gives 5, 18 gives 11 and 26 gives 17.
int medialIndex(int bits)
{
    if (bits == 2)
        return -2;
    if (bits >= 3 && bits <= 7)
        return bits - 3;
    if (bits >= 10 && bits <= 15)
        return bits - 5;
    if (bits >= 18 && bits <= 23)
        return bits - 7;
    if (bits >= 26 && bits <= 29)
        return bits - 9;
    return -1;
}

int finalIndex(int bits)
{
    // Here the fill value is an ordinary result, a syllable without a final. The value 18 is
    // unused, so 17 gives 16 and 19 gives 17.
    if (bits == 1)
        return 0;
    if (bits >= 2 && bits <= 17)
        return bits - 1;
    if (bits >= 19 && bits <= 29)
        return bits - 2;
    return -1;
}

int medialBits(int index)
{
    static constexpr int bits[21] = {3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23, 26, 27, 28, 29};
    return bits[index];
}

int finalBits(int index)
{
    return index <= 16 ? index + 1 : index + 2;
}

char16_t decodeHangul(unsigned code)
{
    const int i = initialIndex(int((code >> 10) & 31));
    const int m = medialIndex(int((code >> 5) & 31));
    const int f = finalIndex(int(code & 31));
    if (i == -1 || m == -1 || f == -1)
        return replacement;
    // For 0x8861 the fields are 2, 3 and 1, the indexes 0, 0 and 0, and the result U+AC00. The
    // cases after this one cover a lone jamo, with fill in the other fields; other mixtures have
    // no single character.
    if (i >= 0 && m >= 0)
        return char16_t(0xAC00 + (i * 21 + m) * 28 + f);
    if (i >= 0 && m == -2 && f == 0)
        return initialJamo[i];
    if (i == -2 && m >= 0 && f == 0)
        return char16_t(0x314F + m);
    if (i == -2 && m == -2 && f > 0)
        return finalJamo[f];
    if (i == -2 && m == -2 && f == 0)
        return 0x3164; // Hangul filler
    return replacement;
}

QTextCodec *cp949()
{
    // Looked up once. Where Qt has no such codec this stays null: symbols and hanja then fail,
    // while Hangul still converts.
    static QTextCodec *codec = QTextCodec::codecForName("windows-949");
    return codec;
}

// Symbols and hanja: a KS X 1001 row and column, decoded through CP949.
char16_t decodeSymbol(unsigned char lead, unsigned char trail)
{
    if (lead == 0xDA && trail >= 0xA1 && trail <= 0xD3)
        return replacement; // jamo, which Johab encodes as Hangul
    // One lead byte covers two rows of 94 columns, and the second trail range continues the count
    // of the first: 0x7E gives 77, 0x91 gives 78. The pair 0xE0 0x31 gives t1 = 41 and t2 = 0, so
    // row 0x4A, column 0x21.
    const int t1 = lead < 0xE0 ? 2 * (lead - 0xD9) : 2 * lead - 0x197;
    const int t2 = trail < 0x91 ? trail - 0x31 : trail - 0x43;
    const int row = t1 + (t2 < 0x5E ? 0 : 1) + 0x21;
    const int column = (t2 < 0x5E ? t2 : t2 - 0x5E) + 0x21;
    QTextCodec *codec = cp949();
    if (!codec)
        return replacement;
    // Setting the high bits turns row and column into the two-byte EUC form that CP949 contains.
    const char euc[2] = {char(row | 0x80), char(column | 0x80)};
    QTextCodec::ConverterState state;
    const QString decoded = codec->toUnicode(euc, 2, &state);
    if (state.invalidChars > 0 || decoded.size() != 1)
        return replacement;
    return decoded.at(0).unicode();
}

bool isHangulLead(unsigned char c) { return c >= 0x84 && c <= 0xD3; }
bool isSymbolLead(unsigned char c) { return (c >= 0xD9 && c <= 0xDE) || (c >= 0xE0 && c <= 0xF9); }

bool encodeSymbol(QChar ch, QByteArray *out)
{
    QTextCodec *codec = cp949();
    if (!codec)
        return false;
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QByteArray euc = codec->fromUnicode(&ch, 1, &state);
    if (state.invalidChars > 0 || euc.size() != 2)
        return false;
    const int r = (uchar(euc[0]) & 0x7F) - 0x21;
    const int c = (uchar(euc[1]) & 0x7F) - 0x21;
    int lead = 0;
    int high = 0;
    // Johab has symbol leads for rows 0 to 11 and from 41 on; the rows between are refused. Rows
    // 41 and 42 share lead 0xE0, as its first and second half.
    if (r >= 0 && r < 12) {
        lead = 0xD9 + r / 2;
        high = r % 2;
    } else if (r >= 41) {
        high = r % 2 == 0 ? 1 : 0;
        lead = (r - high + 0x197) / 2;
    } else {
        return false;
    }
    const int t2 = c + high * 0x5E;
    const int trail = t2 <= 0x4D ? t2 + 0x31 : t2 + 0x43;
    out->append(char(lead));
    out->append(char(trail));
    return true;
}

} // namespace

void JohabTextCodec::ensureRegistered()
{
    static std::once_flag once;
    // QTextCodec's constructor adds the codec to the registry, which owns it.
    std::call_once(once, [] { new JohabTextCodec; });
}

QByteArray JohabTextCodec::name() const
{
    return QByteArrayLiteral("Johab");
}

QList<QByteArray> JohabTextCodec::aliases() const
{
    return {QByteArrayLiteral("x-Johab"), QByteArrayLiteral("windows-1361"), QByteArrayLiteral("CP1361")};
}

int JohabTextCodec::mibEnum() const
{
    return -1361;
}

QString JohabTextCodec::convertToUnicode(const char *in, int length, ConverterState *state) const
{
    QString out;
    out.reserve(length);
    int invalid = 0;
    int i = 0;
    while (i < length) {
        const unsigned char c = uchar(in[i]);
        if (c < 0x80) {
            out.append(QChar(c));
            ++i;
            continue;
        }
        // A lead byte at the very end of the input falls through and counts as invalid. Otherwise
        // the pair is consumed whole even when its trail byte is bad, giving one U+FFFD for both
        // bytes.
        if ((isHangulLead(c) || isSymbolLead(c)) && i + 1 < length) {
            const unsigned char t = uchar(in[i + 1]);
            char16_t u = replacement;
            if (isHangulLead(c)) {
                if ((t >= 0x41 && t <= 0x7E) || (t >= 0x81 && t <= 0xFE))
                    u = decodeHangul((unsigned(c) << 8) | t);
            } else if ((t >= 0x31 && t <= 0x7E) || (t >= 0x91 && t <= 0xFE)) {
                u = decodeSymbol(c, t);
            }
            if (u == replacement)
                ++invalid;
            out.append(QChar(u));
            i += 2;
            continue;
        }
        ++invalid;
        out.append(QChar(replacement));
        ++i;
    }
    if (state)
        state->invalidChars += invalid;
    return out;
}

QByteArray JohabTextCodec::convertFromUnicode(const QChar *in, int length, ConverterState *state) const
{
    QByteArray out;
    out.reserve(length * 2);
    int invalid = 0;
    for (int i = 0; i < length; ++i) {
        const char16_t u = in[i].unicode();
        if (u < 0x80) {
            out.append(char(u));
        } else if (u >= 0xAC00 && u <= 0xD7A3) {
            const int s = u - 0xAC00;
            // 588 is 21 medials times 28 finals. U+AC01 has s = 1, hence fields 2, 3 and 2 and the
            // code 0x8862; the top bit marks a two-byte character.
            const unsigned code = 0x8000u | unsigned((s / 588 + 2) << 10)
                                  | unsigned(medialBits((s % 588) / 28) << 5) | unsigned(finalBits(s % 28));
            out.append(char(code >> 8));
            out.append(char(code & 0xFF));
        } else if (!encodeSymbol(in[i], &out)) {
            ++invalid;
            out.append('?');
        }
    }
    if (state)
        state->invalidChars += invalid;
    return out;
}
