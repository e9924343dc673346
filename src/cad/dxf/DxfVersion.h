#pragma once

#include <QString>
#include <QtGlobal>

// The release number of a $ACADVER text: "AC1027" gives 1027; -1 unless the
// text is "AC" followed by ASCII decimal digits only, fitting 32 bits (one
// rule for the reader and both writers, so they agree on the encoding). Surrounding blanks and
// letter case are ignored, unless `exact` (the style planner takes the
// version text as written).
inline qint64 dxfVersionNumber(const QString &version, bool exact = false)
{
    const QString text = exact ? version : version.trimmed().toUpper();
    if (!text.startsWith(QLatin1String("AC")) || text.size() < 3)
        return -1;
    for (qsizetype i = 2; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
    }
    bool ok = false;
    const int number = QStringView(text).mid(2).toInt(&ok);
    return ok ? number : -1;
}
