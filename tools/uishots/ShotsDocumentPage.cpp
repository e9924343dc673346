// Shots of the document translation page, inside the main window and its
// style sheet as the user sees it.

#include "ShotRegistry.h"

#include "app/window/MainWindow.h"
#include "batch/OutputNamePolicy.h"
#include "office/DocumentScheduler.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QMessageBox>

#include <QDir>
#include <QFile>

#include <cstdio>
#include <functional>

namespace {

// Puts the main window's document page into its various states, shows finished reports on a blank
// window and builds the PDF message boxes, then registers a shot for each. Page shots start from
// documentPagePage(), which switches the window to document mode before a callback sets the page
// up. The running shots go on to sign in and scroll to the task panel. Placeholder files are
// written first, so that the paths given to the page exist on disk.
const QSize documentPageWindowSize(1068, 710);

// A folder of the shot's own, below the user's documents.
QString documentPageShotFolder(const QString &name)
{
    return UiShots::userFolder(QStringLiteral("文档/") + name);
}

// Creates the missing parent folders too, so `name` may contain a subfolder, as 设备表/泵.xlsx does.
// The path is returned even when the file could not be opened.
QString touch(const QString &dir, const QString &name)
{
    const QString path = QDir(dir).filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("shot");
    return path;
}

// The main window on its document page; `state` sets the page up.
std::unique_ptr<QWidget> documentPagePage(const std::function<void(DocumentTranslationPage *)> &state = {})
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    window->setTranslationMode(MainWindow::DocumentMode);
    // Runs after the switch to document mode, and before this function returns, so a callback may
    // capture its caller's locals by reference.
    if (state)
        state(window->documentView());
    return window;
}

// The order matters: runningFolder() takes entries 0, 1 and 2 as the finished, the translating and
// the queued document. The second lies in a subfolder.
const QStringList kDocuments{QStringLiteral("总说明.docx"), QStringLiteral("设备表/泵.xlsx"), QStringLiteral("汇报.pptx")};

// The folder of the documents above (placeholders will do: nothing reads them here).
QString documentFolder()
{
    const QString dir = documentPageShotFolder(QStringLiteral("设计说明"));
    for (const QString &name : kDocuments)
        touch(dir, name);
    return dir;
}

// A running folder of three documents: one done, one translating, one queued.
void runningFolder(DocumentTranslationPage *documentPagePage, bool stopping)
{
    // The input folder is set before the page is switched to its running state, and the task rows
    // are added after that. No scheduler is involved: the rows hold just what is written here.
    documentPagePage->setInputPath(documentFolder());
    documentPagePage->setTranslationRunningUi(true, stopping);
    auto *panel = documentPagePage->findChild<TranslationTaskPanel *>();
    // The ids tie each update to its row, so a task has to be added before it is updated. The
    // third gets no update and stays as addTask() left it.
    const QStringList ids{QStringLiteral("7c1e4a90-3b2d-4f6e-9a81-0d5c2b7e4f13"),
                          QStringLiteral("e52b9d07-8a4c-4e1f-b3d6-91f0c7a2e584"),
                          QStringLiteral("2a9f6c3e-d147-4b08-8e5a-6c3b0f9d2e71")};
    panel->addTask(ids.at(0), kDocuments.at(0), true);
    panel->updateTask(ids.at(0), QStringLiteral("完成"), 100, QStringLiteral("已输出"), 41000);
    panel->addTask(ids.at(1), kDocuments.at(1), false);
    panel->updateTask(ids.at(1), QStringLiteral("运行中"), 45, QStringLiteral("翻译文本"), -1);
    panel->addTask(ids.at(2), kDocuments.at(2), false);
    // The mean of the three rows, (100 + 45 + 0) / 3 = 48.3, rounded down. It is set by hand and
    // must be changed along with the rows.
    panel->setOverallProgress(48);
    // The figures agree with folderReport(): 7 points taken and 493 left, from a balance of 500.
    documentPagePage->appendLog(
        QStringLiteral("BILLING"), QStringLiteral("费用预估：预计扣除 7 点，预计剩余 493 点"));
    documentPagePage->appendLog(
        QStringLiteral("INFO"), QStringLiteral("批量任务：待处理 3 个文档，已跳过 0 个已完成文件"));
}

// Scrolled down to the task panel, as the user follows the run, signed in
// as every run is.
std::unique_ptr<QWidget> runningPage(bool stopping)
{
    auto window = documentPagePage([&](DocumentTranslationPage *p) { runningFolder(p, stopping); });
    // The cast holds because documentPagePage() creates a MainWindow and returns it as a plain
    // widget.
    auto *main = static_cast<MainWindow *>(window.get());
    UiShots::signIn(*main);
    // The shot's size is passed along because the scroll position depends on the layout at that
    // size.
    UiShots::showScrolledTo(
        main, documentPageWindowSize, main->documentView()->findChild<TranslationTaskPanel *>());
    return window;
}

