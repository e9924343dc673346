/*
 * Supplies the strings that the text tests run their rules over: fixed examples, texts pulled out
 * of Office packages on disk, seeded random strings and long repetitive runs. Each function builds
 * a new list and depends on none of the others, so callers join the lists they need. The engine
 * cross-check uses all four, while the font test takes the fixed examples alone. Given the same
 * arguments and the same data folder, the results are the same on every run, so a failing text can
 * be reproduced.
 */
#include "OfficeTextTests.h"

#include "office/OoxmlDocument.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QRandomGenerator>

QStringList OfficeTextCorpus::examples()
{
    // Look-alike characters are deliberate cases here: the size sign is × in one panel text, Latin
    // x in the next and Cyrillic х in the bolt text. Retyping or normalising them would merge
    // cases that the patterns have to tell apart.
    return {
        QStringLiteral("\tInstall the pump before commissioning.\n"),
        QStringLiteral("GB/T 1804-2000"),
        QStringLiteral("N/A"),
        QStringLiteral("A-12/3"),
        QStringLiteral("Sheet1"),
        QStringLiteral("See https://example.com/manual and /usr/local/share/doc for details."),
        QStringLiteral("Visit www.example.org or mail support@example.com."),
        QStringLiteral("Dear ${customer}, order {{order_id}} ships in %1 days; keep __KEEP_ME__."),
        QStringLiteral("ENGINE room and GBOX housing"),
        QStringLiteral("Panel 100×200 mm"),
        QStringLiteral("Panel 100x200 mm"),
        QStringLiteral("100×200"),
        QStringLiteral("C:\\Projects\\Plant\\P&ID-01.dwg and \\\\server\\share\\drawings\\a.pdf"),
        QStringLiteral("The \"MAIN-BUS/A\" feeder and “LINE-UP_B” and «ШИНА-1А» are energised."),
        QStringLiteral("ООО «Телво Инжиниринг» поставляет насосы серии НВ-50/32."),
        QStringLiteral("Болт М12х1.5-6g ГОСТ 7798-70, сталь 40Х."),
        QStringLiteral("Размеры в мм, допуски по ГОСТ 25347-82, шероховатость Ra3.2."),
        QStringLiteral("技术要求：未注尺寸公差按GB/T 1804-m执行。"),
        QStringLiteral("压力表 PI-101 安装在泵出口，量程0-1.6MPa。"),
        QStringLiteral("电缆 YJV-0.6/1kV 4×95+1×50 由配电箱 AL-3 引出。"),
        QStringLiteral("图纸见 D:\\图纸\\总图-01.dwg，标准 ISO 2768-mK。"),
        QStringLiteral("AB test at the start; the PLC and HMI are in the MCC room."),
        QStringLiteral("Cable ВВГнг-LS 3х2,5 to the ШР-1 cabinet, kit ABC-12 and 2×M8 bolts."),
        QStringLiteral("Line one\r\nLine two\tcolumn"),
        QStringLiteral("Keep __ZWK_P3__ as written"),
        QStringLiteral("Model ZX-300B, serial SN12345, firmware v2.1.3, DN50 PN16."),
    };
}

