/*
 * Runs the glossary page against a real repository stored in a temporary SQLite file. A Fixture
 * owns folder, repository and page; tests usually seed the repository, open the page, act through
 * its widgets, and then compare the table, the status label and the stored terms. Changes reach
 * the table through the event loop in several cases, so those comparisons poll instead of reading
 * once. Message boxes block the click that opens them, so their answers are queued beforehand.
 */
#include "GlossaryViewsTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/GlossaryPage.h"
#include "ui/views/PlainText.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The languages, the note and the active flag keep the defaults of GlossaryTerm; tests that depend
// on other values set them afterwards.
GlossaryTerm term(const QString &source, const QString &target, const QString &domain = QStringLiteral("common"),
                  const QString &mode = QStringLiteral("phrase"))
{
    GlossaryTerm t;
    t.sourceTerm = source;
    t.targetTerm = target;
    t.domain = domain;
    t.matchMode = mode;
    return t;
}

// Sorted so that comparisons do not depend on the table's row order; expected lists must therefore
// be written in sorted order too. Every cell of the column needs an item, since it is dereferenced
// without a check.
QStringList column(const QTableWidget *table, int col)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << table->item(row, col)->text();
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Members are destroyed in reverse order: the page goes first, then this reference to the
// repository, and the temporary folder last, after its users. Keep the declarations in this order.
struct Fixture
{
    QTemporaryDir dir;
    std::shared_ptr<GlossaryRepository> repository;
    std::unique_ptr<GlossaryPage> page;

    explicit Fixture(const QString &scope = QStringLiteral("account-a"))
    {
        repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("glossary.sqlite")));
        // The scope is set before any term is saved or any page opened, so the seeded terms and
        // the page belong to the same account.
        repository->setAccountScope(scope);
    }
    // Separate from the constructor so that a test can add terms first and have them in the table
    // from the start.
    void open() { page = std::make_unique<GlossaryPage>(repository); }
    // Taking the term by value means save works on a copy, so whatever it writes there does not
    // reach the caller. A failing QVERIFY returns only from add, and the test goes on.
    void add(GlossaryTerm t) { QVERIFY(repository->save(&t)); }
    QTableWidget *table() const { return page->findChild<QTableWidget *>(); }
    // Recognises the status label by its word wrap, taking the first such label found; another
    // wrapped label placed earlier in the page would be returned instead.
    QLabel *status() const
    {
        for (QLabel *label : page->findChildren<QLabel *>())
            if (label->wordWrap())
                return label;
        return nullptr;
    }
    // Tells the filter boxes from the form's combo boxes by shape: not a language picker, not
    // editable, more than four entries, and a first entry without data, which stands for no
    // filtering. Callers use fixed positions in the result, 2 for the domain and 3 for the match
    // mode.
    QList<QComboBox *> filters() const
    {
        QList<QComboBox *> list;
        for (QComboBox *combo : page->findChildren<QComboBox *>())
            if (!qobject_cast<SearchableLanguageComboBox *>(combo) && !combo->isEditable() && combo->count() > 4
                && combo->itemData(0).toString().isEmpty())
                list << combo;
        return list;
    }
    // The placeholder has to match exactly; rewording one in the page makes this return null.
    QLineEdit *edit(const QString &placeholder) const
    {
        for (QLineEdit *e : page->findChildren<QLineEdit *>())
            if (e->placeholderText() == placeholder)
                return e;
        return nullptr;
    }
    void click(const char *name) { QTest::mouseClick(page->findChild<QPushButton *>(QLatin1String(name)), Qt::LeftButton); }
};

} // namespace

class GlossaryPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before each test function and each data row, so the variable is set
    // before any Fixture creates its repository.
    void init() { qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1"); }

    void createEditDelete()
    {
        Fixture f;
        f.open();
        QCOMPARE(f.table()->rowCount(), 0);
        typeText(f.edit(QStringLiteral("例如：PUMP ROOM")), QStringLiteral("PUMP ROOM"));
        typeText(f.edit(QStringLiteral("例如：水泵房")), QStringLiteral("水泵房"));
        f.click("glossarySaveButton");
        QCOMPARE(f.status()->text(), QStringLiteral("已保存，新任务将使用更新后的术语快照。"));
        QVERIFY(f.page->findChild<QPushButton *>(QStringLiteral("glossaryDeleteButton"))->isEnabled());
        // Kept to prove later that the second save updates this term instead of adding another. On
        // an empty list value(0) gives a default term rather than failing.
        const QString id = f.repository->listAll().value(0).id;
        QTRY_COMPARE(f.table()->rowCount(), 1);

        // The typed character is added to what the field still holds from the first save: "水泵房"
        // plus "间" gives "水泵房间".
        typeText(f.edit(QStringLiteral("例如：水泵房")), QStringLiteral("间"));
        f.click("glossarySaveButton");
        QCOMPARE(f.repository->listAll().size(), 1);
        QCOMPARE(f.repository->listAll().first().id, id);
        QCOMPARE(f.repository->listAll().first().targetTerm, QStringLiteral("水泵房间"));

        UiTest::ModalAnswerer answerer;
        // The first click is answered with No and must leave the term in place; only the second,
        // answered with Yes, removes it.
        answerer.answer(QStringLiteral("&No"));
        f.click("glossaryDeleteButton");
        QCOMPARE(f.repository->listAll().size(), 1);
        answerer.answer(QStringLiteral("&Yes"));
        f.click("glossaryDeleteButton");
        QCOMPARE(answerer.failures(), QStringList());
        QCOMPARE(answerer.records().size(), 2);
        QCOMPARE(answerer.records().first().text, QStringLiteral("确定删除当前术语吗？"));
        QVERIFY(f.repository->listAll().isEmpty());
        QTRY_COMPARE(f.table()->rowCount(), 0);
    }

    void refusalAndAutoSourceTerm()
    {
        Fixture f;
        GlossaryTerm pending = term(QStringLiteral("VALVE <b>"), QStringLiteral("阀门"));
        // A term whose source language is still "auto" may be stored, but the page will not save
        // it again until a definite language is chosen.
        pending.sourceLang = QStringLiteral("auto");
        pending.active = false;
        f.add(pending);
        f.open();
        QCOMPARE(f.table()->item(0, 5)->text(), QStringLiteral("待指定源语言"));
        f.table()->selectRow(0);
        auto *sourcePicker = f.page->findChildren<SearchableLanguageComboBox *>().value(0);
        // No picker entry stands for "auto", so nothing is selected, and the save below is refused
        // with a message in the status label.
        QCOMPARE(sourcePicker->currentIndex(), -1);
        f.page->findChild<QCheckBox *>()->setChecked(true);
        f.click("glossarySaveButton");
        QCOMPARE(f.status()->text(), QStringLiteral("术语必须选择明确的源语言"));
        // The selected term contains "<b>", so the page must not let a label interpret text as
        // markup.
        QCOMPARE(f.status()->textFormat(), Qt::PlainText);
        QCOMPARE(UiTest::richTextProblems(f.page.get()), QStringList());
    }

    // The two index columns are positions in the domain and match filters, with 0 meaning no
    // restriction. An empty search likewise keeps every row.
    void filtersAndSearch_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("domainIndex");
        QTest::addColumn<int>("matchIndex");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("all") << "" << 0 << 0 << QStringList{"a pdf", "b whole", "c full", "d entire", "e hvac"};
        QTest::newRow("PDF") << "" << 4 << 0 << QStringList{"a pdf"};
        // One filter entry covers three stored modes, whole, full and entire, so three of the five
        // terms remain.
        QTest::newRow("整条匹配") << "" << 0 << 2 << QStringList{"b whole", "c full", "d entire"};
        // Search ignores case and combines with the filter: "FULL" finds "c full" among the three
        // terms that match index 2 lets through.
        QTest::newRow("search and filter") << "FULL" << 0 << 2 << QStringList{"c full"};
        QTest::newRow("search by note") << "remark" << 0 << 0 << QStringList{"e hvac"};
    }

    void filtersAndSearch()
    {
        QFETCH(QString, search);
        QFETCH(int, domainIndex);
        QFETCH(int, matchIndex);
        QFETCH(QStringList, shown);
        Fixture f;
        f.add(term(QStringLiteral("a pdf"), QStringLiteral("一"), QStringLiteral("pdf")));
        f.add(term(QStringLiteral("b whole"), QStringLiteral("二"), QStringLiteral("common"), QStringLiteral("whole")));
        f.add(term(QStringLiteral("c full"), QStringLiteral("三"), QStringLiteral("common"), QStringLiteral("full")));
        f.add(term(QStringLiteral("d entire"), QStringLiteral("四"), QStringLiteral("common"), QStringLiteral("entire")));
        GlossaryTerm hvac = term(QStringLiteral("e hvac"), QStringLiteral("五"), QStringLiteral("hvac"));
        hvac.note = QStringLiteral("Remark");
        f.add(hvac);
        f.open();
        const QList<QComboBox *> filters = f.filters();
        QCOMPARE(filters.size(), 4);
        // Checks the first entry's text before trusting position 2, so a reordered page fails here
        // and not in a confusing row comparison.
        QComboBox *domainFilter = filters.at(2)->itemText(0) == QStringLiteral("全部领域") ? filters.at(2) : nullptr;
        QVERIFY(domainFilter);
        typeText(f.edit(QStringLiteral("搜索原文 / 译文 / 备注")), search);
        domainFilter->setCurrentIndex(domainIndex);
        filters.at(3)->setCurrentIndex(matchIndex);
        QCOMPARE(column(f.table(), 0), shown);
        QCOMPARE(f.page->findChildren<QLabel *>().size() > 0, true);
        // Only the "search by note" row gets here, since it alone leaves "e hvac" as the single
        // result.
        if (shown.contains(QStringLiteral("e hvac")) && shown.size() == 1) {
            QCOMPARE(f.table()->item(0, 3)->text(), QStringLiteral("HVAC"));
            f.table()->selectRow(0);
            QComboBox *domain = nullptr;
            for (QComboBox *c : f.page->findChildren<QComboBox *>())
                if (c->isEditable())
                    domain = c;
            // The table shows the display name "HVAC", while the form must hold the stored key
            // "hvac". Saving the untouched form would otherwise write the display name, and the
            // count of "hvac" terms below would drop from 1 to 0.
            QCOMPARE(domain->currentText(), QStringLiteral("hvac"));
            f.click("glossarySaveButton");
            const QList<GlossaryTerm> all = f.repository->listAll();
            QCOMPARE(all.size(), 5);
            QCOMPARE(std::count_if(all.cbegin(), all.cend(),
                                   [](const GlossaryTerm &t) { return t.domain == QLatin1String("hvac"); }),
                     1);
        }

        // An account change resets search and filters and shows the other scope.
        f.repository->setAccountScope(QStringLiteral("account-b"));
        // Saved after the scope change, so it belongs to account-b; the five earlier terms stay
        // with account-a and must not appear after the reset.
        f.add(term(QStringLiteral("z other"), QStringLiteral("别")));
        f.page->resetForAccountChange();
        QCOMPARE(f.edit(QStringLiteral("搜索原文 / 译文 / 备注"))->text(), QString());
        QCOMPARE(domainFilter->currentIndex(), 0);
        QCOMPARE(filters.at(3)->currentIndex(), 0);
        QCOMPARE(column(f.table(), 0), QStringList{"z other"});
    }

    void csvImportAndExport()
    {
        Fixture f;
        f.open();
        QString chosen;
        f.page->setFileDialogs([&chosen](QWidget *, const QString &, const QString &, const QString &) { return chosen; },
                               [&chosen](QWidget *, const QString &, const QString &, const QString &) { return chosen; });
        UiTest::ModalAnswerer answerer;

        // UTF-8 with a byte-order mark, then GB18030.
        chosen = f.dir.filePath(QStringLiteral("in.csv"));
        // The file object keeps the path chosen had here, so it can be reopened on in.csv later,
        // after chosen has pointed elsewhere.
        QFile in(chosen);
        QVERIFY(in.open(QIODevice::WriteOnly));
        in.write("\xEF\xBB\xBF" "sourceTerm,targetTerm,sourceLang,targetLang\nPUMP,泵,en,zh-Hans\nFAN,风机,en,zh-Hans\n");
        in.close();
        answerer.answer(QStringLiteral("OK"));
        f.click("glossaryImportButton");
        QCOMPARE(answerer.records().value(0).title, QStringLiteral("导入完成"));
        QCOMPARE(answerer.records().value(0).text, QStringLiteral("新增 2 条，更新 0 条，跳过 0 条。"));
        QTRY_COMPARE(f.table()->rowCount(), 2);

        // GB18030 (made with iconv), not valid UTF-8; one row carries a note.
        chosen = TestSupport::sourceDir() + QStringLiteral("/tests/ui/views/data/glossary-gb18030.csv");
        answerer.answer(QStringLiteral("OK"));
        f.click("glossaryImportButton");
        QCOMPARE(answerer.records().value(1).title, QStringLiteral("导入完成"));
        QCOMPARE(answerer.records().value(1).text, QStringLiteral("新增 2 条，更新 0 条，跳过 0 条。"));
        // The expected list is in code point order, as column sorts it, and mixes both imports.
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        QTRY_COMPARE(column(f.table(), 1),
                     (QStringList{QStringLiteral("冷却塔"), QStringLiteral("水泵房"), QStringLiteral("泵"), QStringLiteral("风机")}));
        // The search text is found only in the note from the second file, so a match shows that
        // the note was decoded and stored correctly.
        typeText(f.edit(QStringLiteral("搜索原文 / 译文 / 备注")), QStringLiteral("泵房备注"));
        QCOMPARE(column(f.table(), 0), QStringList{QStringLiteral("PUMP ROOM")});
        f.edit(QStringLiteral("搜索原文 / 译文 / 备注"))->clear();

        // The decoder's refusal of a file whose only column looks like markup,
        // shown as plain text.
        chosen = f.dir.filePath(QStringLiteral("in.csv"));
        // Truncate drops the earlier CSV content, leaving a header with none of the required
        // columns.
        QVERIFY(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
        in.write("<img src=x>\n1\n");
        in.close();
        // Starts as AutoText so that the comparison with PlainText fails if the callback never
        // sees a QMessageBox.
        Qt::TextFormat format = Qt::AutoText;
        answerer.answerWith([&format](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                format = box->textFormat();
            UiTest::clickButton(modal, QStringLiteral("OK"));
        });
        f.click("glossaryImportButton");
        QCOMPARE(answerer.records().value(2).title, QStringLiteral("导入失败"));
        QCOMPARE(answerer.records().value(2).text,
                 QStringLiteral("CSV 缺少必填列：sourceTerm, targetTerm, sourceLang, targetLang"));
        QCOMPARE(format, Qt::PlainText);
        // Two terms from each successful import make 4; the refused file added nothing.
        QCOMPARE(f.repository->listAll().size(), 4);

        // Export: a name without suffix gains ".csv"; a folder as target keeps the old file.
        chosen = f.dir.filePath(QStringLiteral("out"));
        f.click("glossaryExportButton");
        QFile out(chosen + QStringLiteral(".csv"));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QVERIFY(out.readAll().contains("PUMP"));
        // A name that already has a suffix is used as it is: out.txt is written, and no
        // out.txt.csv appears beside it.
        chosen = f.dir.filePath(QStringLiteral("out.txt"));
        f.click("glossaryExportButton");
        QVERIFY(QFileInfo(chosen).isFile());
        QVERIFY(!QFileInfo::exists(chosen + QStringLiteral(".csv")));
        QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("folder.csv")));
        chosen = f.dir.filePath(QStringLiteral("folder.csv"));
        answerer.answer(QStringLiteral("OK"));
        f.click("glossaryExportButton");
        // Index 3 follows directly after the three import boxes, so neither successful export
        // opened a box of its own.
        QCOMPARE(answerer.records().value(3).title, QStringLiteral("导出失败"));
        QVERIFY(QFileInfo(chosen).isDir());
        QCOMPARE(answerer.failures(), QStringList());
    }

    // A refresh rewrites the cells of the rows it keeps: every role follows
    // the term now in that row, and the selection goes.
    void refreshRewritesRows()
    {
        Fixture f;
        GlossaryTerm pump = term(QStringLiteral("PUMP"), QStringLiteral("泵"));
        pump.priority = 9;
        f.add(pump);
        GlossaryTerm valve = term(QStringLiteral("VALVE <b>"), QStringLiteral("阀门"), QStringLiteral("hvac"));
        valve.sourceLang = QStringLiteral("auto");
        valve.active = false;
        f.add(valve);
        const QList<GlossaryTerm> stored = f.repository->listAll();
        QCOMPARE(stored.size(), 2);
        f.open();
        // The rest of the test relies on PUMP coming before VALVE, both in this table and in
        // stored.
        QCOMPARE(f.table()->item(0, 0)->text(), QStringLiteral("PUMP"));
        f.table()->selectRow(0);

        // The copy keeps the stored id, so saving it changes the existing term, and the page has
        // to notice without being told.
        GlossaryTerm changed = stored.first();
        changed.active = false;
        QVERIFY(f.repository->save(&changed));
        QTRY_COMPARE(f.table()->item(0, 5)->text(), QStringLiteral("已停用"));
        QCOMPARE(f.table()->item(0, 5)->foreground().color(), QColor(0x7d, 0x84, 0x91));
        QVERIFY(f.table()->selectedItems().isEmpty());

        // Row 0 held PUMP and now has to show VALVE. Text, tool tip, the id in Qt::UserRole and
        // the text colour are each checked, because a reused cell could keep any one of them from
        // the old term.
        typeText(f.edit(QStringLiteral("搜索原文 / 译文 / 备注")), QStringLiteral("valve"));
        QCOMPARE(f.table()->rowCount(), 1);
        // This term is both inactive and without a definite source language; the status column
        // names the missing language, not "已停用".
        const QStringList expected = {"VALVE <b>", "阀门", "auto → zh-Hans", "HVAC", "短语优先", "待指定源语言"};
        for (int column = 0; column < expected.size(); ++column) {
            QCOMPARE(f.table()->item(0, column)->text(), expected.at(column));
            QCOMPARE(f.table()->item(0, column)->toolTip(), PlainText::toolTip(expected.at(column)));
        }
        QCOMPARE(f.table()->item(0, 0)->toolTip(), QStringLiteral("<p style=\"white-space:pre-wrap\">VALVE &lt;b&gt;</p>"));
        QCOMPARE(f.table()->item(0, 0)->data(Qt::UserRole).toString(), stored.at(1).id);
        QCOMPARE(f.table()->item(0, 5)->foreground().color(), QColor(0xb2, 0x6a, 0x00));
    }

    void importRebuildsTableOnce()
    {
        Fixture f;
        f.open();
        QSignalSpy removed(f.table()->model(), &QAbstractItemModel::modelAboutToBeReset);
        // Attached after the page has opened, so it counts only insertions caused by the import.
        QSignalSpy rows(f.table()->model(), &QAbstractItemModel::rowsAboutToBeInserted);
        const QByteArray json = R"([{"source":"A","target":"一","sourceLang":"en"},{"source":"B","target":"二","sourceLang":"en"},{"source":"C","target":"三","sourceLang":"en"}])";
        QString error;
        QCOMPARE(f.repository->importJson(json, nullptr, &error), 3);
        QTRY_COMPARE(f.table()->rowCount(), 3);
        // Gives any further rebuild time to run before the count is read; the row count alone
        // would look the same after several.
        QTest::qWait(20);
        // One signal covers all three rows. Refreshing once per imported term would give a higher
        // count.
        QCOMPARE(rows.count(), 1);
    }
};

// Gives the caller ownership while the concrete class stays private to this source file.
std::unique_ptr<QObject> makeGlossaryPageTest()
{
    return std::make_unique<GlossaryPageTest>();
}

#include "tst_GlossaryPage.moc"
