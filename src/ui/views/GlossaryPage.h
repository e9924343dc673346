#pragma once

#include "records/GlossaryTypes.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class GlossaryRepository;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTemporaryDir;
class QWebEnginePage;
class QWebEngineProfile;
class SearchableLanguageComboBox;

// The editor of the signed-in account's glossary: a filterable table of its
// terms, a term editor, CSV import and export, and the one-time copy of the
// earlier version's glossary (its JSON file, else the web storage of its
// browser profile, read through an off-screen web page).
class GlossaryPage : public QWidget
{
    Q_OBJECT

public:
    GlossaryPage(std::shared_ptr<GlossaryRepository> repository, QWidget *parent = nullptr);
    ~GlossaryPage() override;

    // Called after the repository switched to another account scope.
    void resetForAccountChange();

    static QString domainLabel(const QString &domain);
    static QString matchModeLabel(const QString &mode);

    // File dialogs, replaceable (tests): (parent, title, proposed name, filter) -> chosen path.
    using FileDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    void setFileDialogs(FileDialog openFile, FileDialog saveFile);

    void refreshRows();
    void loadSelected();
    void beginAddTerm();
    void clearEditor();
    void saveCurrent();
    void deleteCurrent();
    void importCsv();
    void exportCsv();
    QString domainValue() const;
    GlossaryTerm editorTerm() const;

    void tryLegacyMigration();
    // Reads the earlier version's web storage from a copy of its profile's
    // "Local Storage"; the result reaches finishLegacyImport asynchronously.
    void beginLegacyWebStorageRead(const QString &legacyProfile);
    void finishLegacyImport(const QString &json);
    // The question that offers `count` legacy terms (Yes or No).
    static std::unique_ptr<QMessageBox> legacyQuestion(QWidget *parent, qsizetype count);

    // Copies files and folders below `source` into `target`, leaving out
    // hidden entries and symbolic links. False on the first failure or when
    // `source` is no folder.
    static bool copyDirectoryRecursively(const QString &source, const QString &target);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void scheduleRefresh();
    // `generation`: the read the load belongs to.
    void legacyPageLoaded(bool ok, quint64 generation);
    // Destroys the objects of a web-storage read: page, profile, then folder.
    void releaseLegacyWebRead();

    std::shared_ptr<GlossaryRepository> m_repository;
    QList<GlossaryTerm> m_terms;
    QString m_currentId;
    bool m_shown = false;
    bool m_refreshQueued = false;
    // Set while a legacy import asks or imports, so that a second trigger
    // arriving inside its message box does not ask again.
    bool m_legacyImportRunning = false;
    // Moves on with every web-storage read and account change; a script
    // result of an older read is dropped.
    quint64 m_legacyReadGeneration = 0;
    QString m_legacyReadScope;
    std::unique_ptr<QTemporaryDir> m_legacyReadDir;
    QPointer<QWebEngineProfile> m_legacyProfile;
    QPointer<QWebEnginePage> m_legacyPage;
    FileDialog m_openFile;
    FileDialog m_saveFile;

    QLineEdit *m_search = nullptr;
    QLabel *m_countLabel = nullptr;
    QComboBox *m_sourceFilter = nullptr;
    QComboBox *m_targetFilter = nullptr;
    QComboBox *m_domainFilter = nullptr;
    QComboBox *m_matchFilter = nullptr;
    QTableWidget *m_table = nullptr;
    QLabel *m_badge = nullptr;
    QLineEdit *m_sourceTerm = nullptr;
    QLineEdit *m_targetTerm = nullptr;
    SearchableLanguageComboBox *m_sourceLang = nullptr;
    SearchableLanguageComboBox *m_targetLang = nullptr;
    QComboBox *m_domain = nullptr;
    QSpinBox *m_priority = nullptr;
    QComboBox *m_matchMode = nullptr;
    QLineEdit *m_note = nullptr;
    QCheckBox *m_active = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_deleteButton = nullptr;
};
