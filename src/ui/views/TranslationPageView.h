#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class TranslationTaskPanel;

enum class TranslationDropZoneArtwork { Drawing = 0, Document = 1 };

// The click-to-browse area at the top of a translation page; paints the
// artwork named by its property "translationArtwork".
class TranslationDropZone : public QFrame
{
    Q_OBJECT

public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The common frame of the drawing and document translation pages: drop zone,
// a four-column grid of labelled fields, the output row and the task panel.
// The pages own the behaviour behind its four signals.
class TranslationPageView : public QWidget
{
    Q_OBJECT

public:
    explicit TranslationPageView(QWidget *parent = nullptr);

    QWidget *addField(const QString &label, QWidget *field, int row, int column, int columnSpan = 1);
    // Adds the output row, the task panel and their connections; only the
    // first call has an effect.
    void complete(int outputRow);

    void setFolderInputMode(bool folder);
    bool folderInputMode() const { return m_folderInputMode; }
    void setInputHint(const QString &text);
    void setFormatBadge(const QString &text);
    void setDropZoneArtwork(TranslationDropZoneArtwork artwork);

    QLineEdit *inputPathEdit() const { return m_inputPath; }
    // Null until complete() has run.
    QLineEdit *outputPathEdit() const { return m_outputPath; }
    QPushButton *startButton() const { return m_startButton; }
    QPushButton *clearButton() const { return m_clearButton; }
    TranslationTaskPanel *taskPanel() const { return m_taskPanel; }
    TranslationDropZone *dropZone() const { return m_dropZone; }

    // The folder pictogram, 24x20 px.
    static QPixmap folderPixmap();

Q_SIGNALS:
    void inputBrowseRequested();
    void outputBrowseRequested();
    void startRequested();
    void clearRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Each column at least as wide as its longest drop-down choice, measured
    // in the style sheet's font once the fields are polished.
    void fitColumnsToChoices();

    QWidget *m_fields = nullptr;
    QGridLayout *m_grid = nullptr;
    QFrame *m_settingsCard = nullptr;
    QVBoxLayout *m_cardLayout = nullptr;
    TranslationDropZone *m_dropZone = nullptr;
    QLineEdit *m_inputPath = nullptr;
    QLineEdit *m_outputPath = nullptr;
    QPushButton *m_startButton = nullptr;
    QPushButton *m_clearButton = nullptr;
    TranslationTaskPanel *m_taskPanel = nullptr;
    bool m_folderInputMode = false;
    bool m_completed = false;
    QList<std::pair<QComboBox *, int>> m_choiceColumns;
};
