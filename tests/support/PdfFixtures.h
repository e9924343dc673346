#pragma once

#include <QString>

// A one-page PDF whose text is drawn with a standard font (Helvetica); makes
// the folder.
bool writeVectorPdf(const QString &path, const QString &text);
