// Shots of the document translation page.

#include "ShotRegistry.h"

#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QMessageBox>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

const QSize pageSize(860, 640);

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

std::unique_ptr<QWidget> page()
{
    auto widget = std::make_unique<DocumentTranslationPage>();
    widget->resize(pageSize);
    return widget;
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
    UiShots::add({QStringLiteral("document-page-idle"), [] { return page(); }, pageSize});
    UiShots::add({QStringLiteral("document-page-pdf-input"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      widget->setInputPath(touch(shotFolder(QStringLiteral("pdf")), QStringLiteral("泵站总图.pdf")));
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
    UiShots::add({QStringLiteral("document-page-folder"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      const QString dir = shotFolder(QStringLiteral("folder/设计说明"));
                      touch(dir, QStringLiteral("a.docx"));
                      widget->setInputPath(dir);
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
    UiShots::add({QStringLiteral("document-page-update-required"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      widget->setMandatoryUpdateRequired(true);
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
    UiShots::add({QStringLiteral("document-page-running"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      const QString dir = shotFolder(QStringLiteral("running/设计说明"));
                      touch(dir, QStringLiteral("a.docx"));
                      widget->setInputPath(dir);
                      widget->setTranslationRunningUi(true, false);
                      auto *panel = widget->findChild<TranslationTaskPanel *>();
                      panel->addTask(QStringLiteral("t1"), QStringLiteral("总说明.docx"), true);
                      panel->updateTask(QStringLiteral("t1"), QStringLiteral("完成"), 100, QStringLiteral("已输出"),
                                        41000);
                      panel->addTask(QStringLiteral("t2"), QStringLiteral("设备表/泵.xlsx"), false);
                      panel->updateTask(QStringLiteral("t2"), QStringLiteral("运行中"), 45,
                                        QStringLiteral("翻译文本"), -1);
                      panel->addTask(QStringLiteral("t3"), QStringLiteral("汇报.pptx"), false);
                      panel->setOverallProgress(48);
                      widget->appendLog(QStringLiteral("BILLING"), QStringLiteral("费用预估：预计扣除 7 点，预计剩余 493 点"));
                      widget->appendLog(QStringLiteral("INFO"), QStringLiteral("批量任务：待处理 3 个文档，已跳过 0 个已完成文件"));
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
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
