// Shots of the translation page frame, the task panel and the correction dialog.

#include "ShotRegistry.h"

#include "ui/views/InteractiveCorrectionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

namespace {

// A page of the shell is 914 x 642; the frame sits inside the workspace and
// task card margins.
const QSize frameSize(820, 600);

std::unique_ptr<QWidget> page(bool document)
{
    auto view = std::make_unique<TranslationPageView>();
    const QStringList labels = document
        ? QStringList{QStringLiteral("源语言"), QStringLiteral("目标语言"), QStringLiteral("输出模式"),
                      QStringLiteral("并发"), QStringLiteral("术语表"), QStringLiteral("PDF 模式"),
                      QStringLiteral("OCR"), QStringLiteral("版式")}
        : QStringList{QStringLiteral("源语言"), QStringLiteral("目标语言"), QStringLiteral("输出模式"),
                      QStringLiteral("并发"), QStringLiteral("术语表"), QStringLiteral("输出格式"),
                      QStringLiteral("交互校对"), QStringLiteral("图层")};
    for (int i = 0; i < labels.size(); ++i) {
        auto *combo = new QComboBox;
        combo->addItem(QStringLiteral("中文 (简体)"));
        view->addField(labels.at(i), combo, i / 4, i % 4);
    }
    view->complete(2);
    if (document) {
        view->setFormatBadge(QStringLiteral("DOCX / XLSX / PPTX / PDF"));
        view->setInputHint(QStringLiteral("支持 DOCX/XLSX/PPTX/PDF 单文件与文件夹递归处理"));
        view->setDropZoneArtwork(TranslationDropZoneArtwork::Document);
        view->inputPathEdit()->setText(QStringLiteral("/home/user/文档/报告.docx"));
    }
    return view;
}

std::unique_ptr<QWidget> taskPanel(bool empty)
{
    auto panel = std::make_unique<TranslationTaskPanel>();
    if (empty)
        return panel;
    const struct { const char *id; const char *file; const char *state; int progress; const char *stage; qint64 ms; }
        rows[] = {
            {"a1b2c3d4-0001", "plan <b>A</b>.dxf", "completed", 100, "", 65000},
            {"a1b2c3d4-0002", "R&D 楼层.dwg", "running", 45, "Converting translated DWG", -1},
            {"a1b2c3d4-0003", "立面图.dxf", "failed", 20, "failed", -1},
            {"a1b2c3d4-0004", "剖面图.dxf", "cancelled", 10, "  ", -1},
            {"a1b2c3d4-0005", "详图.dxf", "Paused", 5, "queued", -1},
        };
    for (const auto &row : rows) {
        const QString id = QString::fromUtf8(row.id);
        panel->addTask(id, QString::fromUtf8(row.file), false);
        panel->updateTask(id, QString::fromUtf8(row.state), row.progress, QString::fromUtf8(row.stage), row.ms);
    }
    panel->addTask(QStringLiteral("a1b2c3d4-0006"), QStringLiteral("总图.dxf"), false);
    panel->selectTask(QStringLiteral("a1b2c3d4-0003"));
    panel->setOverallProgress(42);
    panel->appendLog(QStringLiteral("INFO"), QStringLiteral("开始处理 6 个文件"));
    panel->appendLog(QStringLiteral("BILLING"), QStringLiteral("a<b> 预估 12 点"));
    panel->appendLog(QStringLiteral("WARNING"), QStringLiteral("R&D 楼层.dwg: <i>字体缺失</i>"));
    panel->appendLog(QStringLiteral("ERROR"), QStringLiteral("立面图.dxf 解析失败"));
    return panel;
}

TextEntity entity(const QString &id, const QString &text)
{
    TextEntity e;
    e.id = id;
    e.layer = QStringLiteral("A-ANNO");
    e.text = text;
    return e;
}

const bool registered = [] {
    UiShots::add({QStringLiteral("views-page-drawing"), [] { return page(false); }, frameSize});
    UiShots::add({QStringLiteral("views-page-document"), [] { return page(true); }, frameSize});
    // A zone too narrow for its artwork: the picture is clipped, text may not fit.
    UiShots::add({QStringLiteral("views-page-narrow"), [] {
                      // No layout around the page, so nothing widens it to its minimum.
                      auto holder = std::make_unique<QWidget>();
                      page(false).release()->setParent(holder.get());
                      holder->findChild<TranslationPageView *>()->setGeometry(0, 0, 200, 600);
                      return holder;
                  },
                  QSize(200, 600), false});
    UiShots::add({QStringLiteral("views-task-panel"), [] { return taskPanel(false); }, QSize(820, 280)});
    UiShots::add({QStringLiteral("views-task-panel-empty"), [] { return taskPanel(true); }, QSize(820, 280)});
    UiShots::add({QStringLiteral("views-correction"), [] {
                      TextEntity e = entity(QStringLiteral("2F1A"), QStringLiteral("<b>x</b> FIRE EXIT"));
                      e.properties.insert(QStringLiteral("unprocessedText"), QStringLiteral("{\\fArial;<b>x</b> FIRE EXIT}"));
                      return std::make_unique<InteractiveCorrectionDialog>(e, QStringLiteral("<b>x</b> 安全出口"),
                                                                           QStringLiteral("Task a1b2c3d4"));
                  }});
    UiShots::add({QStringLiteral("views-correction-batch"), [] {
                      return std::make_unique<InteractiveCorrectionDialog>(
                          entity(QStringLiteral("3C"), QStringLiteral("STAIR 2")), QStringLiteral("楼梯 2"),
                          InteractiveCorrectionDialog::tr("Item %1 of %2").arg(2).arg(3));
                  }});
    return true;
}();

} // namespace
