// Bilingual drawings as a person sees them: every source text and its new
// translation are rendered apart (ezdxf's drawing add-on, a fixed scale,
// crops around each pair) and must keep their inks apart.
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/CadTextInk.h"
#include "cad/dxf/NativeCadContrastWriter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// A successful translation as the writer expects it; `id` has to be the id the parser gave the
// source text.
TranslationResult ok(const QString &id, const QString &text)
{
    TranslationResult result;
    result.id = id;
    result.translatedText = text;
    result.success = true;
    return result;
}

// The writer and the layout engine get the same config here. The tests rebuild the plan to learn
// what the writer placed, so the two must not differ.
TaskConfig config(CadWriteMode mode)
{
    TaskConfig c;
    c.sourceLang = QStringLiteral("en");
    c.cadWriteMode = mode;
    return c;
}

// One script serves all the checks; its first argument picks the job, such as "make", "measure" or
// "texts".
QString script()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/cad/bilingual/bilingual_render.py");
}

// Handles are hexadecimal, so case is ignored. The marker for an absent id makes a failed
// comparison tell a missing text from an empty one.
QString textOf(const ParseResult &parse, const QString &id)
{
    for (const TextEntity &entity : parse.entities) {
        if (entity.id.compare(id, Qt::CaseInsensitive) == 0)
            return entity.text;
    }
    return QStringLiteral("<missing>");
}

// One output drawing and its new texts.
struct Written
{
    // The name ends in "append" or "prepend", and denseRowsStayApart reads the mode back from that
    // ending.
    QString name;
    QString output;
    bool generated = false; // every pair must show ink
    QJsonArray pairs;       // [source key, new handle]
};

} // namespace

// initTestCase does the writing and one shared render, since starting Python and drawing each
// sheet is slow. The slots after it read the collected results; those that write drawings of their
// own leave the shared lists as they found them.
class BilingualRenderTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Entry i belongs to entry i of m_reports, so an entry added after the render has to be taken
    // out again.
    QList<Written> m_written;
    QJsonArray m_reports;
    // Path of the drawing without handles, made once in initTestCase and read by the generated
    // rows of handlelessDrawings.
    QString m_handleless;

    // Writes both modes of one drawing; keeps the outputs for the render.
    void writeBoth(const QString &source, const QList<TranslationResult> &results, bool generated)
    {
        const ParseResult parse = NativeDxfParser().parse(source);
        // A failed check in this helper returns from the helper alone; the caller goes on, with
        // fewer entries in m_written.
        QVERIFY2(parse.success, qPrintable(source + ": " + parse.errorMessage));
        for (CadWriteMode mode : {CadWriteMode::Append, CadWriteMode::Prepend}) {
            const QString suffix = mode == CadWriteMode::Append ? QStringLiteral("append") : QStringLiteral("prepend");
            Written w;
            w.name = QFileInfo(source).fileName() + QLatin1Char(' ') + suffix;
            // The output name comes from the source's base name, so two sources with one base name
            // would write to the same files.
            w.output = m_dir->filePath(QFileInfo(source).completeBaseName() + QLatin1Char('_') + suffix + ".dxf");
            w.generated = generated;
            const WriteResult result =
                NativeCadContrastWriter().writeAsWithConfig(source, results, w.output, parse, config(mode), {});
            QVERIFY2(result.success, qPrintable(w.name + ": " + result.message));
            // The writer's result does not say which new text belongs to which source. Building
            // the plan again from the same input gives those pairs, provided the engine answers
            // the same each time.
            const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, results, config(mode), {});
            for (const CadContrastPlacement &p : plan.placements) {
                // An inline placement adds its translation to the source entity, so there is no
                // second entity to render apart.
                if (p.kind == CadContrastPlacementKind::NewText || p.kind == CadContrastPlacementKind::NewMText)
                    w.pairs.append(QJsonArray{p.key, p.handle});
            }
            m_written.append(w);
        }
    }

