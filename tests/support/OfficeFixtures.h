#pragma once

#include <QString>
#include <QStringList>

// Writes a DOCX (python-docx) with the paragraphs, or an XLSX (openpyxl)
// with the cells of one column, by the path's suffix; makes the folder.
bool writeOfficeFile(const QString &path, const QStringList &texts);
