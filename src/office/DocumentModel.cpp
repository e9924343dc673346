#include "office/DocumentModel.h"

namespace {

// Writes "#VALUE" backwards, ending at `end`; returns where it starts.
char16_t *numberBefore(char16_t *end, qint64 value)
{
    quint64 rest = value < 0 ? 0 - quint64(value) : quint64(value);
    do {
        *--end = char16_t(u'0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        *--end = u'-';
    *--end = u'#';
    return end;
}

} // namespace

// In one exact allocation: number-to-string temporaries doubled the cost of
// the hundreds of thousands of keys a workbook makes.
QString DocumentTextUnit::keyOf(const QString &part, DocumentUnitLocation location, qint64 index)
{
    char16_t suffix[48];
    char16_t *const end = suffix + 48;
    const char16_t *start = numberBefore(numberBefore(end, index), qint32(location));
    QString key;
    key.reserve(part.size() + (end - start));
    key.append(part);
    key.append(QStringView(start, end));
    return key;
}

QString DocumentTextUnit::contextHead() const
{
    switch (location) {
    case DocumentUnitLocation::SharedString:
        return QStringLiteral("Excel shared cell text");
    case DocumentUnitLocation::InlineString:
        return QStringLiteral("Excel inline cell text; part=") + partPath;
    case DocumentUnitLocation::SheetName:
        return QStringLiteral("Excel worksheet tab name");
    case DocumentUnitLocation::HeaderFooter:
        return QStringLiteral("Excel page header or footer; part=") + partPath;
    case DocumentUnitLocation::Paragraph:
    case DocumentUnitLocation::AnchorParagraph:
        break;
    }
    return QStringLiteral("part=") + partPath;
}