QStringList OfficeTextCorpus::fixtureUnitTexts()
{
    QStringList texts;
    const QDir data(TestSupport::sourceDir() + QStringLiteral("/tests/office/data"));
    // Sorting by name keeps the order of the texts independent of the file system. Subfolders are
    // not searched, and a missing or empty folder gives an empty list without an error.
    const QStringList files =
        data.entryList({QStringLiteral("*.docx"), QStringLiteral("*.xlsx"), QStringLiteral("*.pptx")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        DocumentTaskConfig config;
        config.inputPath = data.filePath(file);
        for (const DocumentTextUnit &unit : OoxmlDocument::extract(config).units)
            texts.append(unit.text);
    }
    return texts;
}

// Strings are glued together from whole pieces until the drawn length is reached. The order of
// draws is part of the result, so adding a piece to an alphabet changes the texts for an existing
// seed.
QStringList OfficeTextCorpus::randomTexts(int count, int maxLength, quint32 seed, bool plain)
{
    static const QStringList common = {
        QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x"), QStringLiteral("A"), QStringLiteral("B"),
        QStringLiteral("GB"), QStringLiteral("EN"), QStringLiteral("ISO"), QStringLiteral("N/A"), QStringLiteral("0"),
        QStringLiteral("1"), QStringLiteral("7"), QStringLiteral("-"), QStringLiteral("."), QStringLiteral("_"),
        QStringLiteral("/"), QStringLiteral("\\"), QStringLiteral("+"), QStringLiteral(":"), QStringLiteral("*"),
        QStringLiteral("×"), QStringLiteral(" "), QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("\n"),
        QStringLiteral("\r"), QStringLiteral("\""), QStringLiteral("“"), QStringLiteral("”"), QStringLiteral("«"),
        QStringLiteral("»"), QStringLiteral("@"), QStringLiteral("%"), QStringLiteral("$"), QStringLiteral("{"),
        QStringLiteral("}"), QStringLiteral("аб"), QStringLiteral("Б"), QStringLiteral("ГОСТ"), QStringLiteral("ООО"),
        QStringLiteral("中"), QStringLiteral("文"), QStringLiteral("，"), QStringLiteral("http://"),
        QStringLiteral("www."), QStringLiteral("__"), QStringLiteral("C:"), QStringLiteral("é"), QStringLiteral("ß"),
    };
    // Characters whose classes engines may define differently (marks,
    // other numbers, unassigned, lone surrogates, supplementary letters).
    static const QStringList unusual = {
        QStringLiteral("\u0301"), QStringLiteral("²"), QStringLiteral("Ⅻ"), QString(QChar(0x0378)),
        QString(QChar(0xD800)), QString(QChar(0xDC00)), QStringLiteral("𝐀"), QStringLiteral("𠀀"),
        QStringLiteral("\u0483"), QStringLiteral("٣"), QString(QChar(0)),
    };
    QRandomGenerator random(seed);
    QStringList texts;
    for (int i = 0; i < count; ++i) {
        // The upper bound of the draw is exclusive, hence the + 1. A draw of 0 puts an empty
        // string in the list.
        const int length = int(random.bounded(maxLength + 1));
        QString text;
        while (text.size() < length) {
            // About one piece in ten is unusual. With plain set, this draw is skipped altogether,
            // so the same seed gives unrelated texts for the two modes. A 0xD800 piece followed by
            // a 0xDC00 piece joins into one valid pair.
            if (!plain && random.bounded(10) == 0)
                text += unusual.at(random.bounded(unusual.size()));
            else
                text += common.at(random.bounded(common.size()));
        }
        texts.append(text);
    }
    return texts;
}

QStringList OfficeTextCorpus::longRuns(int length)
{
    // Repeats piece and separator to exactly length UTF-16 units, then adds the tail on top, so a
    // result can be longer than length.
    auto run = [length](const QString &piece, const QString &separator, const QString &tail) -> QString {
        QString text;
        while (text.size() < length)
            text += piece + separator;
        // The loop may overshoot: for length 5 it builds "ab-ab-", which is cut to "ab-ab". The
        // tail must come after the cut, or it would be lost; "1" then gives "ab-ab1".
        text.truncate(length);
        return text + tail;
    };
    return {run(QStringLiteral("ab"), QStringLiteral("-"), QString()),
            run(QStringLiteral("аб"), QStringLiteral("."), QString()),
            run(QStringLiteral("ab"), QStringLiteral("-"), QStringLiteral("1")),
            run(QStringLiteral("аб"), QStringLiteral("."), QStringLiteral("1")),
            run(QStringLiteral("ab"), QStringLiteral("-"), QStringLiteral("1б")),
            run(QStringLiteral("Ab1"), QStringLiteral("-"), QStringLiteral(" x")),
            run(QStringLiteral("\"AB"), QStringLiteral("-"), QStringLiteral("\""))};
}
