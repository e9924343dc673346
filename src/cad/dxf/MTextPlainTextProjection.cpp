#include "cad/dxf/MTextPlainTextProjection.h"

#include "cad/dxf/TextEntity.h"

#include <QRegularExpression>

#include <utility>

bool MTextPlainTextProjection::hasInlineFormatting(const QString &text)
{
    static const QRegularExpression formatCode(QStringLiteral("\\\\[AaCcFfHhLlOoKkPpQqSsTtWwXx]"));
    if (text.contains(QLatin1Char('{')) || text.contains(QLatin1Char('}')))
        return true;
    if (text.contains(QLatin1String("%%c"), Qt::CaseInsensitive) || text.contains(QLatin1String("%%d"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("%%p"), Qt::CaseInsensitive))
        return true;
    return text.contains(QLatin1Char('\\')) && formatCode.match(text).hasMatch();
}

bool MTextPlainTextProjection::requiresPlainTextRewrite(const TextEntity &entity)
{
    const QString type = entity.properties.value(QStringLiteral("entityType")).toString();
    return type.compare(QLatin1String("MTEXT"), Qt::CaseInsensitive) == 0 && hasInlineFormatting(entity.text);
}

QString MTextPlainTextProjection::visibleText(const QString &text)
{
    static const QString argumentCodes = QStringLiteral("ACFHQSTWacfhpqtw");
    static const QString toggleCodes = QStringLiteral("KLOXklox");

    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    // The next ";" from the last search on (n: none), so that codes without
    // one do not each rescan the rest of the text.
    qsizetype semicolon = -1;
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('%') && i + 2 < n && text.at(i + 1) == QLatin1Char('%')) {
            const QChar code = text.at(i + 2).toLower();
            if (code == QLatin1Char('p') || code == QLatin1Char('d') || code == QLatin1Char('c')) {
                out.append(code == QLatin1Char('p') ? QChar(0x00B1) : code == QLatin1Char('d') ? QChar(0x00B0) : QChar(0x00D8));
                i += 3;
            } else {
                out.append(c);
                i += 1;
            }
            continue;
        }
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= n) {
                out.append(c);
                ++i;
                continue;
            }
            const QChar code = text.at(i + 1);
            if (argumentCodes.contains(code)) {
                if (semicolon < i + 2) {
                    semicolon = text.indexOf(QLatin1Char(';'), i + 2);
                    if (semicolon < 0)
                        semicolon = n;
                }
                const qsizetype end = semicolon;
                if (end == n) {
                    out.append(c);
                    out.append(code);
                    i += 2;
                    continue;
                }
                if (code == QLatin1Char('S')) {
                    QString fraction = text.mid(i + 2, end - i - 2);
                    fraction.replace(QLatin1Char('#'), QLatin1Char('/'));
                    fraction.replace(QLatin1Char('^'), QLatin1Char('/'));
                    out.append(fraction);
                }
                i = end + 1;
            } else if (toggleCodes.contains(code)) {
                i += 2;
            } else if (code == QLatin1Char('P')) {
                out.append(QLatin1Char('\n'));
                i += 2;
            } else if (code == QLatin1Char('\\') || code == QLatin1Char('{') || code == QLatin1Char('}')) {
                out.append(code);
                i += 2;
            } else if (code == QLatin1Char('~')) {
                out.append(QLatin1Char(' '));
                i += 2;
            } else {
                out.append(c);
                out.append(code);
                i += 2;
            }
            continue;
        }
        if (c == QLatin1Char('^') && i + 1 < n && text.at(i + 1) == QLatin1Char('J')) {
            out.append(QLatin1Char('\n'));
            i += 2;
            continue;
        }
        if (c == QLatin1Char('{') || c == QLatin1Char('}')) {
            ++i;
            continue;
        }
        out.append(c);
        ++i;
    }
    return out;
}

bool MTextPlainTextProjection::isSafePlainTranslation(const QString &text)
{
    return !text.trimmed().isEmpty() && !hasInlineFormatting(text);
}

QString MTextPlainTextProjection::semanticFingerprint()
{
    return QStringLiteral("cad-mtext-plain-projection-v1");
}

bool MTextPlainTextProjection::leavesUnchanged(const TextEntity &source, const QString &translation)
{
    return translation == source.text
        || (requiresPlainTextRewrite(source) && translation == visibleText(source.text));
}

QString MTextPlainTextProjection::restoreSpecialCodes(const QString &translation, const QString &source)
{
    if (!source.contains(QLatin1String("%%")))
        return translation;
    QString out = translation;
    for (const auto &[letter, shown] : {std::pair{u'c', QChar(0x00D8)}, std::pair{u'd', QChar(0x00B0)},
                                         std::pair{u'p', QChar(0x00B1)}}) {
        if (!out.contains(shown) || source.contains(shown))
            continue;
        qsizetype at = -1;
        for (qsizetype i = source.indexOf(QLatin1String("%%")); i >= 0 && i + 2 < source.size();
             i = source.indexOf(QLatin1String("%%"), i + 1)) {
            if (source.at(i + 2).toLower() == QChar(letter)) {
                at = i;
                break;
            }
        }
        if (at >= 0)
            out.replace(shown, source.mid(at, 3));
    }
    return out;
}
