/*
 * Exercises the dialog that shows one machine translation for review and returns the user's
 * decision as a CorrectionFeedback. Some tests build the dialog and inspect its widgets directly.
 * The others run it modally, where the call blocks until the dialog closes, so they first queue a
 * callback with UiTest::ModalAnswerer that edits and clicks while it is open. Once the call
 * returns, they compare the feedback with what the callback did and check that the answerer noted
 * no failures.
 */
#include "ViewsTests.h"

#include "support/ui/UiTestSupport.h"
#include "ui/views/InteractiveCorrectionDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QTextEdit>

namespace {

// The fixed layer A-ANNO reappears in the context lines the tests expect, so changing it here
// breaks those comparisons.
TextEntity entity(const QString &id, const QString &text)
{
    TextEntity e;
    e.id = id;
    e.layer = QStringLiteral("A-ANNO");
    e.text = text;
    return e;
}

// Nested labels are included, and each text comes back as it was set, so markup characters appear
// literally in the list.
QStringList labelTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

// Edits the translation, picks a category and ticks the learning box, then
// clicks `button` (empty: Escape; "close": the window's close control).
std::function<void(QWidget *)> editThen(const QString &button)
{
    // The button name is captured by value because the callback runs after editThen has returned.
    // A failing QVERIFY in here leaves only the lambda, not the test function.
    return [button](QWidget *modal) {
        auto *editor = modal->findChild<QTextEdit *>();
        editor->setFocus();
        // With everything selected, the typed keys replace the machine translation instead of
        // being added to it.
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("edited"));
        // Index 1 is "Terminology" in the category order that layoutAndTexts checks.
        modal->findChild<QComboBox *>()->setCurrentIndex(1);
        auto *learning = modal->findChild<QCheckBox *>();
        // Clicks 6 px from the left edge, where a left-to-right layout draws the tick box; the
        // middle of a stretched check box can lie outside its clickable part.
        QTest::mouseClick(learning, Qt::LeftButton, {}, QPoint(6, learning->height() / 2));
        if (button.isEmpty())
            QTest::keyClick(modal, Qt::Key_Escape);
        else if (button == QLatin1String("close"))
            modal->close();
        else
            QVERIFY(UiTest::clickButton(modal, button));
    };
}

} // namespace

class CorrectionDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void layoutAndTexts()
    {
        // Both the source text and the translation carry tags, so a widget that parsed them as
        // HTML would no longer return the same characters.
        TextEntity e = entity(QStringLiteral("2F1A"), QStringLiteral("<b>x</b>"));
        InteractiveCorrectionDialog dialog(e, QStringLiteral("机器 <i>译文</i>"), QStringLiteral("Task a1b2c3d4"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Translation review"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.size(), QSize(640, 480));
        auto *where = dialog.findChild<QLabel *>(QStringLiteral("secondaryLabel"));
        QVERIFY(where);
        QCOMPARE(where->text(), QStringLiteral("Handle 2F1A · Layer A-ANNO · Task a1b2c3d4"));
        const QStringList texts = labelTexts(&dialog);
        QVERIFY(texts.contains(QStringLiteral("<b>x</b>"))); // no unprocessed text: the entity's own
        QVERIFY(texts.contains(QStringLiteral("机器 <i>译文</i>")));
        QCOMPARE(dialog.findChild<QTextEdit *>()->toPlainText(), QStringLiteral("机器 <i>译文</i>"));
        QCOMPARE(dialog.findChild<QTextEdit *>()->placeholderText(), QStringLiteral("Edit the translation here"));
        auto *category = dialog.findChild<QComboBox *>();
        QStringList categories;
        for (int i = 0; i < category->count(); ++i)
            categories << category->itemText(i);
        // The order matters as well as the names: editThen picks index 1, and an untouched box is
        // expected to report the first entry, "General".
        QCOMPARE(categories, QStringList({"General", "Terminology", "Format", "Technical specification", "Other"}));
        QVERIFY(!dialog.findChild<QCheckBox *>()->isChecked());
        // The fit check measures real geometry, so the dialog has to be shown and its layout
        // events handled first.
        dialog.show();
        QCoreApplication::processEvents();
        QCOMPARE(UiTest::textFitProblems(&dialog), QStringList());
        QCOMPARE(UiTest::richTextProblems(&dialog), QStringList());
    }

    void unprocessedTextIsTheOriginal()
    {
        TextEntity e = entity(QStringLiteral("1"), QStringLiteral("FIRE EXIT"));
        // The raw text differs from e.text in its format codes and its double space, so the two
        // checks below can tell which one a label shows.
        e.properties.insert(QStringLiteral("unprocessedText"), QStringLiteral("{\\fArial;FIRE  EXIT}"));
        InteractiveCorrectionDialog dialog(e, QStringLiteral("安全出口"), QStringLiteral("c"));
        const QStringList texts = labelTexts(&dialog);
        QVERIFY(texts.contains(QStringLiteral("{\\fArial;FIRE  EXIT}")));
        QVERIFY(!texts.contains(QStringLiteral("FIRE EXIT")));
    }

    void decisions_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("learning");
        QTest::addColumn<QString>("category");
        // Confirming returns the machine's text although the editor already holds "edited"; only
        // action 1 returns the editor's content.
        QTest::newRow("confirm after editing") << "Confirm AI translation" << 0 << "机器译文" << true << "Terminology";
        QTest::newRow("use edited") << "Use edited text" << 1 << "edited" << true << "Terminology";
        QTest::newRow("keep original") << "Keep original" << 2 << "机器译文" << true << "Terminology";
        // Escape and the close control share action 2 with "Keep original" but leave text,
        // learning and category empty, even though the callback had changed all three widgets.
        QTest::newRow("escape") << "" << 2 << "" << false << "";
        QTest::newRow("close control") << "close" << 2 << "" << false << "";
    }

    void decisions()
    {
        QFETCH(QString, button);
        UiTest::ModalAnswerer answerer;
        // Must be queued before showConfirmation, which does not return until something closes the
        // dialog.
        answerer.answerWith(editThen(button));
        InteractiveCorrectionDialog dialog(entity(QStringLiteral("7"), QStringLiteral("DOOR")),
                                           QStringLiteral("机器译文"), QStringLiteral("Task 1"));
        const CorrectionFeedback feedback = dialog.showConfirmation();
        QCOMPARE(answerer.failures(), QStringList());
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("Translation review"));
        QTEST(int(feedback.action), "action");
        QTEST(feedback.text, "text");
        QTEST(feedback.rememberForLearning, "learning");
        QTEST(feedback.category, "category");
    }

    // Clearing the editor and then using the edited text is a valid answer: the empty text is
    // returned and does not fall back to the machine translation.
    void emptiedEditorGivesEmptyText()
    {
        UiTest::ModalAnswerer answerer;
        answerer.answerWith([](QWidget *modal) {
            modal->findChild<QTextEdit *>()->clear();
            QVERIFY(UiTest::clickButton(modal, QStringLiteral("Use edited text")));
        });
        InteractiveCorrectionDialog dialog(entity(QStringLiteral("7"), QStringLiteral("DOOR")), QStringLiteral("门"),
                                           QStringLiteral("Task 1"));
        const CorrectionFeedback feedback = dialog.showConfirmation();
        QCOMPARE(int(feedback.action), int(CorrectionFeedback::UseEditedText));
        QCOMPARE(feedback.text, QString());
        QCOMPARE(feedback.category, QStringLiteral("General"));
    }

    // Three entities meet two translations, so two dialogs open and the context line counts to 2,
    // not 3.
    void batchAsksForTheShorterList()
    {
        UiTest::ModalAnswerer answerer;
        QStringList contexts;
        // The context line is read while each dialog is open, because the batch call creates the
        // dialogs itself and the test never holds them. The list is captured by reference, so
        // copies of this callback all append to the same one.
        const auto record = [&contexts](QWidget *modal) {
            contexts << modal->findChild<QLabel *>(QStringLiteral("secondaryLabel"))->text();
        };
        answerer.answerWith([record](QWidget *modal) {
            record(modal);
            QVERIFY(UiTest::clickButton(modal, QStringLiteral("Confirm AI translation")));
        });
        // Answers are used in the order queued: the first item is confirmed, the second escaped.
        // The escaped one still yields an entry, which keeps feedbacks aligned with the entities
        // by index.
        answerer.answerWith([record](QWidget *modal) {
            record(modal);
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        const QList<TextEntity> entities{entity(QStringLiteral("A"), QStringLiteral("one")),
                                         entity(QStringLiteral("B"), QStringLiteral("two")),
                                         entity(QStringLiteral("C"), QStringLiteral("three"))};
        const QList<CorrectionFeedback> feedbacks =
            InteractiveCorrectionDialog::showBatchConfirmation(entities, {QStringLiteral("一"), QStringLiteral("二")});
        QCOMPARE(answerer.failures(), QStringList());
        QCOMPARE(feedbacks.size(), 2);
        QCOMPARE(answerer.records().size(), 2);
        QCOMPARE(contexts, QStringList({"Handle A · Layer A-ANNO · Item 1 of 2", "Handle B · Layer A-ANNO · Item 2 of 2"}));
        QCOMPARE(int(feedbacks.at(0).action), 0);
        QCOMPARE(feedbacks.at(0).text, QStringLiteral("一"));
        QCOMPARE(int(feedbacks.at(1).action), 2);
        QCOMPARE(feedbacks.at(1).text, QString());
    }
};

// The test class is local to this source file, so callers get it only as a QObject that they own.
std::unique_ptr<QObject> makeCorrectionDialogTest()
{
    return std::make_unique<CorrectionDialogTest>();
}

#include "tst_CorrectionDialog.moc"
