#include "E2eDocumentRun.h"

#include "support/CommerceStandinWire.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestKeychain.h"

#include "app/window/MainWindow.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace E2e {

namespace {

// Needs both the segment property and the exact caption; null when no button has both.
QPushButton *segmentButton(QWidget *window, const QString &text)
{
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->property("translationSegmentButton").toBool() && button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

// Holds the content hash and the modification time, so comparing two states also reveals a file
// rewritten with the same bytes.
FileState fileState(const QString &path)
{
    return {QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256),
            QFileInfo(path).lastModified()};
}

// `from` is a count of requests to skip: take the number of requests before an action and pass it
// here to see only what followed. The path is matched at its end, so a prefix in front of it does
// not matter.
QList<QJsonObject> usageBodies(const Standins &standins, const QByteArray &path, qsizetype from)
{
    QList<QJsonObject> bodies;
    const QList<LoopbackHttpsServer::Request> requests = standins.commerce->server().requests();
    for (const LoopbackHttpsServer::Request &request : requests.mid(from)) {
        if (request.path.endsWith(path))
            bodies.append(QJsonDocument::fromJson(request.body).object());
    }
    return bodies;
}

QList<TelvoCommerce::BillingScene> estimatedScenes(const Standins &standins, qsizetype from)
{
    QList<TelvoCommerce::BillingScene> scenes;
    for (const QJsonObject &body : usageBodies(standins, "/translation-billing/estimate", from))
        scenes << CommerceStandinWire::usage(body).scene;
    return scenes;
}

// Looks only at requests that carry PDF content; others are passed over without a check. `asked`
// may be null; otherwise the text of each unit is appended to it with a newline, after what it
// already holds.
QStringList leasedPdfRequestProblems(const Standins &standins, qsizetype from, QString *asked)
{
    QStringList problems;
    int pdfRequests = 0;
    for (const ChatCompletionsServer::Request &request : standins.chat.requests().mid(from)) {
        if (request.pdfUserContent().isEmpty())
            continue;
        ++pdfRequests;
        if (request.header("authorization") != "Bearer e2e-chat-key")
            problems << QStringLiteral("PDF request with authorization '%1'")
                            .arg(QString::fromUtf8(request.header("authorization")));
        if (request.path != standins.chat.url().path().toUtf8())
            problems << QStringLiteral("PDF request to '%1'").arg(QString::fromUtf8(request.path));
        for (const QJsonValue &unit : request.pdfUnits()) {
            if (asked)
                *asked += unit.toObject().value(QStringLiteral("text")).toString() + QLatin1Char('\n');
        }
    }
    // Without this, a run that sent no PDF request at all would pass every check above.
    if (pdfRequests == 0)
        problems << QStringLiteral("no PDF request");
    return problems;
}

// Maps each path to its list of texts, read by Python without the application's own code. One
// unreadable file makes the script fail, and then the result is empty for all paths.
QJsonObject officeTexts(const QStringList &paths)
{
    // The order matters when lists are compared. Slides are sorted by name as text, so slide10.xml
    // comes before slide2.xml, and each text run is an entry of its own. Sheets go row by row
    // without empty cells, with numbers turned into text. Any other extension is read as a Word
    // file, by its non-empty body paragraphs.
    static const char script[] =
        "import json, sys\n"
        "out = {}\n"
        "for path in sys.argv[1:]:\n"
        "    if path.lower().endswith('.pptx'):\n"
        "        import html, re, zipfile\n"
        "        deck = zipfile.ZipFile(path)\n"
        "        slides = sorted(n for n in deck.namelist() if re.match(r'ppt/slides/slide\\d+\\.xml$', n))\n"
        "        runs = r'<a:t(?:\\s[^>]*)?>([^<]*)</a:t>'\n"
        "        out[path] = [html.unescape(t) for n in slides for t in re.findall(runs, deck.read(n).decode())]\n"
        "    elif path.lower().endswith('.xlsx'):\n"
        "        import openpyxl\n"
        "        book = openpyxl.load_workbook(path)\n"
        "        out[path] = [str(c.value) for s in book for r in s.iter_rows() for c in r if c.value is not None]\n"
        "    else:\n"
        "        import docx\n"
        "        out[path] = [p.text for p in docx.Document(path).paragraphs if p.text]\n"
        "print(json.dumps(out))\n";
    const TestSupport::ProcessResult result = TestSupport::runPython(QString::fromLatin1(script), paths);
    return result.exitCode == 0 ? QJsonDocument::fromJson(result.out).object() : QJsonObject();
}

// A JSON array in the order of `texts`, so it can be compared directly with an entry of
// officeTexts().
QJsonArray pseudoTranslated(const QStringList &texts, const QString &target)
{
    QJsonArray out;
    for (const QString &text : texts)
        out.append(PdfPseudoTranslation::translate(text, {}, target));
    return out;
}

// Line breaks and spacing in the extracted text depend on the page layout, so both sides are
// compared without spaces: "ab c" and "d" on two lines become "abcd". An empty translation counts
// as not shown, since every text contains the empty string. `seen` gets the raw text in either
// case.
bool pdfShowsTranslation(const QString &pdf, const QString &source, QString *seen)
{
    *seen = QString::fromUtf8(TestSupport::run(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}).out);
    const QString want = PdfPseudoTranslation::translate(source, {}, QStringLiteral("zh-CN")).remove(QLatin1Char(' '));
    return !want.isEmpty() && seen->simplified().remove(QLatin1Char(' ')).contains(want);
}

