// Shots of the completion overlay, each over a main-window sized parent.

#include "ShotRegistry.h"

#include "ui/views/TranslationCompletionDialog.h"

#include <QDir>
#include <QFile>

namespace {

using Report = TranslationCompletionReport;

// The size of the parent behind the overlay. It stays the same for the small shot, which passes
// its own size at registration.
const QSize completionWindowSize(914, 642);

// Shows `report` in an overlay on a blank window and returns the window, which owns the dialog as
// its child. The output path, base name and run id are set here and replace whatever the caller
// put in them.
std::unique_ptr<QWidget> overlay(const QString &name, Report report)
{
    auto window = std::make_unique<QWidget>();
    window->resize(completionWindowSize);
    auto *dialog = new TranslationCompletionDialog(window.get());
    // The report files go beside the PNG, in a folder shown as the user's output.
    const QString out = QFile::decodeName(qgetenv("ZVK_UISHOTS_OUT"));
    // With an output folder set, each shot gets a subfolder named after it, so their report files
    // do not overwrite one another: `views-completion-small` writes to
    // `<out>/views-completion-small`. Otherwise a user folder is used.
    report.outputPath = out.isEmpty() ? UiShots::userFolder(QStringLiteral("图纸/厂区改造_cn")) : QDir(out).filePath(name);
    QDir().mkpath(report.outputPath);
    // The folder must exist and its shown name be known before showReport(), which fills the
    // overlay.
    UiShots::showPathAs(report.outputPath, QStringLiteral("/home/user/图纸/厂区改造_cn"));
    report.outputBaseName = QStringLiteral("厂区改造");
    report.runId = QStringLiteral("a1b2c3d4-0001");
    dialog->showReport(report);
    return window;
}

// The texts land one field higher than their names say: `badge` becomes the report's title and
// `title` its subtitle. The figures describe 12 files that all succeeded, and callers override
// what differs. The duration of 3723000 ms is 1 h 2 min 3 s.
Report base(Report::Tone tone, const char *badge, const char *title, const char *detail)
{
    Report r;
    r.tone = tone;
    r.title = QString::fromUtf8(badge);
    r.subtitle = QString::fromUtf8(title);
    r.detail = QString::fromUtf8(detail);
    r.totalFiles = 12;
    r.succeededFiles = 12;
    r.processedFiles = 12;
    r.billedPages = 12;
    r.billingText = QStringLiteral("已扣费 12 点");
    r.durationMs = 3723000;
    r.balancePoints = 488;
    r.balanceKnown = true;
    return r;
}

// A run with output that still needs a look: the counts stay those of a full success, while the
// tone, one unresolved record and a hint mark the difference.
Report attention()
{
    Report r = base(Report::Attention, "需复核", "翻译已输出，部分结果需复核", "3 处文字保留原文");
    UnresolvedTranslationRecord u;
    u.inputFile = QStringLiteral("plan.dxf");
    u.handle = QStringLiteral("1F");
    // Equal source and final text stand for a piece that was left untranslated.
    u.sourceText = u.finalText = QStringLiteral("=SUM(A1)");
    r.unresolvedRecords << u;
    r.hints << QStringLiteral("R&D 楼层.dwg: 字体缺失");
    return r;
}

const bool completionRegistered = [] {
    UiShots::add({QStringLiteral("views-completion-success"), [] {
                      return overlay(QStringLiteral("views-completion-success"),
                                     base(Report::Success, "完成", "翻译完成", ""));
                  }});
    UiShots::add({QStringLiteral("views-completion-attention"), [] {
                      return overlay(QStringLiteral("views-completion-attention"), attention());
                  }});
    UiShots::add({QStringLiteral("views-completion-failed"), [] {
                      Report r = base(Report::Failed, "失败", "翻译失败", "12 个文件均未能读取");
                      // The counts have to add up to the total by hand: 0 succeeded and 12 failed
                      // make the 12 files from base().
                      r.succeededFiles = r.processedFiles = 0;
                      r.failedFiles = 12;
                      r.billingText.clear();
                      CadFailureArtifact f;
                      f.inputPath = QStringLiteral("/home/user/图纸/立面图.dxf");
                      f.stage = QStringLiteral("parse");
                      f.code = QStringLiteral("E_PARSE");
                      f.reason = QStringLiteral("bad group code");
                      r.failures << f;
                      return overlay(QStringLiteral("views-completion-failed"), r);
                  }});
    UiShots::add({QStringLiteral("views-completion-cancelled"), [] {
                      Report r = base(Report::Cancelled, "已取消", "任务已取消", "");
                      r.billingText = QStringLiteral("未产生扣费");
                      r.billedPages = -1;
                      // The balance of 488 from base() is still in the report; this flag is what
                      // marks it as not known.
                      r.balanceKnown = false;
                      return overlay(QStringLiteral("views-completion-cancelled"), r);
                  }});
    UiShots::add({QStringLiteral("views-completion-pending"), [] {
                      Report r = base(Report::Pending, "待同步", "翻译完成，账单待同步", "");
                      r.billingText = QStringLiteral("本地已记录，待后台确认");
                      return overlay(QStringLiteral("views-completion-pending"), r);
                  }});
    // The same report as the attention shot, at 500 by 380. It passes its own name so that its
    // report files go to a folder of their own.
    UiShots::add({QStringLiteral("views-completion-small"), [] {
                      return overlay(QStringLiteral("views-completion-small"), attention());
                  },
                  QSize(500, 380), false});
    return true;
}();

} // namespace
