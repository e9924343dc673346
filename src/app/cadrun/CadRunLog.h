#pragma once

#include <QString>

// Levels of the drawing page's task log and the short task id its lines
// show, shared by the run and the window's CAD run files.
namespace CadRunLog {

inline const QString kInfo = QStringLiteral("INFO");
inline const QString kWarning = QStringLiteral("WARNING");
inline const QString kError = QStringLiteral("ERROR");
inline const QString kBilling = QStringLiteral("BILLING");

inline QString shortId(const QString &taskId)
{
    return taskId.left(8);
}

} // namespace CadRunLog
