/*
 * Tests the helpers that the other view tests lean on: the redirected user folders, the capture of
 * opened links, the checks for cut text and markup, the answering of modal dialogs and the
 * shortening of timers. It also covers how PlainText prepares tool tips. The layout tests build
 * small widgets with known faults and compare the reports with them, so a checker that misses a
 * fault or reports a sound widget fails here.
 */
#include "ViewsTests.h"

#include "support/ui/UiTestSupport.h"
#include "ui/views/PlainText.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

class HarnessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each variable must already point into the test folder when this runs; the message names the
    // first one that does not.
    void isolatedFolders()
    {
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"})
            QVERIFY2(qEnvironmentVariable(name).contains(QStringLiteral("zvk-ui-test-")), name);
    }

    void linksOpenNothing()
    {
        // The list of opened links outlives a single test, so it is emptied first to make the
        // count of 2 exact.
        UiTest::clearOpenedUrls();
        QVERIFY(QDesktopServices::openUrl(QUrl(QStringLiteral("https://example.org/faq.html"))));
        QVERIFY(QDesktopServices::openUrl(QUrl::fromLocalFile(QStringLiteral("/tmp"))));
        QCOMPARE(UiTest::openedUrls().size(), 2);
    }

    void fitAndMarkupChecks()
    {
        QWidget root;
        auto *clipped = new QLabel(QStringLiteral("a label far too long for its box"), &root);
        // Only the label named markup keeps the default automatic format. The other labels are set
        // to plain text so that exactly one markup problem is expected below.
        clipped->setTextFormat(Qt::PlainText);
        clipped->setGeometry(0, 0, 20, 10);
        auto *elided = new QLabel(QStringLiteral("elided on purpose, also too long"), &root);
        elided->setTextFormat(Qt::PlainText);
        // The property marks a label whose text is shortened on purpose. It does not exempt the
        // label: text still too wide for its box is reported, with its own wording.
        elided->setProperty("zvkElided", true);
        elided->setGeometry(0, 20, 20, 10);
        // Elided by hand to its width: nothing cut.
        auto *fitted = new QLabel(QStringLiteral("e\u2026"), &root);
        fitted->setTextFormat(Qt::PlainText);
        fitted->setProperty("zvkElided", true);
        fitted->setGeometry(100, 20, 120, 16);
        auto *field = new QLineEdit(QStringLiteral("/a/path/far/too/long/for/the/field.dxf"), &root);
        field->setGeometry(0, 130, 60, 24);
        auto *markup = new QLabel(QStringLiteral("<b>x</b>"), &root);
        // Large enough for its text, so this label shows up in the markup report and not in the
        // fit report.
        markup->setGeometry(0, 40, 200, 40);
        auto *button = new QPushButton(QStringLiteral("a wide button text"), &root);
        button->setGeometry(0, 90, 30, 30);
        root.resize(300, 200);
        root.show();
        QCoreApplication::processEvents();
        const QStringList fit = UiTest::textFitProblems(&root);
        // The clipped label, the elided one still too long for its box, the
        // field showing part of its path and the button.
        QCOMPARE(fit.size(), 4);
        // The reports are expected in the order the widgets were created, with the sound ones left
        // out, so adding a widget in between can shift these positions.
        QVERIFY(fit.at(0).contains(QStringLiteral("far too long")));
        QVERIFY(fit.at(1).contains(QStringLiteral("cuts its elided text")));
        QVERIFY(fit.at(2).contains(QStringLiteral("shows part of")));
        QVERIFY(fit.at(3).contains(QStringLiteral("QPushButton")));
        const QStringList rich = UiTest::richTextProblems(&root);
        QCOMPARE(rich.size(), 1);
        QVERIFY(rich.at(0).contains(QStringLiteral("<b>x</b>")));
    }

    // A wrapped label sized to its text but wider than the box holding it:
    // the box's edge cuts it although the label itself reports no lack of room.
    void textCutAtABoxEdge()
    {
        QWidget box;
        box.resize(240, 120);
        auto *frame = new QWidget(&box);
        // The frame is 200 px wide and the label below it 400 px, so 400 - 200 = 200 px are cut,
        // the number expected in the report.
        frame->setGeometry(10, 10, 200, 100);
        auto *wide = new QLabel(QStringLiteral("对照翻译会保留原文并创建译文，长西文会自动换行和缩放。个别复杂块或表格会采用兼容排版。"),
                                frame);
        wide->setTextFormat(Qt::PlainText);
        wide->setWordWrap(true);
        // The height is worked out for the full 400 px, so the label has room for all its lines
        // and only the frame's edge can cut it.
        wide->setGeometry(0, 0, 400, wide->heightForWidth(400));
        // The same text inside a scroll area is one scroll away, not cut.
        auto *scroll = new QScrollArea(&box);
        scroll->setGeometry(0, 0, 120, 40);
        auto *scrolled = new QLabel(wide->text());
        scrolled->setTextFormat(Qt::PlainText);
        scrolled->setWordWrap(true);
        scrolled->setFixedSize(400, scrolled->heightForWidth(400));
        // The scroll area takes ownership of the label, which was created without a parent.
        scroll->setWidget(scrolled);
        box.show();
        QCoreApplication::processEvents();
        const QStringList fit = UiTest::textFitProblems(&box);
        QCOMPARE(fit.size(), 1);
        QVERIFY2(fit.at(0).contains(QStringLiteral("runs past an edge")), qPrintable(fit.at(0)));
        QVERIFY2(fit.at(0).contains(QStringLiteral("cuts 200 px")), qPrintable(fit.at(0)));

        wide->setGeometry(0, 0, 200, wide->heightForWidth(200));
        // Narrowing the label adds lines. Should they need more than the frame's 100 px, its lower
        // edge would cut them and the empty report expected next could not hold.
        QVERIFY(wide->height() <= 100);
        QCOMPARE(UiTest::textFitProblems(&box), QStringList());
    }

    void modalAnswers()
    {
        UiTest::ModalAnswerer answerer;
        // Queued before exec, which blocks until a button is pressed; the ampersand is part of the
        // button's text.
        answerer.answer(QStringLiteral("&No"));
        QMessageBox box(QMessageBox::Question, QStringLiteral("Quit?"), QStringLiteral("Two tasks run."),
                        QMessageBox::Yes | QMessageBox::No);
        PlainText::makePlain(box);
        QCOMPARE(box.exec(), int(QMessageBox::No));
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("Quit?"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("Two tasks run."));
        QCOMPARE(answerer.failures(), QStringList());
        // The one queued answer has been used up, so none is left over to be applied to a later
        // dialog.
        QCOMPARE(answerer.pendingAnswers(), 0);
    }

    void shortenedTimers()
    {
        QObject owner;
        auto *timer = new QTimer(&owner);
        timer->setInterval(60000);
        timer->start();
        // Returns how many timers were changed. The running timer goes from 60000 ms to 5 ms and
        // must stay active, so a test can wait for it without a long delay.
        QCOMPARE(UiTest::shortenTimers(&owner, 5), 1);
        QCOMPARE(timer->interval(), 5);
        QVERIFY(timer->isActive());
    }

    void toolTipsShowTextAsTyped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("R&D plan.dxf");
        QTest::newRow("tag") << QStringLiteral("<b>A</b>.dxf");
        QTest::newRow("tag and lines") << QStringLiteral("<i>x</i>\n  two  spaces");
    }

    void toolTipsShowTextAsTyped()
    {
        QFETCH(QString, text);
        const QString tip = PlainText::toolTip(text);
        // Text that Qt shows as plain must come back unchanged, since an escape such as "&amp;"
        // would then be visible to the user. Otherwise the tip is HTML, and rendering it must give
        // back the same characters, including line breaks and repeated spaces.
        if (!Qt::mightBeRichText(tip)) {
            QCOMPARE(tip, text);
            return;
        }
        QTextDocument document;
        document.setHtml(tip);
        QCOMPARE(document.toPlainText(), text);
    }
};

std::unique_ptr<QObject> makeHarnessTest()
{
    return std::make_unique<HarnessTest>();
}

#include "tst_Harness.moc"
