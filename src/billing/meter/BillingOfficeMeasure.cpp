// DOCX, PPTX and XLSX: parts are read through the package's counted read,
// capped at the 128 MiB limit on the declared size before inflating, and
// streamed with a pull reader.

#include "billing/meter/BillingUsageMeter.h"

#include "billing/meter/BillingCounting_p.h"
#include "office/OoxmlPackage.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>

namespace TelvoApp {

using namespace BillingCounting;
using TelvoCommerce::BillingScene;

namespace {

OoxmlPackageLimits meterLimits()
{
    OoxmlPackageLimits limits;
    // Caps a single part; a larger one comes back as TooLarge, which the measurements answer with
    // a fallback. The other limits keep their defaults.
    limits.partBytes = xmlPartLimit;
    return limits;
}

// Matches the bare element around digits alone; spaces or attributes inside it give no match and
// so no stored count.
const QRegularExpression &storedPagesPattern()
{
    static const QRegularExpression pattern(QStringLiteral("<Pages>(\\d+)</Pages>"));
    return pattern;
}

const QRegularExpression &slidePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^ppt/slides/slide\\d+\\.xml$"));
    return pattern;
}

const QRegularExpression &sheetPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^xl/worksheets/sheet\\d+\\.xml$"));
    return pattern;
}

// name() is the local name, so the attribute is found whatever its prefix. The first type
// attribute decides; a break without one is a plain line break and gives false, as does the type
// "column".
bool isPageBreak(const QXmlStreamAttributes &attributes)
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        if (attribute.name() == QLatin1String("type"))
            return attribute.value().compare(QLatin1String("page"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

qint64 clampedContainers(qint64 n)
{
    return qMin<qint64>(n, std::numeric_limits<qint32>::max());
}

} // namespace

// Bills the largest of three page estimates: characters over the threshold, page breaks in the
// body, and the page count stored in the metadata. An unreadable package or an oversized part
// falls back to 1 unit, so the result always has ok set. The threshold must be above 0, which
// measureFile() checks.
BillingUsageMeasurement BillingUsageMeter::measureDocx(const QString &path, qint64 threshold)
{
    const OoxmlPackage package(path, meterLimits());
    if (!package.isReadable())
        return fallbackMeasurement(BillingScene::Document, QStringLiteral("METER_DOCX_FALLBACK"),
                                   package.errorMessage(), 1);
    const QString limitCode = QStringLiteral("METER_XML_LIMIT_FALLBACK");

    const OoxmlPartRead app = package.readPart(QStringLiteral("docProps/app.xml"));
    if (app.kind == OoxmlPartRead::Kind::TooLarge)
        return fallbackMeasurement(BillingScene::Document, limitCode,
                                   QStringLiteral("DOCX metadata exceeds the 128 MiB measurement limit."), 1);
    qint64 stored = 0;
    // No match, a zero and a number too big for qint64 all leave stored at 0, which means "no
    // stored count" below.
    const QRegularExpressionMatch match = storedPagesPattern().match(QString::fromUtf8(app.data));
    if (match.hasMatch()) {
        bool ok = false;
        const qint64 value = match.captured(1).toLongLong(&ok, 10);
        stored = ok && value > 0 ? value : 0;
    }

    const OoxmlPartRead body = package.readPart(QStringLiteral("word/document.xml"));
    if (body.kind == OoxmlPartRead::Kind::TooLarge)
        return fallbackMeasurement(BillingScene::Document, limitCode,
                                   QStringLiteral("DOCX body exceeds the 128 MiB measurement limit."), 1);

    qint64 rendered = 0;
    qint64 explicitBreaks = 0;
    qint64 characters = 0;
    QXmlStreamReader xml(body.data);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = xml.name();
        // readElementText() reads on to the end of the element, so this loop does not meet its
        // children again. Text without letters counts here, unlike in measureXlsx().
        if (name == QLatin1String("t"))
            characters += countVisible(xml.readElementText(QXmlStreamReader::IncludeChildElements)).visible;
        else if (name == QLatin1String("lastRenderedPageBreak"))
            ++rendered;
        else if (name == QLatin1String("br") && isPageBreak(xml.attributes()))
            ++explicitBreaks;
    }
    const QString bodyCode = QStringLiteral("METER_DOCX_BODY_PARSE_FALLBACK");
    // atEnd() also turns true on an error, so the loop may have stopped halfway; its counts are
    // dropped and the stored count alone is billed. An empty body ends up here too, because a
    // reader that finds no root element reports an error.
    if (xml.hasError()) {
        if (stored < 1)
            return fallbackMeasurement(BillingScene::Document, bodyCode,
                                       QStringLiteral("DOCX body parsing failed and no stored page count is available."),
                                       1);
        BillingUsageMeasurement result = fallbackMeasurement(
            BillingScene::Document, bodyCode,
            QStringLiteral("DOCX body parsing failed; using the stored page count."), stored);
        result.charactersPerPage = threshold;
        result.billableContainers = 1;
        return result;
    }

    const qint64 characterPages = characters == 0 ? 1 : ceilDiv(characters, threshold);
    // Rendered and explicit breaks can mark the same page boundary, so the larger count is taken,
    // not the sum; n breaks make n + 1 pages. With a threshold of 1500, 3001 characters and 1
    // break this gives max(3, 2) = 3.
    const qint64 derived = qMax(characterPages, qMax(rendered, explicitBreaks) + 1);
    BillingUsageMeasurement result;
    result.ok = true;
    result.scene = BillingScene::Document;
    qint64 units = derived;
    if (stored >= 1) {
        // A larger stored count wins without remark: 5 against a derived 3 bills 5. A smaller one,
        // say 2, bills 3 and sets code and message, while ok stays true and fallbackUsed false.
        units = qMax(derived, stored);
        if (derived > stored) {
            result.code = QStringLiteral("METER_DOCX_STALE_PAGE_METADATA");
            result.message = QStringLiteral("DOCX stored page count was lower than the %1-character page cap or "
                                            "explicit page breaks; the larger derived count was used.")
                                 .arg(threshold);
        }
    }
    result.billableUnits = units;
    result.normalizedRequestUnits = qMax<qint64>(1, units);
    result.billableCharacters = characters;
    result.charactersPerPage = threshold;
    result.billableContainers = 1;
    result.algorithmVersion = algorithmVersion();
    return result;
}

