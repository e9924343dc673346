// Shots of the document translation page, inside the main window and its
// style sheet as the user sees it.

#include "ShotRegistry.h"

#include "app/window/MainWindow.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QMessageBox>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <functional>

namespace {

const QSize windowSize(1068, 710);

// A folder of the shot's own, below the tool's temporary folder.
QString shotFolder(const QString &name)
{
    const QString dir = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                            .filePath(QStringLiteral("uishots-document/") + name);
    QDir().mkpath(dir);
    return dir;
}

QString touch(const QString &dir, const QString &name)
{
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("shot");
    return path;
}

// The main window on its document page; `state` sets the page up.
std::unique_ptr<QWidget> page(const std::function<void(DocumentTranslationPage *)> &state = {})
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    window->setTranslationMode(MainWindow::DocumentMode);
    if (state)
        state(window->documentView());
    return window;
}

// A running folder of three documents: one done, one translating, one queued.
void runningFolder(DocumentTranslationPage *page, const QString &name, bool stopping)
{
    const QString dir = shotFolder(name + QStringLiteral("/设计说明"));
    touch(dir, QStringLiteral("a.docx"));
    page->setInputPath(dir);
    page->setTranslationRunningUi(true, stopping);
    auto *panel = page->findChild<TranslationTaskPanel *>();
    panel->addTask(QStringLiteral("t1"), QStringLiteral("总说明.docx"), true);
    panel->updateTask(QStringLiteral("t1"), QStringLiteral("完成"), 100, QStringLiteral("已输出"), 41000);
    panel->addTask(QStringLiteral("t2"), QStringLiteral("设备表/泵.xlsx"), false);
    panel->updateTask(QStringLiteral("t2"), QStringLiteral("运行中"), 45, QStringLiteral("翻译文本"), -1);
    panel->addTask(QStringLiteral("t3"), QStringLiteral("汇报.pptx"), false);
    panel->setOverallProgress(48);
    page->appendLog(QStringLiteral("BILLING"), QStringLiteral("费用预估：预计扣除 7 点，预计剩余 493 点"));
    page->appendLog(QStringLiteral("INFO"), QStringLiteral("批量任务：待处理 3 个文档，已跳过 0 个已完成文件"));
}

// Scrolled down to the task panel, as the user follows the run.
std::unique_ptr<QWidget> runningPage(const QString &name, bool stopping)
{
    auto window = page([&](DocumentTranslationPage *p) { runningFolder(p, name, stopping); });
    auto *main = static_cast<MainWindow *>(window.get());
    UiShots::showScrolledTo(main, windowSize, main->documentView()->findChild<TranslationTaskPanel *>());
    return window;
}

// A report as the page builds it for a finished folder run.
TranslationCompletionReport folderReport(bool review)
{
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
        r.reviewRecords << DocumentReviewRecord{QStringLiteral("p12"), QStringLiteral("word/document.xml"),
                                                QStringLiteral("DN150 PN16"), QStringLiteral("DN150 PN16"),
                                                QStringLiteral("kept")};
        r.hints << QStringLiteral("1 条文档内容建议复核，约占可翻译文字的 6.2%。");
    }
    return r;
}

std::unique_ptr<QWidget> reportOverlay(const QString &name, TranslationCompletionReport report)
{
    auto window = std::make_unique<QWidget>();
    window->resize(914, 642);
    auto *dialog = new TranslationCompletionDialog(window.get());
    // The overlay writes its report files beside the output.
    report.outputPath = shotFolder(name);
    dialog->showReport(report);
    return window;
}

std::unique_ptr<QWidget> box(QMessageBox::Icon icon, const QString &title, const QString &text,
                             QMessageBox::StandardButtons buttons)
{
    auto widget = std::make_unique<QMessageBox>(icon, title, text, buttons);
    widget->setTextFormat(Qt::PlainText);
    return widget;
}

const bool registered = [] {
    UiShots::add({QStringLiteral("document-page-idle"), [] { return page(); }, windowSize});
    UiShots::add({QStringLiteral("document-page-pdf-input"), [] {
                      return page([](DocumentTranslationPage *p) {
                          p->setInputPath(touch(shotFolder(QStringLiteral("pdf")), QStringLiteral("泵站总图.pdf")));
                      });
                  },
                  windowSize});
    UiShots::add({QStringLiteral("document-page-folder"), [] {
                      return page([](DocumentTranslationPage *p) {
                          const QString dir = shotFolder(QStringLiteral("folder/设计说明"));
                          touch(dir, QStringLiteral("a.docx"));
                          p->setInputPath(dir);
                      });
                  },
                  windowSize});
    UiShots::add({QStringLiteral("document-page-update-required"), [] {
                      return page([](DocumentTranslationPage *p) { p->setMandatoryUpdateRequired(true); });
                  },
                  windowSize});
    UiShots::add({QStringLiteral("document-page-running"), [] { return runningPage(QStringLiteral("running"), false); },
                  windowSize});
    UiShots::add({QStringLiteral("document-page-stopping"),
                  [] { return runningPage(QStringLiteral("stopping"), true); }, windowSize});
    UiShots::add({QStringLiteral("document-report-success"), [] {
                      return reportOverlay(QStringLiteral("document-report-success"), folderReport(false));
                  }});
    UiShots::add({QStringLiteral("document-report-review"), [] {
                      return reportOverlay(QStringLiteral("document-report-review"), folderReport(true));
                  }});
    UiShots::add({QStringLiteral("document-pdf-question"), [] {
                      return box(QMessageBox::Question, QStringLiteral("确认 PDF 翻译"),
                                 QStringLiteral("PDF 翻译暂不支持扫描版文件，支持矢量 PDF 及由软件直接导出的 PDF。\n\n"
                                                "建议首次先测试少量文件。是否继续？"),
                                 QMessageBox::Yes | QMessageBox::No);
                  }});
    UiShots::add({QStringLiteral("document-scanned-pdf-box"), [] {
                      return box(QMessageBox::Information, QStringLiteral("不支持纯扫描 PDF"),
                                 QStringLiteral("该文件为普通纯扫描版，不支持识别翻译。"), QMessageBox::Ok);
                  }});
    return true;
}();

} // namespace
