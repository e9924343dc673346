#include "E2eCadChecks.h"

#include "E2eHarness.h"

#include "app/window/MainWindow.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "commerce/backend/CommerceBillingReaders.h"
#include "cad/dxf/NativeDxfParser.h"
#include "support/ChatCompletionsServer.h"
#include "support/CommerceStandin.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestKeychain.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTextEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>

#include <utility>

namespace E2eCad {

namespace {

// Matches placeholders such as __ZVK_P12__ or __ZWK_S3__. Both the computing of answers and the
// search for them use this one pattern, so the two agree on what a placeholder is.
const QRegularExpression &tokenPattern()
{
    static const QRegularExpression token(QStringLiteral(R"(__Z[VW]K_[PGS]\d+__)"));
    return token;
}

// A read-only connection to one SQLite file for the length of `use`.
template<typename Use>
void withDatabase(const QString &path, Use use)
{
    // Qt keeps connections in a process-wide list by name, and adding a name twice replaces the
    // first connection, so each call makes up a new one.
    const QString name = QStringLiteral("e2e-cad-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    {
        // The inner block ends the life of db before removeDatabase(), which needs the connection
        // to be out of use. For the same reason no query made inside use may outlive it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        // With a missing or unopenable file use is not called, so the readers below return their
        // empty defaults.
        if (QFileInfo::exists(path) && db.open())
            use(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A missing root or label gives the same empty text as an empty label.
QString labelText(QWidget *root, const char *name)
{
    auto *label = root ? root->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
    return label ? label->text() : QString();
}

// The value the overlay shows under a metric's name.
QString metricValue(QWidget *overlay, const QString &name)
{
    for (QFrame *card : overlay->findChildren<QFrame *>()) {
        if (!card->property("completionMetricCard").toBool())
            continue;
        // A card counts only with exactly two direct child labels, the name first and the value
        // second. Labels nested deeper are left out, and no matching card gives an empty text.
        const QList<QLabel *> labels = card->findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
        if (labels.size() == 2 && labels.first()->text() == name)
            return labels.last()->text();
    }
    return {};
}

QString dataFile(const QString &name)
{
    // Qt builds this folder from the application and organisation names in force at the time of
    // the call, so they have to be the ones the run used.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(name);
}

} // namespace

QString copyInto(const QString &folder, const QString &source, const QString &name)
{
    const QString target = QDir(folder).filePath(name.isEmpty() ? QFileInfo(source).fileName() : name);
    // The name may hold subfolders: for "a/b.dxf" the folder a is made first.
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QByteArray bytes = TestSupport::readFile(source);
    // An empty read of a file that has a size is a failed read; a zero-byte drawing is still
    // copied.
    if (bytes.isEmpty() && QFileInfo(source).size() != 0)
        return {};
    return TestSupport::writeFile(target, bytes) ? target : QString();
}

QString fixture(const QString &name)
{
    return QDir(TestSupport::fixturesDir()).filePath(QStringLiteral("cad/") + name);
}

TreeState treeState(const QString &folder)
{
    TreeState state;
    // Hidden and system entries are included so that stray files count too. Folders have no entry
    // of their own, so an empty one leaves no trace. A link to a file is hashed by the content it
    // points to.
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        state.insert(path, {QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256),
                            QFileInfo(path).lastModified()});
    }
    return state;
}

QStringList treeChanges(const TreeState &before, const TreeState &after)
{
    QStringList changes;
    // Walks the earlier state only, so files added since, such as outputs written beside the
    // inputs, are not reported. Each path gets one line at most, the first that applies of gone,
    // content and time.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            changes << QStringLiteral("gone: %1").arg(it.key());
        else if (after.value(it.key()).sha256 != it->sha256)
            changes << QStringLiteral("content changed: %1").arg(it.key());
        else if (after.value(it.key()).modified != it->modified)
            changes << QStringLiteral("time changed: %1").arg(it.key());
    }
    return changes;
}

ConverterStandin::ConverterStandin()
{
    // Sets the variable for the whole process, which is where runDrawing() runs the application.
    qputenv("ZVK_ODA_FILE_CONVERTER",
            QFile::encodeName(TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/odafc-standin")));
}

ConverterStandin::~ConverterStandin()
{
    // Removes the variable and does not put back an earlier value, so the lifetimes of two such
    // objects must not overlap.
    qunsetenv("ZVK_ODA_FILE_CONVERTER");
}

// An empty result alone can also mean a drawing without text; error tells the two apart and is
// left untouched on success. If an id occurs twice, the later text replaces the earlier one.
QHash<QString, QString> drawingTexts(const QString &path, QString *error)
{
    const ParseResult parsed = NativeDxfParser().parse(path);
    QHash<QString, QString> texts;
    if (!parsed.success) {
        if (error)
            *error = parsed.errorMessage;
        return texts;
    }
    for (const TextEntity &entity : parsed.entities)
        texts.insert(entity.id, entity.text);
    return texts;
}

QList<int> auditErrors(const QStringList &paths, QString *log)
{
    // Prints one number per path to stdout and the details to stderr, so that the numbers can be
    // read by position. The exception is caught inside the loop, so one unreadable drawing does
    // not stop the rest. The count is that of the audit after the recovery, because the auditor
    // returned by readfile is overwritten.
    static const char script[] =
        "import sys\n"
        "from ezdxf import recover\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        doc, auditor = recover.readfile(path)\n"
        "        auditor = doc.audit()\n"
        "        print(len(auditor.errors))\n"
        "        for error in auditor.errors:\n"
        "            print(path, error.code, error.message, file=sys.stderr)\n"
        "    except Exception as error:\n"
        "        print(-1)\n"
        "        print(path, error, file=sys.stderr)\n";
    const TestSupport::ProcessResult audit = TestSupport::runPython(QString::fromLatin1(script), paths);
    QList<int> errors;
    for (const QByteArray &line : audit.out.trimmed().split('\n')) {
        // Splitting empty output still gives one empty piece, which is skipped. If the script ends
        // before printing, the list is shorter than paths, so compare the sizes as well as the
        // values.
        if (!line.trimmed().isEmpty())
            errors.append(line.trimmed().toInt());
    }
    if (log)
        *log = QString::fromUtf8(audit.err.right(4000));
    return errors;
}

QStringList standinAnswers(const ChatCompletionsServer &chat, int firstRequest)
{
    QStringList answers;
    const QList<ChatCompletionsServer::Request> requests = chat.requests();
    for (qsizetype i = qMax(0, firstRequest); i < requests.size(); ++i) {
        for (const QJsonValue &value : requests.at(i).items()) {
            const QJsonObject item = value.toObject();
            const QString target = item.value(QStringLiteral("target_language")).toString();
            // Items without a target language, and those that ask for an industry classification,
            // are not translation units and have no text to look for in a drawing.
            if (target.isEmpty() || target == QLatin1String("industry-classification"))
                continue;
            const QString text = item.value(QStringLiteral("text")).toString();
            QStringList tokens;
            for (auto match = tokenPattern().globalMatch(text); match.hasNext();)
                tokens << match.next().captured();
            const QString answer = PdfPseudoTranslation::translate(text, tokens, target);
            // A text the stand-in hands back unchanged was not translated.
            if (answer != text && !answers.contains(answer))
                answers << answer;
        }
    }
    return answers;
}

// With no texts at all, every answer is missing. The match is not anchored, so an answer may sit
// anywhere inside a longer text.
QStringList answersMissingFrom(const QStringList &answers, const QList<QString> &texts)
{
    // Each text is searched twice, as stored and as MTEXT shows it, since formatting codes in the
    // stored value could split an answer.
    QStringList haystack;
    for (const QString &text : texts) {
        haystack << text;
        haystack << MTextPlainTextProjection::visibleText(text);
    }
    QStringList missing;
    for (const QString &answer : answers) {
        QStringList pieces;
        qsizetype at = 0;
        for (auto match = tokenPattern().globalMatch(answer); match.hasNext();) {
            const QRegularExpressionMatch m = match.next();
            // The parts between tokens are escaped to match literally and then joined by a lazy
            // wildcard: "Foo __ZVK_P1__ bar" becomes Foo, an escaped space, .*?, another escaped
            // space and bar.
            pieces << QRegularExpression::escape(answer.mid(at, m.capturedStart() - at));
            at = m.capturedEnd();
        }
        pieces << QRegularExpression::escape(answer.mid(at));
        QString pattern = pieces.join(QStringLiteral(".*?"));
        // A line break of a unit is a paragraph code in an MTEXT value.
        pattern.replace(QStringLiteral("\\\n"), QStringLiteral("(?:\\n|\\\\P)"));
        // Lets the wildcard run across line breaks, since what stood behind a token may span
        // lines.
        const QRegularExpression expression(pattern, QRegularExpression::DotMatchesEverythingOption);
        bool found = false;
        for (const QString &text : std::as_const(haystack)) {
            if (expression.match(text).hasMatch()) {
                found = true;
                break;
            }
        }
        if (!found)
            missing << answer;
    }
    return missing;
}

CheckpointRun checkpointRun(const QString &sourceRoot)
{
    CheckpointRun run;
    withDatabase(dataFile(QStringLiteral("batch-checkpoints.sqlite")), [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT batch_id, status, source_root, output_root, cleared_at_ms FROM "
                                     "batch_runs WHERE source_root=? ORDER BY updated_at_ms DESC LIMIT 1"));
        // The query compares paths as plain text, so a relative or untidy path is first made
        // absolute and cleaned. Links are not resolved.
        query.addBindValue(QDir::cleanPath(QFileInfo(sourceRoot).absoluteFilePath()));
        if (query.exec() && query.next()) {
            run.batchId = query.value(0).toString();
            run.status = query.value(1).toString();
            run.sourceRoot = query.value(2).toString();
            run.outputRoot = query.value(3).toString();
            // The time itself is not kept: a non-null value is enough to mark the run as cleared.
            run.cleared = !query.value(4).isNull();
        }
    });
    return run;
}

QList<CheckpointFile> checkpointFiles(const QString &batchId)
{
    QList<CheckpointFile> files;
    withDatabase(dataFile(QStringLiteral("batch-checkpoints.sqlite")), [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT file_id, input_path, output_path, operation_id, billing_units, "
                                     "work_state, billing_state, COALESCE(task_id,''), last_error FROM batch_files "
                                     "WHERE batch_id=? ORDER BY relative_input_path"));
        query.addBindValue(batchId);
        if (!query.exec())
            return;
        while (query.next()) {
            // The values fill CheckpointFile by position, so the columns of the SELECT must stay
            // in the order of its fields. Nearly all are strings, and a swap of two would still
            // compile.
            files.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                          query.value(3).toString(), query.value(4).toLongLong(), query.value(5).toString(),
                          query.value(6).toString(), query.value(7).toString(), query.value(8).toString()});
        }
    });
    return files;
}

