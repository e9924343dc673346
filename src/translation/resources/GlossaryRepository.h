#pragma once

#include "records/GlossaryTypes.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

struct GlossaryImportResult
{
    int inserted = 0;
    int updated = 0;
    int skipped = 0;     // skipped by the CSV reader plus skipped by the import
    QStringList messages;
    QString error;       // empty on success; otherwise nothing was imported
};

// The per-account glossary store ("glossary-v2.sqlite"). Lives on the thread
// that created it; every call comes from that thread.
class GlossaryRepository : public QObject
{
    Q_OBJECT

public:
    // An empty path takes ZVK_GLOSSARY_DATABASE_PATH, else the application
    // data folder.
    explicit GlossaryRepository(const QString &path = QString(), QObject *parent = nullptr);
    ~GlossaryRepository() override;

    bool isReady() const;
    QString lastError() const;
    QString databasePath() const;

    bool setAccountScope(const QString &scope, QString *error = nullptr);
    QString accountScope() const;

    QList<GlossaryTerm> listAll() const;
    bool save(GlossaryTerm *term, QString *error = nullptr);
    // Writes the final (trimmed, normalised) values back into *term.
    bool saveTerm(GlossaryTerm *term, bool notify, QString *error = nullptr);
    bool remove(const QString &id, QString *error = nullptr);
    // The prepared snapshot of the active terms of one direction and domain.
    GlossarySnapshot snapshot(const QString &sourceLang, const QString &targetLang,
                              const QString &domain) const;

    // Merges a CSV file in one transaction.
    GlossaryImportResult importCsv(const QByteArray &bytes);
    QByteArray exportCsv(QString *error = nullptr) const;
    // The earlier version's glossary JSON; returns the number of saved terms.
    int importJson(const QByteArray &bytes, QList<QString> *warnings = nullptr,
                   QString *error = nullptr);
    bool migrationCompleted() const;
    void setMigrationCompleted(bool completed);

    // The glossary a run started with, frozen for resumption; the first store
    // of a run identifier wins.
    bool storeTaskSnapshot(const QString &scopeId, const GlossarySnapshot &snapshot,
                           QString *error = nullptr);
    bool loadTaskSnapshot(const QString &scopeId, GlossarySnapshot *snapshot,
                          QString *error = nullptr) const;
    void removeTaskSnapshot(const QString &scopeId);

Q_SIGNALS:
    void termsChanged();

private:
    bool initialize();
    bool ensureAccountColumn(const QString &table);
    QString meta(const QString &key) const;
    bool setMeta(const QString &key, const QString &value) const;
    QString scopedMetaKey(const QString &key) const;

    QString m_databasePath;
    QString m_connectionName;
    QSqlDatabase m_database;
    QString m_lastError;
    QString m_accountScope;
};
