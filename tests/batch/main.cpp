/*
 * Runs the batch test objects in one process and holds the helpers they share. put() and
 * setModified() give files a chosen content and time, and SqlFile reads or changes the store's
 * database through a connection of its own.
 */
#include "BatchTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <vector>

namespace BatchTestFiles {

// ReadWrite keeps the content, where WriteOnly alone would truncate it; setFileTime() needs an
// open file.
bool setModified(const QString &path, const QDateTime &modified)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime);
}

bool put(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!TestSupport::writeFile(path, bytes))
        return false;
    // The time is set last, because writing the content changes it.
    return !modified.isValid() || setModified(path, modified);
}

} // namespace BatchTestFiles

// A fresh UUID names the connection, so several SqlFile objects can exist at once.
SqlFile::SqlFile(const QString &databasePath)
    : m_name(QUuid::createUuid().toString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(databasePath);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open())
        lastError = db.lastError().text();
}

SqlFile::~SqlFile()
{
    // The temporary handle is gone at the end of this statement; removeDatabase() warns about a
    // connection still in use.
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

QList<QVariantList> SqlFile::rows(const QString &sql)
{
    QList<QVariantList> result;
    QSqlQuery statement(QSqlDatabase::database(m_name, false));
    if (!statement.exec(sql)) {
        lastError = statement.lastError().text();
        return result;
    }
    const int columns = statement.record().count();
    while (statement.next()) {
        QVariantList row;
        for (int column = 0; column < columns; ++column)
            row.append(statement.value(column));
        result.append(row);
    }
    return result;
}

bool SqlFile::exec(const QString &sql)
{
    // rows() sets lastError on failure but does not reset it, so an older error would make a good
    // statement look failed.
    lastError.clear();
    rows(sql);
    return lastError.isEmpty();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeCheckpointStoreTest());
    tests.push_back(makeCheckpointOpenTest());
    tests.push_back(makeOutputNamesTest());
    tests.push_back(makeFolderPlanningTest());
    tests.push_back(makeFileNameTranslationTest());
    tests.push_back(makeFailureNotesTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