// The rows come oldest first and fill OutboxRow by position, as above. A missing database and an
// account without rows both give an empty list.
QList<OutboxRow> outboxRows(const QString &accountScope)
{
    QList<OutboxRow> rows;
    withDatabase(dataFile(QStringLiteral("commerce-billing-outbox.sqlite")), [&](QSqlDatabase &db) {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT operation_id, idempotency_key, state, units, metadata_json FROM "
                                     "billing_outbox WHERE account_scope=? ORDER BY created_at_ms"));
        query.addBindValue(accountScope);
        if (!query.exec())
            return;
        while (query.next())
            rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                         query.value(3).toLongLong(), query.value(4).toString()});
    });
    return rows;
}

QString taskLogPath(const QString &accountScope)
{
    // The panel names the file; asking it keeps one rule for the name.
    TranslationTaskPanel panel;
    panel.setAccountScope(accountScope);
    return panel.logFilePath();
}

QStringList taskLogLines(const QString &accountScope, const QString &channel)
{
    // Takes in the closing bracket of the level before the channel, so "[time] [INFO] [USER] text"
    // matches USER, while the bare word in a message does not.
    const QString marker = QStringLiteral("] [%1] ").arg(channel);
    QStringList lines;
    for (const QString &line : QString::fromUtf8(TestSupport::readFile(taskLogPath(accountScope))).split(QLatin1Char('\n'))) {
        if (line.contains(marker))
            lines << line;
    }
    return lines;
}

