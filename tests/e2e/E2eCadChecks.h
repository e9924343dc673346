#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "E2eHarness.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationCompletionReport.h"

class ChatCompletionsServer;
class CommerceStandin;
class MainWindow;


// Checks of the end-to-end drawing runs: private copies of the sample
// drawings, the untouched inputs, the outputs read back by our own parser and
// by Debian's ezdxf, the rows the run left in the checkpoint and outbox
// databases, the account's task log, and the steps that drive the drawing
// page like a user.
namespace E2eCad {

// Copies `source` into `folder` (made when missing) under `name`, or under
// its own file name when `name` is empty. Returns the copy's path, empty on
// failure. The copy is writable and keeps no time stamp of the source.
QString copyInto(const QString &folder, const QString &source, const QString &name = QString());
// A drawing of the shared CAD fixtures by file name.
QString fixture(const QString &name);

struct TreeEntry
{
    QByteArray sha256;
    QDateTime modified;
    bool operator==(const TreeEntry &) const = default;
};
// Every file below `folder` (links followed) by path.
using TreeState = QMap<QString, TreeEntry>;
TreeState treeState(const QString &folder);
// Paths of `before` whose hash or time differs or that went, one per line.
QStringList treeChanges(const TreeState &before, const TreeState &after);

// The repo's converter stand-in (it reads DWG and writes none) as the
// application's converter while this object lives.
class ConverterStandin
{
public:
    ConverterStandin();
    ~ConverterStandin();
    ConverterStandin(const ConverterStandin &) = delete;
    ConverterStandin &operator=(const ConverterStandin &) = delete;
};

// Text entities of a drawing read by our parser, id to text; empty and
// `error` set when it does not parse.
QHash<QString, QString> drawingTexts(const QString &path, QString *error = nullptr);

// Errors Debian's ezdxf finds in each drawing after its recovering read and
// audit, in order; -1 for one it cannot read (the reason in `log`).
QList<int> auditErrors(const QStringList &paths, QString *log = nullptr);

// What the chat stand-in answered for every translation unit of its requests
// from `firstRequest` on: the pseudo-translation of each unit's text to its
// target language, placeholder tokens kept; texts it hands back unchanged
// are left out.
QStringList standinAnswers(const ChatCompletionsServer &chat, int firstRequest = 0);
// The answers found in no text of `texts`, a placeholder token matching any
// run of characters (the writer restores what it hid). A text with line
// breaks is also looked for with MTEXT's paragraph codes in their place.
QStringList answersMissingFrom(const QStringList &answers, const QList<QString> &texts);

// Rows of the window's checkpoint database (the account's data folder).
struct CheckpointRun
{
    QString batchId;
    QString status;
    QString sourceRoot;
    QString outputRoot;
    bool cleared = false;
};
struct CheckpointFile
{
    QString fileId;
    QString inputPath;
    QString outputPath;
    QString operationId;
    qint64 billingUnits = 0;
    QString workState;
    QString billingState;
    QString taskId;
    QString lastError;
};
// The newest run whose source root is `sourceRoot` (an empty batch id when none).
CheckpointRun checkpointRun(const QString &sourceRoot);
QList<CheckpointFile> checkpointFiles(const QString &batchId);

// Rows of the commerce outbox database.
struct OutboxRow
{
    QString operationId;
    QString idempotencyKey;
    QString state;
    qint64 units = 0;
    QString metadataJson;
};
QList<OutboxRow> outboxRows(const QString &accountScope);

// The lines of the account's task log file: "[time] [LEVEL] [USER] text".
QString taskLogPath(const QString &accountScope);
QStringList taskLogLines(const QString &accountScope, const QString &channel = QStringLiteral("USER"));

// The drawing page like a user: a local path dropped on the window; the
// languages, the write mode ("replace", "append", "prepend") and the output
// format ("dxf", "dwg") chosen; the start clicked.
void dropOnWindow(MainWindow &window, const QString &path);
bool chooseRun(MainWindow &window, const QString &source, const QString &target, const QString &writeMode,
               const QString &outputFormat = QStringLiteral("dxf"));
void clickStart(MainWindow &window);

// The consume requests the commerce stand-in saw, each body, in order.
QList<QJsonObject> consumeBodies(CommerceStandin &standin);
// Those of them that settle the outbox row of `operationId`.
int consumesFor(CommerceStandin &standin, const QString &accountScope, const QString &operationId);

// One drawing run of the whole application, from the sign-in of a fresh
// keychain entry to the completion overlay, the window then closed. The
// translation cache of earlier runs is removed first.
struct DrawingRun
{
    QString input; // a drawing or a folder, dropped on the window
    QString source = QStringLiteral("en");
    QString target = QStringLiteral("zh-Hans");
    QString writeMode = QStringLiteral("replace");
    QString outputFormat = QStringLiteral("dxf");
    QString output; // empty: the page's automatic output path
    // Buttons clicked on the boxes that come after the sign-in, in order.
    QStringList answers;
    // Steps of the user while the run goes on, after the start.
    struct Step
    {
        QString name;
        std::function<bool(MainWindow &)> ready;
        std::function<void(MainWindow &)> action;
    };
    QList<Step> steps;
    int timeoutMs = 180000;
};

struct DrawingOutcome
{
    int code = -1;
    QStringList failures; // of the driver and the modal answerer
    QList<UiTest::ModalRecord> modals;
    QString output;
    QString log;
    int overallProgress = -1;
    TranslationCompletionReport report;
    QString overlayBadge;
    QString overlayTitle;
    QString overlayCharge;
    QString overlayBalance;
    int firstChatRequest = 0;
};

DrawingOutcome runDrawing(E2e::Standins &standins, const DrawingRun &run, const QString &keychainName);

// Empty when the run went through (no stalled step, no unexpected box, exit
// code 0); else what went wrong and the user log.
QString runProblems(const DrawingOutcome &outcome);

// What the drawing scenes of one test object share: both stand-ins, a
// private folder, and a fresh keychain entry for every run.
class SceneRig
{
public:
    explicit SceneRig(const QString &keychainPrefix) : m_prefix(keychainPrefix) {}
    bool start(QString *error);
    QString path(const QString &relative) const;
    DrawingOutcome run(const DrawingRun &run);

    E2e::Standins standins;

private:
    QString m_prefix;
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_runs = 0;
};

} // namespace E2eCad
