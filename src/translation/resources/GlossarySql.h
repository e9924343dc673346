#pragma once

#include <QString>
#include <QVariantList>

class QSqlQuery;

// Small helpers of the glossary store's two source files.
namespace GlossarySql {

// Prepares sql on *query, binds values in order and runs it. On failure the
// statement's error text goes to *error (when given).
bool run(QSqlQuery *query, const QString &sql, const QVariantList &values = {},
         QString *error = nullptr);

qint64 nowMs();

// Sets *error when the caller asked for it.
void setError(QString *error, const QString &text);

} // namespace GlossarySql