bool DocumentRun::run(const Standins &standins, const QString &keychainName)
{
    // A keychain of its own, so that every run starts signed out.
    const QString keychainId = UiTest::useOwnKeychainIdentifier(keychainName);
    UiTest::ModalAnswerer answerer;
    // The order of these calls is the order of the boxes: sign-in first, then the answers of the
    // first press, then those of the second.
    answerer.answerWith(&E2e::signInAsDemo);
    for (const QString &answer : std::as_const(answers))
        answerer.answer(answer);
    for (const QString &answer : std::as_const(secondPressAnswers))
        answerer.answer(answer);

    Driver driver;
    // These stay null until windowShown fills them. The steps below may use them because the
    // driver is started only after that.
    MainWindow *shown = nullptr;
    DocumentTranslationPage *page = nullptr;
    TranslationPageView *view = nullptr;
    bool pressed = false;
    const auto log = [&] { return view->taskPanel()->logEdit()->toPlainText(); };
    const auto idle = [&] { return !page->hasUnfinishedTranslation(); };
    // A copy of the log, so that the problem list can quote it after runApplication() has
    // returned.
    QString lastLog;
    // Requests of earlier runs on the same stand-in do not count.
    const qsizetype commerceBefore = standins.commercePaths().size();
    // The 1 is the sign-in dialog. With two answers the run has not ended before three boxes are
    // recorded.
    const qsizetype boxesBeforeSecondPress = 1 + answers.size();

    driver.step(QStringLiteral("sign-in dialog"), [] { return visibleTopLevel(QStringLiteral("commerceAuthDialog")); });
    driver.step(
        QStringLiteral("signed in"),
        [&] {
            // Looks only at this run's requests, and the profile must have been fetched after the
            // login. The dialog must also be gone and the glossary must have its account, or the
            // page would be used half signed in.
            const QStringList paths = standins.commercePaths().mid(commerceBefore);
            const qsizetype login = paths.indexOf(QStringLiteral("POST /auth/login"));
            return login >= 0 && paths.mid(login + 1).contains(QStringLiteral("GET /translation-billing/profile"))
                && !visibleTopLevel(QStringLiteral("commerceAuthDialog")) && !shown->glossary()->accountScope().isEmpty();
        },
        [&] {
            if (onSignedIn)
                onSignedIn(*shown);
            segmentButton(shown, QStringLiteral("文档"))->click();
            segmentButton(shown, folder ? QStringLiteral("文件夹") : QStringLiteral("单文件"))->click();
            // Replaces the file and the folder dialog alike: it notes the title and returns the
            // input at once. It has to be set before the click on the drop zone, which asks for
            // the path.
            const auto choose = [&](QWidget *, const QString &title, const QString &, const QString &) {
                fileDialogTitles << title;
                return input;
            };
            page->setFileDialogs(choose, choose, {});
            QTest::mouseClick(view->dropZone(), Qt::LeftButton);
        });
    driver.step(
        QStringLiteral("input chosen"), [&] { return view->inputPathEdit()->text() == QFileInfo(input).absoluteFilePath(); },
        [&] {
            auto *sourceBox = page->findChild<QComboBox *>(QStringLiteral("sourceLanguageSelector"));
            auto *targetBox = page->findChild<QComboBox *>(QStringLiteral("targetLanguageSelector"));
            auto *mode = page->findChild<QComboBox *>(QStringLiteral("documentWriteMode"));
            // findData() gives -1 for an unknown value, which would clear the selection, so the
            // run's languages and write mode must be ones the page offers.
            sourceBox->setCurrentIndex(sourceBox->findData(source));
            targetBox->setCurrentIndex(targetBox->findData(target));
            mode->setCurrentIndex(mode->findData(writeMode));
            page->findChild<QCheckBox *>(QStringLiteral("documentTranslateFileNames"))->setChecked(translateFileNames);
            output = view->outputPathEdit()->text();
            // Set before the click, as click() may not return until a box it opens has been
            // answered.
            pressed = true;
            view->startButton()->click();
        });
    driver.step(
        QStringLiteral("run ended"),
        [&] {
            // Stored at each check, so a run that times out still reports its latest log.
            lastLog = log();
            const bool boxesAnswered = answerer.records().size() >= boxesBeforeSecondPress;
            // A page is idle before its run begins too, so idle() alone proves nothing; the press,
            // the answered boxes and, when expected, a report are needed as well.
            return pressed && boxesAnswered && idle() && (!expectReport || !reports.isEmpty());
        },
        [&] {
            finalLog = lastLog = log();
            if (onEnded)
                onEnded(*shown);
            // A visible completion overlay is closed before the second press. Without second
            // answers there is no second press, and the next step passes as soon as the page is
            // idle.
            if (!secondPressAnswers.isEmpty()) {
                if (TranslationCompletionDialog *overlay = shown->completionOverlay(); overlay->isVisible())
                    overlay->findChild<QPushButton *>(QStringLiteral("translationCompletionTopClose"))->click();
                view->startButton()->click();
            }
        },
        runTimeoutMs);
    driver.step(
        QStringLiteral("second press answered"), [&] { return answerer.pendingAnswers() == 0 && idle(); },
        [&] { shown->close(); });

    ApplicationRunHooks hooks;
    hooks.servicesBuilt = onServicesBuilt;
    hooks.windowShown = [&](MainWindow &window) {
        shown = &window;
        page = window.documentView();
        view = page->findChild<TranslationPageView *>();
        // After the window's own connection, so that the overlay already holds the report.
        QObject::connect(page, &DocumentTranslationPage::completionReportReady, page,
                         [&](const TranslationCompletionReport &report) {
                             // `reports` keeps every report, while shownReport and overlayShown
                             // hold what the overlay had at the latest one.
                             reports.append(report);
                             shownReport = window.completionOverlay()->report();
                             overlayShown = window.completionOverlay()->isVisible();
                         });
        driver.start();
    };
    // Blocks until the application ends. The hooks and steps refer to locals of this function,
    // which stay alive for that time.
    const int code = runApplication(configFor(standins, keychainId), hooks);

    m_problems = driver.failures();
    if (code != 0)
        m_problems << QStringLiteral("exit code %1").arg(code);
    m_problems << answerer.failures();
    // Drops the sign-in dialog, so `boxes` lines up with the answers.
    boxes = answerer.records().mid(1);
    // Boxes and log are added only when something has already failed, since any entry in
    // m_problems makes the run fail.
    if (!m_problems.isEmpty()) {
        for (const UiTest::ModalRecord &box : std::as_const(boxes))
            m_problems << QStringLiteral("box: %1 / %2").arg(box.title, box.text);
        m_problems << QStringLiteral("log:\n") + lastLog;
    }
    return m_problems.isEmpty();
}

