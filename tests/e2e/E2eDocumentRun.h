#pragma once

#include "E2eHarness.h"

#include "commerce/backend/UsageDescriptor.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;
class DocumentTranslationPage;

namespace E2e {

// A file's content hash and modification time: an input keeps both.
struct FileState
{
    QByteArray sha256;
    QDateTime modified;
    bool operator==(const FileState &) const = default;
};
FileState fileState(const QString &path);

// The usage bodies the commerce stand-in received under `path` ("/translation-billing/consume")
// since its request number `from`, and the scenes of its estimates.
QList<QJsonObject> usageBodies(const Standins &standins, const QByteArray &path, qsizetype from);
QList<TelvoCommerce::BillingScene> estimatedScenes(const Standins &standins, qsizetype from);

// What is wrong with the PDF engine's chat requests since the chat
// stand-in's request number `from`: each must go to the stand-in's address
// with the lease's key, and there must be one. `asked` gets their units'
// texts, one a line.
QStringList leasedPdfRequestProblems(const Standins &standins, qsizetype from, QString *asked = nullptr);

// The texts of every paragraph of a DOCX, every cell of an XLSX and every
// run of a PPTX's slides, by path (python-docx, openpyxl, the slide XML).
QJsonObject officeTexts(const QStringList &paths);
// The chat stand-in's translation of each text.
QJsonArray pseudoTranslated(const QStringList &texts, const QString &target = QStringLiteral("zh-CN"));
// Whether the text pdftotext reads out of `pdf` holds the chat stand-in's
// Chinese translation of `source` (spaces ignored); `seen` gets that text.
bool pdfShowsTranslation(const QString &pdf, const QString &source, QString *seen);

// One document run from the window, from start-up to the end of the run: the
// sign-in dialog answered as the demo user, the document mode, the single-file
// or folder switch, the input chosen through the drop zone's file dialog, the
// languages, write mode and file-name switch, the start button, the boxes the
// run asks answered in order; then, optionally, a second press of start; then
// the window closed. Every wait is bounded.
class DocumentRun
{
public:
    // Set before run().
    QString input;
    bool folder = false;
    QString source = QStringLiteral("en");
    QString target = QStringLiteral("zh-Hans");
    int writeMode = 0; // replace
    bool translateFileNames = false;
    // Button texts for the boxes after the start press, in order (an empty
    // text closes a box with Escape).
    QStringList answers;
    // The run ends in a completion report; otherwise it ends once every box
    // was answered and the page is idle.
    bool expectReport = true;
    // After the report: the overlay closed, start pressed again, and these
    // boxes answered.
    QStringList secondPressAnswers;
    // The services are built, the window not yet.
    std::function<void(const ApplicationRunServices &)> onServicesBuilt;
    // Once signed in, before the document mode is chosen.
    std::function<void(MainWindow &)> onSignedIn;
    // Once the run has ended, before the second press.
    std::function<void(MainWindow &)> onEnded;
    int runTimeoutMs = 120000;

    // Runs the application; false with problems() when a step did not come,
    // the exit code was not 0 or a box came unasked.
    bool run(const Standins &standins, const QString &keychainName);
    QString problems() const { return m_problems.join(QLatin1Char('\n')); }

    // Filled by run().
    QString output;                            // the output field at the press
    QString finalLog;                          // the user log once the run ended
    QList<TranslationCompletionReport> reports; // as the page emitted them
    TranslationCompletionReport shownReport;   // as the overlay holds the last one
    bool overlayShown = false;                 // the overlay was visible with it
    QList<UiTest::ModalRecord> boxes;          // every modal after the sign-in dialog
    QStringList fileDialogTitles;

private:
    QStringList m_problems;
};

// What is wrong with the report files the overlay wrote for `report`: its
// "summary.txt" in a "reports" folder inside `outputFolder`, holding the
// overlay's report text; "issues.txt" beside it exactly when `withIssues`,
// naming each hint. Empty when all is well.
QStringList reportFileProblems(const TranslationCompletionReport &report, const QString &outputFolder, bool withIssues);

} // namespace E2e