// A report as the page builds it for a finished folder run.
TranslationCompletionReport folderReport(bool review)
{
    // The counts, bill and balance are the same with and without review: a document to review is
    // still one of the 3 that succeeded. Without review the tone, title and subtitle keep the
    // report's defaults. The duration of 95000 ms is 1 min 35 s.
    TranslationCompletionReport r;
    r.totalFiles = r.succeededFiles = r.processedFiles = 3;
    r.billedPages = 7;
    r.chargedPoints = 7;
    r.billingText = QStringLiteral("已扣费 7 点");
    r.durationMs = 95000;
    r.balancePoints = 493;
    r.balanceKnown = true;
    r.runId = QStringLiteral("5f0c2a1e-document");
    r.outputBaseName = QStringLiteral("设计说明");
    if (review) {
        r.tone = TranslationCompletionReport::Attention;
        r.title = QStringLiteral("需复核");
        r.subtitle = QStringLiteral("翻译已输出，部分结果需复核");
        r.reviewFiles = 1;
        r.reviewRequired = true;
        // The fields are filled by position, so their order must follow the struct. Both text
        // fields hold the same DN150 PN16, in line with the closing `kept`.
        r.reviewRecords << DocumentReviewRecord{QStringLiteral("p12"), QStringLiteral("word/document.xml"),
                                                QStringLiteral("DN150 PN16"), QStringLiteral("DN150 PN16"),
                                                QStringLiteral("kept")};
        r.hints << QStringLiteral("1 条文档内容建议复核，约占可翻译文字的 6.2%。");
    }
    return r;
}

// Takes the report by value because it sets the output path in its own copy. The dialog is a child
// of the returned window and is deleted with it.
std::unique_ptr<QWidget> reportOverlay(TranslationCompletionReport report)
{
    auto window = std::make_unique<QWidget>();
    window->resize(914, 642);
    auto *dialog = new TranslationCompletionDialog(window.get());
    // The overlay writes its report files beside the output.
    report.outputPath = OutputNamePolicy::defaultOutputDirectory(
        documentPageShotFolder(QStringLiteral("设计说明")), QStringLiteral("zh-Hans"));
    // The output folder is created before the report is shown, as the overlay writes into it.
    QDir().mkpath(report.outputPath);
    dialog->showReport(report);
    return window;
}

std::unique_ptr<QWidget> box(QMessageBox::Icon icon, const QString &title, const QString &text,
                             QMessageBox::StandardButtons buttons)
{
    auto widget = std::make_unique<QMessageBox>(icon, title, text, buttons);
    // Keeps Qt from guessing the format, so a text that looks like markup is shown as it is
    // written.
    widget->setTextFormat(Qt::PlainText);
    return widget;
}

// Registration passes builders and makes nothing yet: the windows, files and boxes come into being
// when a shot is taken.
const bool documentPageRegistered = [] {
    UiShots::add(
        { QStringLiteral("document-page-idle"), [] { return documentPagePage(); }, documentPageWindowSize });
    UiShots::add({ QStringLiteral("document-page-pdf-input"),
        [] {
            return documentPagePage([](DocumentTranslationPage *p) {
                // touch() returns the path it wrote, so the PDF is on disk before the page is told
                // of it.
                p->setInputPath(
                    touch(documentPageShotFolder(QStringLiteral("泵站")), QStringLiteral("泵站总图.pdf")));
            });
        },
        documentPageWindowSize });
    UiShots::add({ QStringLiteral("document-page-folder"),
        [] {
            return documentPagePage([](DocumentTranslationPage *p) { p->setInputPath(documentFolder()); });
        },
        documentPageWindowSize });
    UiShots::add({ QStringLiteral("document-page-update-required"),
        [] {
            return documentPagePage([](DocumentTranslationPage *p) { p->setMandatoryUpdateRequired(true); });
        },
        documentPageWindowSize });
    UiShots::add({ QStringLiteral("document-page-running"), [] { return runningPage(false); },
        documentPageWindowSize });
    UiShots::add({ QStringLiteral("document-page-stopping"), [] { return runningPage(true); },
        documentPageWindowSize });
    UiShots::add({QStringLiteral("document-report-success"), [] {
                      return reportOverlay(folderReport(false));
                  }});
    UiShots::add({QStringLiteral("document-report-review"), [] {
                      return reportOverlay(folderReport(true));
                  }});
    // The question the page itself asks at the start of a PDF run, answered "No".
    UiShots::add({ QStringLiteral("document-pdf-question"), [] {
                      auto window = documentPagePage();
                      auto *main = static_cast<MainWindow *>(window.get());
                      UiShots::signIn(*main);
                      DocumentTranslationPage *p = main->documentView();
                      // The scheduler is a child of the window and goes with it. It is set, like
                      // the sign-in and the input path, before startTranslation() is called.
                      p->setScheduler(new DocumentScheduler(window.get()));
                      p->setInputPath(touch(
                          documentPageShotFolder(QStringLiteral("泵站")), QStringLiteral("泵站总图.pdf")));
                      // `window` is destroyed when this builder returns, so the box handed back
                      // must not be owned by it.
                      std::unique_ptr<QWidget> asked = UiShots::askedBox([p] { p->startTranslation(); });
                      // If starting the run brought up no box, the shot becomes an error box with
                      // the reason, which also goes to stderr. The builder thus returns a widget
                      // in either case.
                      if (!asked) {
                          std::fprintf(stderr, "document-pdf-question: the page asked nothing\n");
                          return box(QMessageBox::Critical, QStringLiteral("document-pdf-question"),
                                     QStringLiteral("the page asked nothing"), QMessageBox::Ok);
                      }
                      return asked;
                  } });
    // This box is built directly from its texts; no page or PDF file takes part.
    UiShots::add({QStringLiteral("document-scanned-pdf-box"), [] {
                      return box(QMessageBox::Information, QStringLiteral("不支持纯扫描 PDF"),
                                 QStringLiteral("该文件为普通纯扫描版，不支持识别翻译。"), QMessageBox::Ok);
                  }});
    return true;
}();

} // namespace