private Q_SLOTS:
    // The drawings are generated, written and rendered once for the run.
    void initTestCase()
    {
        m_dir = TestSupport::makeTempDir();
        // "make" writes the drawings and prints a JSON array with the path and the translations by
        // text id of each.
        const TestSupport::ProcessResult made = TestSupport::run(TestSupport::python(), {script(), "make", m_dir->path()});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        for (const QJsonValue &value : QJsonDocument::fromJson(made.out).array()) {
            const QJsonObject item = value.toObject();
            QList<TranslationResult> results;
            const QJsonObject translations = item.value("translations").toObject();
            for (auto it = translations.begin(); it != translations.end(); ++it)
                results.append(ok(it.key(), it.value().toString()));
            // These drawings are made for the test, so a pair that draws nothing counts as a
            // failure.
            writeBoth(item.value("path").toString(), results, true);
        }
        // Each drawing gives two outputs, so this asks for at least six drawings.
        QVERIFY(m_written.size() >= 12);

        ZVK_REQUIRE_FIXTURES(fixtures);
        QStringList files;
        for (const char *name : {"example_2000.dxf", "2013_gh109_1.dxf", "2000_TS1.dxf", "2000_Leader.dxf"})
            files << fixtures + QStringLiteral("/cad/") + QLatin1String(name);
        const QString librecad = TestSupport::librecadDataDir();
        if (!librecad.isEmpty()) {
            // Title-block sheets: texts in cells drawn with lines.
            for (const char *name : {"/library/sheets/A4H.dxf", "/library/misc/a3.dxf"}) {
                // Each library sheet is optional; one that is absent is passed over.
                if (QFile::exists(librecad + QLatin1String(name)))
                    files << librecad + QLatin1String(name);
            }
        }
        for (const QString &file : std::as_const(files)) {
            // The copy keeps the test working inside its own directory. QFile::copy refuses to
            // overwrite, so the file names must differ from each other and from the generated
            // ones.
            const QString copy = m_dir->filePath(QFileInfo(file).fileName());
            QVERIFY(QFile::copy(file, copy));
            const ParseResult parse = NativeDxfParser().parse(copy);
            QVERIFY2(parse.success, qPrintable(copy + ": " + parse.errorMessage));
            QList<TranslationResult> results;
            for (const TextEntity &entity : parse.entities) {
                // Format codes contain letters too, as in \P or a font name, so they go before the
                // letter test. The cut to 24 characters limits the length of the made-up
                // translation.
                const QString plain = CadContrastLayoutEngine::stripMTextCodes(entity.text).left(24);
                // Texts without letters, such as plain dimensions, get no translation.
                if (std::any_of(plain.begin(), plain.end(), [](QChar c) { return c.isLetter(); }))
                    results.append(ok(entity.id, QStringLiteral("中文译文 ") + plain));
            }
            // Texts of real drawings may draw nothing, so missing ink is not a failure for these.
            writeBoth(copy, results, false);
        }

        // The manifest follows the order of m_written, and the reports are later matched to it by
        // position.
        QJsonArray manifest;
        for (const Written &w : std::as_const(m_written))
            manifest.append(QJsonObject{{"output", w.output}, {"pairs", w.pairs}});
        const QString manifestPath = m_dir->filePath("manifest.json");
        QVERIFY(TestSupport::writeFile(manifestPath, QJsonDocument(manifest).toJson()));
        const TestSupport::ProcessResult measured =
            TestSupport::run(TestSupport::python(), {script(), "measure", manifestPath}, {}, 600000);
        QVERIFY2(measured.exitCode == 0, measured.err.constData());
        // The script's error stream is shown on request even when the run succeeds.
        if (qEnvironmentVariableIsSet("ZVK_RENDER_TIMES"))
            qInfo("%s", measured.err.constData());
        // Output that is not valid JSON becomes an empty array, which the size check below
        // catches.
        m_reports = QJsonDocument::fromJson(measured.out).array();
        QCOMPARE(m_reports.size(), m_written.size());

        m_handleless = m_dir->filePath("handleless.dxf");
        const TestSupport::ProcessResult handleless =
            TestSupport::run(TestSupport::python(), {script(), "handleless", m_handleless});
        QVERIFY2(handleless.exitCode == 0, handleless.err.constData());
    }

    // No translation shares a pixel with its source, and the nearest inks
    // keep 0.1 of the translation's ink height apart.
    void noTranslationTouchesItsSource()
    {
        // Failures are collected, so that one run lists all the bad pairs and not just the first.
        QStringList failures;
        int pairs = 0;
        for (qsizetype i = 0; i < m_written.size(); ++i) {
            const Written &w = m_written.at(i);
            const QJsonArray report = m_reports.at(i).toArray();
            // A pair that went missing must still have its entry, or the drawing's report would be
            // short.
            QCOMPARE(report.size(), w.pairs.size());
            for (const QJsonValue &value : report) {
                const QJsonObject pair = value.toObject();
                const QString where = QStringLiteral("%1: %2 -> %3").arg(w.name, pair.value("source").toString(),
                                                                        pair.value("translation").toString());
                // A translation absent from the output is a failure, but does not count towards
                // the rendered pairs.
                if (pair.value("missing").toBool()) {
                    failures << where + QStringLiteral(" not in the output");
                    continue;
                }
                ++pairs;
                const int overlap = pair.value("overlap").toInt();
                const double clearance = pair.value("clearance").toDouble();
                const double ink = pair.value("inkHeight").toDouble();
                // Ink is checked first, since an undrawn text shares no pixels. With ink 20 px
                // high the gap must be at least 2.0 px, so 1.9 px fails even without a shared
                // pixel.
                if (w.generated && (pair.value("sourceInk").toInt() == 0 || pair.value("translationInk").toInt() == 0))
                    failures << where + QStringLiteral(" drew no ink");
                else if (overlap > 0 || clearance < 0.1 * ink)
                    failures << where + QStringLiteral(": %1 shared pixels, clearance %2 px of %3 px ink")
                                            .arg(overlap)
                                            .arg(clearance, 0, 'f', 1)
                                            .arg(ink, 0, 'f', 1);
            }
        }
        qInfo("%d rendered pairs", pairs);
        // A floor on the number of pairs keeps the test from passing on a nearly empty render.
        QVERIFY(pairs >= 200);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    }

    // The ideographs' reach comes from the font file where the machine has
    // it (fonts-noto-cjk, fonts-wqy-microhei), else from fixed factors.
    void fontInk()
    {
        // Both font files must be found on the machine for this loop to pass, as `measured` is
        // required for each.
        for (const char *name : {"NotoSansCJK-Regular.ttc", "wqy-microhei.ttc"}) {
            const CadFontInk ink = cadTrueTypeFontInk(QLatin1String(name));
            QVERIFY2(ink.measured, name);
            // Ideographs stand taller than capitals and sink a little below the baseline.
            QVERIFY2(ink.hanAbove > 1.05 && ink.hanAbove < 1.3, qPrintable(QString::number(ink.hanAbove)));
            // The limits are wide enough for both fonts but would catch a wrong unit or sign in
            // the measured values.
            QVERIFY2(ink.hanBelow > 0.02 && ink.hanBelow < 0.3, qPrintable(QString::number(ink.hanBelow)));
            QVERIFY2(ink.latinBelow > 0.15 && ink.latinBelow < 0.45, qPrintable(QString::number(ink.latinBelow)));
            // The fixed factors cover the font that renders the tests.
            QVERIFY(CadFontInk().hanAbove >= ink.hanAbove && CadFontInk().latinBelow >= ink.latinBelow);
        }
        // An unknown font falls back to a default CadFontInk: not marked as measured, with the
        // same fixed factors.
        QVERIFY(!cadTrueTypeFontInk(QStringLiteral("no-such-font.ttf")).measured);
        QCOMPARE(cadTrueTypeFontInk(QStringLiteral("no-such-font.ttf")).hanAbove, CadFontInk().hanAbove);
        // A big font has fixed factors as well, so it does not claim to be measured.
        QVERIFY(!cadBigFontInk().measured);
        // No letter of "Valve" goes below the baseline, so its reach there is exactly zero; the p
        // of "Pump" brings in the full latinBelow. The reach depends on the letters used, not on
        // the font alone.
        const CadInkReach latin = cadTextInkReach(QStringLiteral("Valve"), CadFontInk());
        QCOMPARE(latin.below, 0.0);
        QCOMPARE(cadTextInkReach(QStringLiteral("Pump"), CadFontInk()).below, CadFontInk().latinBelow);
        QCOMPARE(cadTextInkReach(QStringLiteral("阀门"), cadBigFontInk()).above, cadBigFontInk().hanAbove);
    }

    // A dense title block without cell lines: each translation goes into
    // the gap between its row and the next, clear of every other text, not
    // only of its own source.
    void denseRowsStayApart()
    {
        const QString source = m_dir->filePath(QStringLiteral("dense.dxf"));
        // "dense" writes to the given path and prints a single object of translations by id, not
        // an array as "make" does.
        const TestSupport::ProcessResult made = TestSupport::run(TestSupport::python(), {script(), "dense", source});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        QList<TranslationResult> results;
        const QJsonObject translations = QJsonDocument::fromJson(made.out).object();
        for (auto it = translations.begin(); it != translations.end(); ++it)
            results.append(ok(it.key(), it.value().toString()));
        // Written apart from the drawings that the other checks measure.
        const qsizetype before = m_written.size();
        // writeBoth appends to the shared list, so the new entries are taken from the old end
        // onward and then cut off, before any check can return. Left in place, they would have no
        // matching report.
        writeBoth(source, results, true);
        const QList<Written> written = m_written.mid(before);
        m_written.resize(before);
        // One output for each mode; fewer means that a check inside writeBoth failed.
        QCOMPARE(written.size(), 2);
        // An inline placement is measured as its source entity, now showing both.
        const ParseResult parse = NativeDxfParser().parse(source);
        QJsonArray manifest;
        int measuredPairs = 0;
        for (const Written &w : written) {
            // A copy, because inline pairs are added for this measurement and the stored ones
            // should stay as written.
            QJsonArray pairs = w.pairs;
            const CadWriteMode mode = w.name.endsWith(QLatin1String("append")) ? CadWriteMode::Append
                                                                              : CadWriteMode::Prepend;
            for (const CadContrastPlacement &p : CadContrastLayoutEngine::build(parse, results, config(mode), {}).placements) {
                // Source and translation share one entity, so the key stands on both sides of the
                // pair.
                if (p.kind == CadContrastPlacementKind::Inline)
                    pairs.append(QJsonArray{p.key, p.key});
            }
            measuredPairs += int(pairs.size());
            manifest.append(QJsonObject{{"output", w.output}, {"pairs", pairs}});
        }
        const QString manifestPath = m_dir->filePath("dense.json");
        QVERIFY(TestSupport::writeFile(manifestPath, QJsonDocument(manifest).toJson()));
        // "others" measures each translation against the rest of the drawing's texts, where
        // "measure" looks at its own source.
        const TestSupport::ProcessResult measured =
            TestSupport::run(TestSupport::python(), {script(), "others", manifestPath}, {}, 600000);
        QVERIFY2(measured.exitCode == 0, measured.err.constData());
        const QJsonArray reports = QJsonDocument::fromJson(measured.out).array();
        QCOMPARE(reports.size(), 2);
        QStringList failures;
        int pairs = 0;
        for (qsizetype i = 0; i < reports.size(); ++i) {
            for (const QJsonValue &value : reports.at(i).toArray()) {
                const QJsonObject pair = value.toObject();
                ++pairs;
                // Shared pixels alone count here; the minimum gap of the earlier check is not
                // asked for between rows this dense.
                if (pair.value("overlap").toInt() > 0)
                    failures << QStringLiteral("%1: %2 -> %3 shares %4 pixels with another text")
                                    .arg(written.at(i).name, pair.value("source").toString(),
                                         pair.value("translation").toString())
                                    .arg(pair.value("overlap").toInt());
            }
        }
        // The script must report on each pair it was given, or an overlap could go unnoticed.
        QCOMPARE(pairs, measuredPairs);
        // Each translation has to be placed once in each mode: 10 translations would make 20
        // pairs. A text that the layout engine gave up on would lower the count.
        QCOMPARE(measuredPairs, 2 * translations.size());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    }

    // A drawing of TEXT records without group 5 (only an ENTITIES section,
    // as small programs write R12 files): the new texts come without
    // handles after every existing text, whose ids stay as they were.
    void handlelessDrawings_data()
    {
        // The mode travels as an int and is cast back to CadWriteMode in the test.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("fixture");
        QTest::newRow("append") << int(CadWriteMode::Append) << false;
        QTest::newRow("prepend") << int(CadWriteMode::Prepend) << false;
        // R11: a text-less DIMENSION after the last text, an attribute run.
        QTest::newRow("r11 append") << int(CadWriteMode::Append) << true;
        QTest::newRow("r11 prepend") << int(CadWriteMode::Prepend) << true;
    }
    void handlelessDrawings()
    {
        QFETCH(int, mode);
        QFETCH(bool, fixture);
        // The generated drawing is the default; the fixture is needed by the r11 rows alone.
        QString source = m_handleless;
        if (fixture) {
            ZVK_REQUIRE_FIXTURES(fixtures);
            source = fixtures + QStringLiteral("/cad/r11_entities-2d.dxf");
        }
        const ParseResult parse = NativeDxfParser().parse(source);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        // Zero means that the parser found no handle at all, which is the case this test is about.
        QCOMPARE(parse.maxHandle, quint64(0));
        const QStringList translations = {QStringLiteral("泵壳"), QStringLiteral("阀体"), QStringLiteral("法兰垫片")};
        QList<TranslationResult> results;
        for (qsizetype i = 0; i < parse.entities.size(); ++i) {
            // The three translations are dealt out in turn by the number of results so far, so the
            // fourth text with letters gets index 3 % 3 = 0 again. The position check at the end
            // relies on the first three coming in order.
            if (std::any_of(parse.entities.at(i).text.begin(), parse.entities.at(i).text.end(),
                            [](QChar c) { return c.isLetter(); }))
                results.append(ok(parse.entities.at(i).id, translations.at(results.size() % translations.size())));
        }
        // Mode and fixture are both in the name, so no two rows share an output file.
        const QString output = m_dir->filePath(QStringLiteral("handleless_%1_%2.dxf").arg(mode).arg(fixture));
        const WriteResult written = NativeCadContrastWriter().writeAsWithConfig(source, results, output, parse,
                                                                                config(CadWriteMode(mode)), {});
        QVERIFY2(written.success, qPrintable(written.message));
        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, results, config(CadWriteMode(mode)), {});
        // Inline placements count as written texts too, so the whole plan is compared and not just
        // the added entities.
        QCOMPARE(written.textsWritten, plan.placements.size());

        // No group 5 more than the source has.
        const auto handlePairs = [](const QString &file) { return TestSupport::dxfGroupCount(file, "5"); };
        // Group 5 holds an entity's handle in DXF. An equal count shows that the new texts were
        // written without one.
        QCOMPARE(handlePairs(output), handlePairs(source));
        const ParseResult reread = NativeDxfParser().parse(output);
        QVERIFY2(reread.success, qPrintable(reread.errorMessage));
        // Every existing text keeps its id; the new ones follow.
        for (qsizetype i = 0; i < parse.entities.size(); ++i)
            QCOMPARE(reread.entities.at(i).id, parse.entities.at(i).id);
        int added = 0;
        for (const CadContrastPlacement &p : plan.placements) {
            // An inline translation changes an existing entity and adds none, so it must stay out
            // of the count that is compared with the size of the reread drawing.
            if (p.kind == CadContrastPlacementKind::Inline)
                continue;
            ++added;
            // The source must keep its text. The new text is found under the plan's handle, though
            // no handle is in the file: it equals the id that the parser gives on rereading.
            QCOMPARE(textOf(reread, p.key), p.sourceText);
            QCOMPARE(textOf(reread, p.handle), p.translatedText);
        }
        QCOMPARE(reread.entities.size(), parse.entities.size() + added);
        // Had all placements been inline, the checks on added texts would have passed without
        // testing anything.
        QVERIFY(added > 0);
        // The checks below depend on the layout of the generated drawing, three texts and their
        // three translations, which the fixture does not share.
        if (fixture)
            return;

        // An independent reader sees each translation below (append) or
        // above (prepend) its source.
        const TestSupport::ProcessResult texts = TestSupport::run(TestSupport::python(), {script(), "texts", output});
        QVERIFY2(texts.exitCode == 0, texts.err.constData());
        const QJsonArray seen = QJsonDocument::fromJson(texts.out).array();
        // The three sources come first and their translations follow in the same order, so entry 3
        // + i belongs to entry i.
        QCOMPARE(seen.size(), 6);
        for (int i = 0; i < 3; ++i) {
            const QJsonArray source = seen.at(i).toArray();
            const QJsonArray translation = seen.at(3 + i).toArray();
            QCOMPARE(translation.at(1).toString(), translations.at(i));
            // Both start at the same horizontal position. The vertical axis points up in DXF, so a
            // translation below its source has the smaller value.
            QCOMPARE(translation.at(2).toDouble(), source.at(2).toDouble());
            if (mode == int(CadWriteMode::Append))
                QVERIFY(translation.at(3).toDouble() < source.at(3).toDouble());
            else
                QVERIFY(translation.at(3).toDouble() > source.at(3).toDouble());
        }
    }
};

// This test is a program of its own and needs no GUI application, since the rendering happens in
// the Python process.
QTEST_GUILESS_MAIN(BilingualRenderTest)
#include "tst_bilingual_render.moc"
