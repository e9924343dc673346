#include "cad/dxf/DxfTextCodecs.h"

#include "cad/dxf/JohabTextCodec.h"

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

QString DxfTextCodecs::codecNameFor(const QString &acadVersion, const QString &dwgCodePage)
{
    const QString version = acadVersion.trimmed().toUpper();
    if (version.startsWith(QLatin1String("AC"))) {
        bool ok = false;
        const int number = QStringView(version).mid(2).toInt(&ok);
        if (ok && number >= 1021)
            return QStringLiteral("UTF-8");
    }
    const QString page = dwgCodePage.trimmed().toUpper();
    if (page.isEmpty())
        return QStringLiteral("UTF-8");
    if (page == QLatin1String("ANSI_936"))
        return QStringLiteral("GB18030");
    if (page == QLatin1String("ANSI_950"))
        return QStringLiteral("Big5");
    if (page == QLatin1String("ANSI_932"))
        return QStringLiteral("Shift-JIS");
    if (page == QLatin1String("ANSI_949"))
        return QStringLiteral("CP949");
    static const QRegularExpression windowsPage(QStringLiteral("^ANSI_(12(?:50|51|52|53|54|55|56|57|58)|874)$"));
    const QRegularExpressionMatch match = windowsPage.match(page);
    if (match.hasMatch())
        return QStringLiteral("Windows-") + match.captured(1);
    return {};
}

QString DxfTextCodecs::resolveEscapes(const QString &text)
{
    if (!text.contains(QLatin1Char('\\')))
        return text;
    static const QRegularExpression unicodeEscape(QStringLiteral("\\\\U\\+([0-9A-Fa-f]{4})"));
    static const QRegularExpression multibyteEscape(QStringLiteral("\\\\M\\+([1-5])([0-9A-Fa-f]{4})"));

    QString result = text;
    qsizetype from = 0;
    for (;;) {
        const QRegularExpressionMatch match = unicodeEscape.match(result, from);
        if (!match.hasMatch())
            break;
        const char16_t unit = char16_t(match.capturedView(1).toUInt(nullptr, 16));
        result.replace(match.capturedStart(), match.capturedLength(), QChar(unit));
        from = match.capturedStart() + 1;
    }

    if (!result.contains(QLatin1String("\\M+")))
        return result;
    static const char *const multibyteCodecs[] = {"Shift-JIS", "Big5", "CP949", "Johab", "GB18030"};
    from = 0;
    for (;;) {
        const QRegularExpressionMatch match = multibyteEscape.match(result, from);
        if (!match.hasMatch())
            break;
        const int digit = match.capturedView(1).toInt();
        const uint bytes = match.capturedView(2).toUInt(nullptr, 16);
        QTextCodec *codec = codecForName(QLatin1String(multibyteCodecs[digit - 1]));
        QString decoded;
        int invalid = 1;
        if (codec) {
            const char pair[2] = {char(bytes >> 8), char(bytes & 0xFF)};
            QTextCodec::ConverterState state;
            decoded = codec->toUnicode(pair, 2, &state);
            invalid = state.invalidChars + state.remainingChars;
        }
        if (invalid == 0 && !decoded.isEmpty()) {
            result.replace(match.capturedStart(), match.capturedLength(), decoded);
            from = match.capturedStart() + decoded.size();
        } else {
            from = match.capturedEnd();
        }
    }
    return result;
}
