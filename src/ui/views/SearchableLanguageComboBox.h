#pragma once

#include <QComboBox>
#include <QVariant>

class QFrame;
class QLineEdit;
class QListWidget;

// The language selector of the translation pages and the glossary: its own
// fixed list of languages, a searchable popup, and an order that follows how
// often and how recently each language was used in a run.
class SearchableLanguageComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit SearchableLanguageComboBox(bool sourceRole, QWidget *parent = nullptr);

    // Refuses a pair of the same Chinese variant before a run; false means
    // the run must not start.
    static bool validateTranslationLanguages(QWidget *parent, QComboBox &source, const QComboBox &target);
    // Counts one submitted run for each role.
    static void recordSuccessfulUse(const QString &sourceCode, const QString &targetCode);
    static void resetUsageStatistics();

    // Re-orders the entries by usage; the selection stays and no change
    // signal is emitted.
    void applyUsageOrder();

    // Room the closed box's label needs to show item `index` whole: the name,
    // the gap and the language code.
    int labelWidth(int index) const;

    // Wide enough for the chosen language's name and code beside each other.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QLineEdit *searchEdit() const { return m_searchEdit; }
    QListWidget *optionList() const { return m_optionList; }

    void showPopup() override;
    void hidePopup() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildPopup();
    void reloadPopupOptions(bool tableOrder);
    void filterOptions(const QString &text);
    void selectVisibleItem();
    void chooseCode(const QString &code);
    void positionPopup();
    int fittingWidth() const;

    bool m_sourceRole;
    QFrame *m_popup = nullptr;
    QLineEdit *m_searchEdit = nullptr;
    QListWidget *m_optionList = nullptr;
};

// Selects the first entry whose Qt::UserRole data equals `value` exactly.
bool selectComboData(QComboBox *combo, const QVariant &value);
