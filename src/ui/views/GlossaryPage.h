#pragma once

#include "translation/resources/GlossaryTypes.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class GlossaryRepository;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class SearchableLanguageComboBox;

// The editor of the signed-in account's glossary: a filterable table of its
// terms, a term editor, CSV import and export, and the one-time copy of the
// earlier version's glossary.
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
    void finishLegacyImport(const QString &json);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void scheduleRefresh();

    std::shared_ptr<GlossaryRepository> m_repository;
    QList<GlossaryTerm> m_terms;
    QString m_currentId;
    bool m_shown = false;
    bool m_refreshQueued = false;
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
