#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <memory>

// The test objects of the batch runs, run one after another by main().
std::unique_ptr<QObject> makeCheckpointStoreTest();
std::unique_ptr<QObject> makeCheckpointOpenTest();
std::unique_ptr<QObject> makeOutputNamesTest();
std::unique_ptr<QObject> makeFolderPlanningTest();
std::unique_ptr<QObject> makeFileNameTranslationTest();
std::unique_ptr<QObject> makeFailureNotesTest();

namespace BatchTestFiles {

// Writes `bytes` to path (folders made) and sets its modification time when given.
bool put(const QString &path, const QByteArray &bytes = QByteArrayLiteral("0\nSECTION\n0\nEOF\n"),
         const QDateTime &modified = QDateTime());
bool setModified(const QString &path, const QDateTime &modified);

} // namespace BatchTestFiles

// A connection of the test's own to a database file, beside the store's.
class SqlFile
{
public:
    explicit SqlFile(const QString &databasePath);
    ~SqlFile();
    SqlFile(const SqlFile &) = delete;
    SqlFile &operator=(const SqlFile &) = delete;

    // Every row of a statement; the driver's text in lastError on failure.
    QList<QVariantList> rows(const QString &sql);
    bool exec(const QString &sql);
    QString lastError;

private:
    QString m_name;
};

namespace BatchTestFiles {

} // namespace BatchTestFiles
