#pragma once

#include <QString>

// A one-page PDF whose text is drawn with a standard font (Helvetica); makes
// the folder.
bool writeVectorPdf(const QString &path, const QString &text);

#include <QByteArray>

#include <string>
#include <vector>

// A page of text as pdfTeX sets it in Computer Modern (cmr10 at 10 pt): a
// Type 1 font whose widths list no space, one TJ per line in which kerns and
// word spaces are adjustments, "[(This)-333(c)28(hapter)-334(describ)-28(es)]TJ".
// Each entry of `lines` is the array's inside; lines step down 12 pt.
QByteArray pdfTexPage(const std::vector<std::string> &lines);