// Bills one unit per slide part, found by name in the package listing. The slides' XML is not
// read, so no characters are reported and no threshold is needed.
BillingUsageMeasurement BillingUsageMeter::measurePptx(const QString &path)
{
    const OoxmlPackage package(path, meterLimits());
    if (!package.isReadable())
        return fallbackMeasurement(BillingScene::Document, QStringLiteral("METER_PPTX_FALLBACK"),
                                   package.errorMessage(), 1);
    qint64 slides = 0;
    for (const QString &part : package.filePaths())
        slides += slidePattern().match(part).hasMatch() ? 1 : 0;
    if (slides == 0)
        return fallbackMeasurement(BillingScene::Document, QStringLiteral("METER_PPTX_SLIDES_FALLBACK"),
                                   QStringLiteral("PPTX contains no readable slide parts."), 1);
    BillingUsageMeasurement result;
    result.ok = true;
    result.scene = BillingScene::Document;
    result.billableUnits = slides;
    result.normalizedRequestUnits = slides;
    result.billableContainers = qint32(clampedContainers(slides));
    result.algorithmVersion = algorithmVersion();
    return result;
}

// Loads the shared strings first, because cells refer to them by index, then measures sheet by
// sheet. A sheet is rounded up by itself: with a threshold of 1000, sheets of 1001 and 1
// characters give 2 + 1 = 3 units, where 1002 together would give 2. An unreadable part drops the
// sums so far and returns the fallback.
BillingUsageMeasurement BillingUsageMeter::measureXlsx(const QString &path, qint64 threshold)
{
    // Every spreadsheet fallback bills nothing beyond the minimum request.
    const auto fallback = [](const QString &code, const QString &message) {
        BillingUsageMeasurement result =
            fallbackMeasurement(BillingScene::Excel, code, message, 0);
        result.billableContainers = 0;
        return result;
    };
    const OoxmlPackage package(path, meterLimits());
    if (!package.isReadable())
        return fallback(QStringLiteral("METER_XLSX_FALLBACK"), package.errorMessage());
    const QString limitCode = QStringLiteral("METER_XML_LIMIT_FALLBACK");
    const QString xmlCode = QStringLiteral("METER_XLSX_XML_FALLBACK");
    // The escape Office Open XML uses for a carriage return. Left in, it would count as seven
    // visible characters, and its letters would make a cell of digits pass as text.
    const QString carriageReturn = QStringLiteral("_x000D_");

    QStringList shared;
    {
        const OoxmlPartRead part = package.readPart(QStringLiteral("xl/sharedStrings.xml"));
        if (part.kind == OoxmlPartRead::Kind::TooLarge)
            return fallback(limitCode, QStringLiteral("XLSX shared strings exceed the 128 MiB measurement limit."));
        if (part.kind == OoxmlPartRead::Kind::Damaged)
            return fallback(xmlCode, QStringLiteral("XLSX shared strings are invalid."));
        // A workbook may hold no shared strings. A reader over empty data would report an error
        // and force the fallback, so the part is passed over and the list stays empty.
        if (!part.data.isEmpty()) {
            QXmlStreamReader xml(part.data);
            bool inString = false;
            QString current;
            while (!xml.atEnd()) {
                const QXmlStreamReader::TokenType token = xml.readNext();
                if (token == QXmlStreamReader::StartElement) {
                    if (xml.name() == QLatin1String("si")) {
                        inString = true;
                        current.clear();
                    } else if (inString && xml.name() == QLatin1String("t")) {
                        // An entry may be split into several formatted runs; their texts are
                        // joined, so "Net" and " total" become the one entry "Net total".
                        current += xml.readElementText(QXmlStreamReader::IncludeChildElements);
                    }
                } else if (token == QXmlStreamReader::EndElement && inString && xml.name() == QLatin1String("si")) {
                    current.replace(carriageReturn, QStringLiteral("\n"));
                    // Appended even when empty: cells address entries by position, and a missing
                    // one would shift the indexes after it.
                    shared.append(current);
                    inString = false;
                }
            }
            if (xml.hasError())
                return fallback(xmlCode, QStringLiteral("XLSX shared strings are invalid."));
        }
    }

    QStringList sheets;
    for (const QString &part : package.filePaths()) {
        if (sheetPattern().match(part).hasMatch())
            sheets.append(part);
    }
    // Sorted as text, so sheet10 comes before sheet2. The sums do not depend on the order; it
    // settles which unreadable sheet ends the measurement first.
    std::sort(sheets.begin(), sheets.end());

    qint64 units = 0;
    qint64 characters = 0;
    qint64 containers = 0;
    for (const QString &sheet : std::as_const(sheets)) {
        const OoxmlPartRead part = package.readPart(sheet);
        if (part.kind == OoxmlPartRead::Kind::TooLarge)
            return fallback(limitCode, QStringLiteral("An XLSX worksheet exceeds the 128 MiB measurement limit."));
        if (!part.ok())
            return fallback(xmlCode, QStringLiteral("An XLSX worksheet is invalid."));
        QXmlStreamReader xml(part.data);
        qint64 sheetCharacters = 0;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("c"))
                continue;
            const QString type = xml.attributes().value(QLatin1String("t")).toString();
            QString value;
            QString inlineText;
            // Read on to the cell's own end element.
            int depth = 1;
            // readElementText() consumes the end of v and t, so just the other elements change the
            // depth. For an inline string, "is" raises it to 2, t is read whole, the end of "is"
            // lowers it to 1 and the end of the cell to 0. atEnd() stops the loop on broken XML.
            while (depth > 0 && !xml.atEnd()) {
                const QXmlStreamReader::TokenType token = xml.readNext();
                if (token == QXmlStreamReader::StartElement) {
                    if (xml.name() == QLatin1String("v"))
                        value = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                    else if (xml.name() == QLatin1String("t"))
                        inlineText += xml.readElementText(QXmlStreamReader::IncludeChildElements);
                    else
                        ++depth;
                } else if (token == QXmlStreamReader::EndElement) {
                    --depth;
                }
            }
            // Stays empty for cell types other than the three below, such as numbers and booleans,
            // which are therefore not billed.
            QString text;
            if (type == QLatin1String("str")) {
                text = value;
            } else if (type == QLatin1String("s")) {
                bool ok = false;
                // The value is a position in the shared strings. One that does not parse or is out
                // of range leaves the text empty: the cell adds nothing and the measurement goes
                // on.
                const int index = value.trimmed().toInt(&ok, 10);
                if (ok && index >= 0 && index < shared.size())
                    text = shared.at(index);
            } else if (type == QLatin1String("inlineStr")) {
                text = inlineText;
            }
            if (text.isEmpty())
                continue;
            // Shared entries were converted on loading; this is needed for the str and inlineStr
            // texts.
            text.replace(carriageReturn, QStringLiteral("\n"));
            const VisibleCount count = countVisible(text);
            // A cell needs a letter to count: "Q1 2024" adds 6, "2024" adds nothing.
            if (count.hasLetter)
                sheetCharacters += count.visible;
        }
        if (xml.hasError())
            return fallback(xmlCode, QStringLiteral("An XLSX worksheet is invalid."));
        // A sheet without countable text adds neither units nor a container. If that holds for the
        // whole workbook, billableUnits is 0 and normalizedRequestUnits still 1.
        if (sheetCharacters > 0) {
            characters += sheetCharacters;
            units += ceilDiv(sheetCharacters, threshold);
            ++containers;
        }
    }

    BillingUsageMeasurement result;
    result.ok = true;
    result.scene = BillingScene::Excel;
    result.billableUnits = units;
    result.normalizedRequestUnits = qMax<qint64>(1, units);
    result.billableCharacters = characters;
    result.charactersPerPage = threshold;
    result.billableContainers = qint32(clampedContainers(containers));
    result.algorithmVersion = algorithmVersion();
    return result;
}

} // namespace TelvoApp
