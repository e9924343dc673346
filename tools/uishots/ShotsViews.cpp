// Shots of the translation page frame and the task panel inside the main
// window and its style sheet, and of the correction dialog.

#include "ShotRegistry.h"

#include "app/window/MainWindow.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/InteractiveCorrectionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

namespace {

// Registers shots of the translation pages, the task panel and the correction dialog. Most
// builders start from a real main window, put sample data into one of its views and return the
// whole window; the narrow page and the correction dialogs stand without one. This size is shared
// by the shots of the main window, and the task panel is also scrolled into view at it. The
// builders run only when main asks for a shot, after the application object exists.
const QSize viewsWindowSize(1068, 710);

// A bare frame with stand-in fields, for the narrow case no window reaches.
std::unique_ptr<QWidget> viewsPage()
{
    auto view = std::make_unique<TranslationPageView>();
    const QStringList labels{QStringLiteral("源语言"), QStringLiteral("目标语言"), QStringLiteral("输出模式"),
                             QStringLiteral("并发"), QStringLiteral("术语表"), QStringLiteral("输出格式"),
                             QStringLiteral("交互校对"), QStringLiteral("图层")};
    for (int i = 0; i < labels.size(); ++i) {
        auto *combo = new QComboBox;
        combo->addItem(QStringLiteral("中文 (简体)"));
        // Four fields to a row: index 5 lands in row 1, column 1, and the eight labels fill rows 0
        // and 1.
        view->addField(labels.at(i), combo, i / 4, i % 4);
    }
    view->complete(2);
    return view;
}

// The drawing page's task panel, scrolled into view.
std::unique_ptr<QWidget> taskPanel(bool empty)
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    TranslationTaskPanel *panel = window->drawingView()->taskPanel();
    // The empty variant leaves the panel as the window built it.
    if (!empty) {
        // The rows differ in state, progress and stage, including an empty stage, one of two
        // blanks and a capitalised "Paused". Only the completed row has a duration, 65000 ms; the
        // others pass -1. The ampersand in one file name is a character that Qt labels and buttons
        // can take for a shortcut mark.
        const struct { const char *id; const char *file; const char *state; int progress; const char *stage; qint64 ms; }
            rows[] = {
                {"a1b2c3d4-0001", "总平面图 A.dxf", "completed", 100, "", 65000},
                {"a1b2c3d4-0002", "R&D 楼层.dwg", "running", 45, "Converting translated DWG", -1},
                {"a1b2c3d4-0003", "立面图.dxf", "failed", 20, "failed", -1},
                {"a1b2c3d4-0004", "剖面图.dxf", "cancelled", 10, "  ", -1},
                {"a1b2c3d4-0005", "详图.dxf", "Paused", 5, "queued", -1},
            };
        for (const auto &row : rows) {
            const QString id = QString::fromUtf8(row.id);
            // The task is added first, as the update refers to it by the same id.
            panel->addTask(id, QString::fromUtf8(row.file), false);
            panel->updateTask(id, QString::fromUtf8(row.state), row.progress, QString::fromUtf8(row.stage), row.ms);
        }
        // Never updated, so it shows what addTask alone gives. It is the sixth task, which matches
        // the count in the first log line.
        panel->addTask(QStringLiteral("a1b2c3d4-0006"), QStringLiteral("总图.dxf"), false);
        panel->selectTask(QStringLiteral("a1b2c3d4-0003"));
        // Set directly, not computed from the rows: the five progress values above average 36.
        panel->setOverallProgress(42);
        panel->appendLog(QStringLiteral("INFO"), QStringLiteral("开始处理 6 个文件"));
        panel->appendLog(QStringLiteral("BILLING"), QStringLiteral("预估 12 点"));
        panel->appendLog(QStringLiteral("WARNING"), QStringLiteral("R&D 楼层.dwg: 字体缺失，已使用替代字体"));
        panel->appendLog(QStringLiteral("ERROR"), QStringLiteral("立面图.dxf 解析失败"));
    }
    // Done after the panel is filled, because its content can change the layout and with it the
    // scroll position. The size equals the one registered with the shot, so main's later resize
    // leaves the window as it is.
    UiShots::showScrolledTo(window.get(), viewsWindowSize, panel);
    return window;
}

// The main window on one page with an input chosen.
std::unique_ptr<QWidget> windowPage(bool document)
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    if (document) {
        window->setTranslationMode(MainWindow::DocumentMode);
        // Looked up by type, so it takes the page frame found inside the document view. The path
        // is only text and already has the form main gives to user folders.
        window->documentView()->findChild<TranslationPageView *>()->inputPathEdit()->setText(
            QStringLiteral("/home/user/文档/报告.docx"));
    } else {
        window->drawingView()->inputPathEdit()->setText(QStringLiteral("/home/user/图纸/总平面图.dxf"));
    }
    return window;
}

// Fills only the id, layer and text; the other members keep their defaults.
TextEntity entity(const QString &id, const QString &text)
{
    TextEntity e;
    e.id = id;
    e.layer = QStringLiteral("A-ANNO");
    e.text = text;
    return e;
}

const bool viewsRegistered = [] {
    UiShots::add({ QStringLiteral("views-page-drawing"), [] { return windowPage(false); }, viewsWindowSize });
    UiShots::add({ QStringLiteral("views-page-document"), [] { return windowPage(true); }, viewsWindowSize });
    // A zone too narrow for its artwork: the picture is clipped, text may not fit.
    UiShots::add({QStringLiteral("views-page-narrow"), [] {
                      // No layout around the page, so nothing widens it to its minimum.
                      auto holder = std::make_unique<QWidget>();
                      // The holder takes over ownership, so the released page is deleted with it.
                      viewsPage().release()->setParent(holder.get());
                      // Main resizes only the holder, and without a layout the page would not
                      // follow, so it gets the same 200 by 600 here. The false below turns off the
                      // text fit check for this shot; the other checks still run.
                      holder->findChild<TranslationPageView *>()->setGeometry(0, 0, 200, 600);
                      return holder;
                  },
                  QSize(200, 600), false});
    UiShots::add({ QStringLiteral("views-task-panel"), [] { return taskPanel(false); }, viewsWindowSize });
    UiShots::add(
        { QStringLiteral("views-task-panel-empty"), [] { return taskPanel(true); }, viewsWindowSize });
    UiShots::add({QStringLiteral("views-correction"), [] {
                      TextEntity e = entity(QStringLiteral("2F1A"), QStringLiteral("FIRE EXIT"));
                      // The raw text keeps its inline font code, while the entity's text holds
                      // just the words. The doubled backslash yields a single one.
                      e.properties.insert(QStringLiteral("unprocessedText"), QStringLiteral("{\\fArial;FIRE EXIT}"));
                      return std::make_unique<InteractiveCorrectionDialog>(e, QStringLiteral("安全出口"),
                                                                           QStringLiteral("Task a1b2c3d4"));
                  }});
    // The last argument becomes "Item 2 of 3" when untranslated: the first arg() fills %1 and the
    // second %2.
    UiShots::add({QStringLiteral("views-correction-batch"), [] {
                      return std::make_unique<InteractiveCorrectionDialog>(
                          entity(QStringLiteral("3C"), QStringLiteral("STAIR 2")), QStringLiteral("楼梯 2"),
                          InteractiveCorrectionDialog::tr("Item %1 of %2").arg(2).arg(3));
                  }});
    return true;
}();

} // namespace