// Expects the summary in a folder of its own below "reports": for the output folder /out and the
// base name "a", something like /out/reports/a_1/ with the summary inside.
QStringList reportFileProblems(const TranslationCompletionReport &report, const QString &outputFolder, bool withIssues)
{
    QStringList problems;
    const QFileInfo summary(report.summaryReportPath);
    const QDir reports(QDir(outputFolder).filePath(QStringLiteral("reports")));
    // Returns at once, because the other checks need the summary file.
    if (!summary.isFile())
        return {QStringLiteral("no summary file: '%1'").arg(report.summaryReportPath)};
    // cleanPath() resolves the "..", so /out/reports/a_1/.. becomes /out/reports and can be
    // compared as text.
    if (QDir::cleanPath(summary.dir().absolutePath() + QStringLiteral("/..")) != reports.absolutePath())
        problems << QStringLiteral("summary outside %1: %2").arg(reports.absolutePath(), summary.filePath());
    if (!summary.dir().dirName().startsWith(report.outputBaseName + QLatin1Char('_')))
        problems << QStringLiteral("report folder '%1' not named after '%2'")
                        .arg(summary.dir().dirName(), report.outputBaseName);
    const QString text = QString::fromUtf8(TestSupport::readFile(summary.filePath()));
    if (text != TranslationCompletionDialog::reportText(report))
        problems << QStringLiteral("summary text differs from the overlay's:\n%1").arg(text);
    for (const QString &line : {QStringLiteral("总文件：%1").arg(report.totalFiles),
                                QStringLiteral("成功：%1").arg(report.succeededFiles),
                                QStringLiteral("失败：%1").arg(report.failedFiles),
                                QStringLiteral("总报告：%1").arg(summary.filePath())}) {
        // Compares whole lines, so a count of 1 is not satisfied by a line that says 10.
        if (!text.split(QLatin1Char('\n')).contains(line))
            problems << QStringLiteral("summary lacks the line '%1':\n%2").arg(line, text);
    }
    const QString issues = summary.dir().filePath(QStringLiteral("issues.txt"));
    // Works both ways: a missing issues.txt is a problem when issues are expected, and a present
    // one when they are not.
    if (QFileInfo(issues).isFile() != withIssues)
        problems << QStringLiteral("issues.txt %1").arg(withIssues ? "missing" : "unexpected");
    if (withIssues) {
        const QString issueText = QString::fromUtf8(TestSupport::readFile(issues));
        if (report.reviewReportPath != issues)
            problems << QStringLiteral("review report path '%1'").arg(report.reviewReportPath);
        for (const QString &hint : report.hints) {
            if (!issueText.contains(hint))
                problems << QStringLiteral("issues.txt lacks '%1':\n%2").arg(hint, issueText);
        }
    }
    return problems;
}

} // namespace E2e
