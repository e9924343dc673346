#include "ui/views/PlainText.h"

#include <QMessageBox>
#include <QTextDocument>

namespace PlainText {

QString toolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // Escaped text alone would be shown with its entities; the paragraph
    // makes Qt render it, and pre-wrap keeps line breaks and spaces.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void makePlain(QMessageBox &box)
{
    box.setTextFormat(Qt::PlainText);
}

} // namespace PlainText