void dropOnWindow(MainWindow &window, const QString &path)
{
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const QPointF at(window.width() / 2.0, window.height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    // Qt sends no drop after a refused drag, and neither does this. The refusal is not reported
    // here, so it shows only when a later step of the run stalls.
    if (!enter.isAccepted())
        return;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
}

bool chooseRun(MainWindow &window, const QString &source, const QString &target, const QString &writeMode,
               const QString &outputFormat)
{
    TranslationPageView *page = window.drawingView();
    const auto choose = [page](const char *name, const QString &value) {
        auto *combo = page->findChild<QComboBox *>(QString::fromLatin1(name));
        // Looks up the item's data, such as "zh-Hans", not the text on display, so the interface
        // language does not matter.
        const int index = combo ? combo->findData(value) : -1;
        if (index < 0)
            return false;
        combo->setCurrentIndex(index);
        return true;
    };
    // Stops at the first selector that is missing or lacks the value. Choices made before that one
    // stay in place.
    return choose("sourceLanguageSelector", source) && choose("targetLanguageSelector", target)
        && choose("cadWriteMode", writeMode) && choose("cadOutputFormat", outputFormat);
}

void clickStart(MainWindow &window)
{
    // click() does nothing on a disabled button, so a page that is not ready shows up as a run
    // that never starts.
    window.drawingView()->startButton()->click();
}

QList<QJsonObject> consumeBodies(CommerceStandin &standin)
{
    QList<QJsonObject> bodies;
    for (const LoopbackHttpsServer::Request &request : standin.server().requests()) {
        // Compares the end of the path, so any prefix of the service is accepted. A body that is
        // not a JSON object is listed as an empty one and still counts as a request.
        if (request.path.endsWith("/translation-billing/consume"))
            bodies << QJsonDocument::fromJson(request.body).object();
    }
    return bodies;
}

int consumesFor(CommerceStandin &standin, const QString &accountScope, const QString &operationId)
{
    // The requests do not name the operation. The link goes from the operation's outbox rows over
    // their idempotency keys to the request ids derived from them.
    QSet<QString> requestIds;
    for (const OutboxRow &row : outboxRows(accountScope)) {
        if (row.operationId == operationId)
            requestIds.insert(TelvoCommerce::settlementRequestId(row.idempotencyKey));
    }
    // Counts requests, not distinct ids: one row sent twice gives 2, which is how a repeated
    // charge request shows.
    int count = 0;
    for (const QJsonObject &body : consumeBodies(standin))
        count += requestIds.contains(body.value(QStringLiteral("requestId")).toString()) ? 1 : 0;
    return count;
}

DrawingOutcome runDrawing(E2e::Standins &standins, const DrawingRun &run, const QString &keychainName)
{
    static const QString account = QStringLiteral("fake-user-1");
    DrawingOutcome outcome;
    // Every run asks the stand-in for each of its texts: no cache from an
    // earlier run of the process answers for it.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(dataFile(QStringLiteral("translation-cache.sqlite") + QLatin1String(suffix)));
    outcome.firstChatRequest = standins.chat.requestCount();
    const QString keychain = UiTest::useOwnKeychainIdentifier(keychainName);
    UiTest::ModalAnswerer answerer;
    // The sign-in is queued before the run's own answers because its dialog is the first box to
    // appear.
    answerer.answerWith(&E2e::signInAsDemo);
    for (const QString &answer : run.answers)
        answerer.answer(answer);
    E2e::Driver driver;
    // Stays null until the window is shown. The steps hold it by reference and must not run before
    // driver.start() in the hook below.
    MainWindow *shown = nullptr;

    driver.step(QStringLiteral("sign-in dialog"), [] { return E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog")); });
    // Waits for the account and for the dialog to be gone, so that the drop and the clicks do not
    // reach a window still behind a modal box.
    driver.step(
        QStringLiteral("signed in"),
        [&] { return shown->currentAccountScope() == account && !E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog")); },
        [&] {
            dropOnWindow(*shown, run.input);
            if (!chooseRun(*shown, run.source, run.target, run.writeMode, run.outputFormat))
                outcome.failures << QStringLiteral("the drawing page lacks an option of the run");
            // The output path is set after the drop and the choices, so that it has the last word
            // over a path the page fills in by itself.
            QLineEdit *output = shown->drawingView()->outputPathEdit();
            if (!run.output.isEmpty()) {
                output->setText(run.output);
                // setText() does not emit textEdited, which a typing user would cause, so the
                // signal is sent by hand.
                Q_EMIT output->textEdited(run.output);
            }
            // Read back just before the start, so it also holds the path when the page chose it.
            outcome.output = output->text();
            clickStart(*shown);
        });
    // Only queues the steps. They run later, inside runApplication(), so each lambda keeps its own
    // copy of the step's functions.
    for (const DrawingRun::Step &step : run.steps) {
        driver.step(
            step.name, [&shown, ready = step.ready] { return ready(*shown); },
            [&shown, action = step.action] {
                // A step without an action is a plain wait for its condition.
                if (action)
                    action(*shown);
            },
            run.timeoutMs);
    }
    driver.step(
        QStringLiteral("report shown and run idle"),
        [&] {
            // The overlay alone is not enough: the run and its access check must have ended too,
            // or the window would be closed on work still going on.
            return shown->completionOverlay() && shown->completionOverlay()->isVisible() && !shown->isCadRunActive()
                && !shown->isCadAccessPending();
        },
        [&] {
            // Everything is read from the widgets before close(), as the window is not to be
            // touched afterwards.
            TranslationCompletionDialog *overlay = shown->completionOverlay();
            outcome.report = overlay->report();
            outcome.overlayBadge = labelText(overlay, "translationCompletionBadge");
            outcome.overlayTitle = labelText(overlay, "translationCompletionTitle");
            outcome.overlayCharge = metricValue(overlay, QStringLiteral("扣费状态"));
            outcome.overlayBalance = metricValue(overlay, QStringLiteral("当前余额"));
            outcome.log = shown->drawingView()->taskPanel()->logEdit()->toPlainText();
            outcome.overallProgress = shown->drawingView()->taskPanel()->overallProgress();
            shown->close();
        },
        run.timeoutMs);

    ApplicationRunHooks hooks;
    hooks.windowShown = [&](MainWindow &window) {
        shown = &window;
        driver.start();
    };
    // Returns when the application ends; all the steps queued above happen during this call.
    outcome.code = runApplication(E2e::configFor(standins, keychain), hooks);
    outcome.failures << driver.failures() << answerer.failures();
    // Adds at most the last 12 user lines: with 40 in the log it starts at index 28, with 5 at
    // index 0.
    if (!driver.done()) {
        // What the user saw when the run stalled.
        outcome.failures << taskLogLines(account).mid(qMax(0, int(taskLogLines(account).size()) - 12));
    }
    outcome.modals = answerer.records();
    return outcome;
}

QString runProblems(const DrawingOutcome &outcome)
{
    QStringList problems = outcome.failures;
    // The code starts as -1 in a new outcome, so one that was never run counts as a problem.
    if (outcome.code != 0)
        problems << QStringLiteral("the application ended with %1").arg(outcome.code);
    if (problems.isEmpty())
        return {};
    return problems.join(QLatin1Char('\n')) + QLatin1Char('\n') + outcome.log;
}

// Has to succeed before path() or run() is used, since the folder does not exist until then. error
// must not be null.
bool SceneRig::start(QString *error)
{
    m_dir = TestSupport::makeTempDir();
    if (!m_dir->isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    return standins.start(error);
}

QString SceneRig::path(const QString &relative) const
{
    return m_dir->filePath(relative);
}

DrawingOutcome SceneRig::run(const DrawingRun &run)
{
    // The counter goes up first, so the prefix "cad" gives "cad-1", then "cad-2", and no run meets
    // the stored sign-in of the one before.
    return runDrawing(standins, run, QStringLiteral("%1-%2").arg(m_prefix).arg(++m_runs));
}

} // namespace E2eCad
