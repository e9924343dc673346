/*
 * Checks that translations are written back into docx, xlsx and pptx packages, partly by starting
 * the doctool binary and partly by calling OoxmlDocument in process. A typical test extracts the
 * units, maps unit keys to translations, applies the map, then reads the output as raw XML, as
 * newly extracted units or through LibreOffice and pdftotext. initTestCase makes the work folder
 * and the input list the other tests build on. everyFixtureInEveryLayout leaves its outputs under
 * out/ and in two members; the tests of revision ids, list numbers and PDF text read them, so it
 * has to run first.
 */
#include "OfficeTests.h"

#include "office/OoxmlDocument.h"
#include "office/OoxmlPackage.h"
#include "office/OoxmlText.h"
#include "office/OoxmlXmlTree.h"

#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

namespace {

// Given to doctool as its --fake pattern and also expanded here, so the expected texts match what
// the tool writes: "Open the valve" becomes "译文 Open the valve". The source stays inside the
// translation, while the prefix tells the two apart.
const QString fakePattern = QStringLiteral("译文 %s");

// The command line tool under test, taken from the folder of built binaries, so it has to be built
// before these tests run.
QString doctool()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

// Runs `office extract` and collects the units it prints, one JSON object a line. The exit code is
// not part of the result: a run that prints nothing gives an empty array, so a caller that depends
// on units checks the size.
QJsonArray extractedUnits(const QString &path)
{
    const TestSupport::ProcessResult run = TestSupport::run(doctool(), {QStringLiteral("office"), QStringLiteral("extract"), path});
    QJsonArray units;
    const QList<QByteArray> lines = run.out.split('\n');
    // Starts at 1 because the first line of the output is not a unit. The empty piece that split
    // leaves after the last line feed is passed over below.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (!lines.at(i).isEmpty())
            units.append(QJsonDocument::fromJson(lines.at(i)).object());
    }
    return units;
}

// The map of unit key -> translation for the units whose text `translate` names.
QJsonObject translationMap(const QString &path, const QHash<QString, QString> &translate)
{
    QJsonObject map;
    // Goes by units, not by texts: a text that occurs in two units adds two keys, and one that
    // occurs nowhere adds none. Callers compare the map's size with the count they expect to
    // notice a text that was not extracted.
    for (const QJsonValue &unit : extractedUnits(path)) {
        const auto found = translate.constFind(unit[QStringLiteral("text")].toString());
        if (found != translate.cend())
            map.insert(unit[QStringLiteral("key")].toString(), *found);
    }
    return map;
}

// Qt Test runs the private slots in the order they are declared, initTestCase before the rest, and
// a slot named with _data supplies the rows for its namesake. Moving a slot can therefore take
// away the files or members a later one reads.
class OoxmlRewritePackagesTest : public QObject
{
    Q_OBJECT

private:
    // `office apply --translations` of `map`; the result line.
    QJsonObject apply(const QString &input, const QString &output, const QJsonObject &map, const QString &mode)
    {
        // The map lies beside the output under a name derived from it, so each output keeps its
        // own map in the work folder.
        const QString mapPath = output + QStringLiteral(".json");
        if (!TestSupport::writeFile(mapPath, QJsonDocument(map).toJson()))
            return {};
        // Only the last JSON line is handed back, not the exit code. When the map cannot be
        // written the empty object returned above has no "success", so a caller's check of that
        // field fails as it would for a failed run.
        const TestSupport::ProcessResult run = TestSupport::run(
            doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--translations"), mapPath,
                        QStringLiteral("--mode"), mode, QStringLiteral("--to"), QStringLiteral("zh-CN"), input, output});
        return TestSupport::lastJsonLine(run.out);
    }

    // LibreOffice's conversion of `path` into `format` in a folder of its
    // own, every formula recalculated on load (the cached values are the
    // input's); the converted file, empty when none came.
    QString libreOffice(const QString &path, const QString &format)
    {
        // A LibreOffice profile apart from the one named "profile" that other tests start soffice
        // with, so the forced recalculation set here does not reach them.
        const QString profile = m_work->filePath(QStringLiteral("recalculating"));
        const QString settings = profile + QStringLiteral("/user/registrymodifications.xcu");
        // Written before soffice first starts with this profile, and only once: soffice keeps its
        // own user settings in the same file, so later calls leave it alone.
        if (!QFileInfo::exists(settings)) {
            QDir().mkpath(QFileInfo(settings).path());
            TestSupport::writeFile(
                settings,
                R"(<?xml version="1.0" encoding="UTF-8"?><oor:items xmlns:oor="http://openoffice.org/2001/registry" )"
                R"(xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
                R"(<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse">)"
                R"(<value>0</value></prop></item><item oor:path="/org.openoffice.Office.Calc/Formula/Load">)"
                R"(<prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item></oor:items>)");
        }
        // The folder name holds the input's full name and the format, such as
        // headers-translated.xlsx.pdf.d. Converting xlsx to xlsx gives a file named like its
        // source, which would collide with it in the same folder.
        const QString outDir = path + QLatin1Char('.') + format + QStringLiteral(".d");
        TestSupport::run(QStandardPaths::findExecutable(QStringLiteral("soffice")),
                         {QStringLiteral("-env:UserInstallation=file://") + profile, QStringLiteral("--headless"),
                          QStringLiteral("--convert-to"), format, QStringLiteral("--outdir"), outDir, path},
                         {}, 600000);
        // soffice keeps the base name and changes the suffix. Whether this file exists decides
        // success here, not the exit code of the run.
        const QString converted = outDir + QLatin1Char('/') + QFileInfo(path).completeBaseName() + QLatin1Char('.') + format;
        return QFileInfo::exists(converted) ? converted : QString();
    }

    // The first sheet as LibreOffice computes it: rows of cells.
    QList<QStringList> recalculated(const QString &path)
    {
        // An empty list stands for a failed conversion, so callers check the number of rows before
        // they index into it.
        const QString csv = libreOffice(path, QStringLiteral("csv"));
        QList<QStringList> rows;
        if (csv.isEmpty())
            return rows;
        // Cells of two lines come quoted, their line feed inside.
        const QString text = QString::fromUtf8(TestSupport::readFile(csv));
        // A small CSV reader: `row` gathers the finished cells of the current line, `cell` the
        // characters of the current cell, and `quoted` tells whether commas and line feeds are
        // content or separators.
        QStringList row;
        QString cell;
        bool quoted = false;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (quoted) {
                // Inside quotes a doubled quote stands for one. The increment consumes the second,
                // so it is not taken for the closing quote: `"say ""go"""` reads as `say "go"`.
                if (c == QLatin1Char('"') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"'))
                    cell += text.at(++i);
                else if (c == QLatin1Char('"'))
                    quoted = false;
                else
                    cell += c;
            } else if (c == QLatin1Char('"')) {
                // The opening quote is not part of the cell. From here to its closing partner, a
                // line feed belongs to the text, as in a bilingual cell of two lines.
                quoted = true;
            } else if (c == QLatin1Char(',')) {
                // Two commas in a row give an empty cell, which keeps the columns in place: index
                // 4 of a row is column E however many cells before it are empty.
                row.append(cell);
                cell.clear();
            } else if (c == QLatin1Char('\n')) {
                // Ends the last cell of the line, which has no comma after it, and then the row
                // itself.
                row.append(cell);
                rows.append(row);
                row.clear();
                cell.clear();
            } else if (c != QLatin1Char('\r')) {
                // Reached for ordinary characters outside quotes. The carriage return of a CRLF
                // line end is dropped, so it does not cling to the last cell.
                cell += c;
            }
        }
        // Takes in a last line without a line feed. When the text ends in one, both are empty here
        // and no extra blank row appears.
        if (!row.isEmpty() || !cell.isEmpty())
            rows.append(row << cell);
        return rows;
    }

    // Holds the generated inputs, the outputs and the LibreOffice profiles. initTestCase creates
    // it, so nothing may ask it for a path earlier, and tests find each other's files by fixed
    // names below it.
    std::unique_ptr<QTemporaryDir> m_work;
    // Absolute paths of the office files directly in the data folder and in the generated "in"
    // folder.
    QStringList m_inputs;
    // Filled by everyFixtureInEveryLayout, as is the map below, and read by
    // libreOfficeShowsEveryTranslation.
    QStringList m_outputs; // those an office suite opens
    // For each output path, the translations that have to be found in the text of its PDF.
    QMap<QString, QStringList> m_translationsByOutput;

private Q_SLOTS:
    // Runs before the tests; when a check fails here, Qt Test runs none of them, so they may count
    // on the folder and the inputs being there.
    void initTestCase()
    {
        m_work = TestSupport::makeTempDir();
        const QString generated = m_work->filePath(QStringLiteral("in"));
        // The generated packages come from a Python script that is given the data folder and the
        // target folder. Later tests open its files by name, such as in/styled.docx or
        // in/cases/shown.docx.
        const TestSupport::ProcessResult made = TestSupport::run(
            TestSupport::python(), {OfficeTestFiles::fixtureScript(QStringLiteral("make_rewrite_packages.py")),
                                    OfficeTestFiles::dataDir(), generated});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        for (const QString &dir : {OfficeTestFiles::dataDir(), generated}) {
            // The listing does not go into subfolders: in/cases and in/ranges stay out of
            // m_inputs, and the tests written for those files open them by path.
            for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files, QDir::Name)) {
                const QString suffix = file.suffix().toLower();
                // Compared in lower case, so REPORT.DOCX would count too. Anything else in the two
                // folders, such as a data file of another kind, is passed over.
                if (suffix == QLatin1String("docx") || suffix == QLatin1String("xlsx") || suffix == QLatin1String("pptx"))
                    m_inputs.append(file.absoluteFilePath());
            }
        }
        // The tests that loop over m_inputs would pass with nothing to do if the list were empty;
        // the lower bound rules that out.
        QVERIFY(m_inputs.size() >= 12);
    }

    // Every fixture in the three layouts, checked by python-docx, openpyxl
    // and zipfile (one Python run for all of them).
    void everyFixtureInEveryLayout()
    {
        // One entry for each pair of input and layout, so 12 inputs give 36, all handed to the
        // check script in a single file.
        QJsonArray manifest;
        const QString outDir = m_work->filePath(QStringLiteral("out"));
        QDir().mkpath(outDir);
        for (const QString &input : std::as_const(m_inputs)) {
            const QJsonArray units = extractedUnits(input);
            // Without units the sums below would hold as 0 + 0 == 0 and prove nothing.
            QVERIFY2(!units.isEmpty(), qPrintable(input));
            // Three views of the same units: `translations` by key for every unit, `renames` from
            // old to new sheet name, and `texts` with what the PDF has to show.
            QJsonObject translations;
            QJsonObject renames;
            QStringList texts;
            for (const QJsonValue &unit : units) {
                const QString text = unit[QStringLiteral("text")].toString();
                QString translation = fakePattern;
                translation.replace(QStringLiteral("%s"), text);
                translations.insert(unit[QStringLiteral("key")].toString(), translation);
                // A sheet name is counted by the tool as a renamed sheet and not as a written
                // unit, so it is kept apart from the texts. Names are unique in a workbook, hence
                // the map has one entry for each such unit.
                if (unit[QStringLiteral("location")].toString() == QLatin1String("sheetName"))
                    renames.insert(text, translation);
                // A header prints its text, its codes as what they stand for.
                else if (unit[QStringLiteral("location")].toString() == QLatin1String("headerFooter"))
                    texts.append(QString(translation).remove(QRegularExpression(QStringLiteral("\\{\\{[0-9]+\\}\\}"))));
                // Charts may be cut at a page edge; the other body texts are printed whole.
                else if (unit[QStringLiteral("kind")].toString() == QLatin1String("body")
                         && !unit[QStringLiteral("part")].toString().contains(QLatin1String("/charts/")))
                    texts.append(translation);
            }
            for (const QString &mode : {QStringLiteral("replace"), QStringLiteral("before"), QStringLiteral("after")}) {
                // Gives names such as before-styled.docx, which revisionIdsUsedOnce and
                // listItemsNumberedOnce open by that pattern. File names have to differ between
                // the two input folders, because doctool refuses an output that already exists.
                const QString output = outDir + QLatin1Char('/') + mode + QLatin1Char('-') + QFileInfo(input).fileName();
                // The fake translation stands in for a translator: the tool fills the pattern with
                // each text, and the same expansion above gives the expected strings.
                const TestSupport::ProcessResult run = TestSupport::run(
                    doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--fake"), fakePattern,
                                QStringLiteral("--mode"), mode, QStringLiteral("--to"), QStringLiteral("zh-CN"),
                                QStringLiteral("--font-scale"), QStringLiteral("120"), input, output});
                const QJsonObject result = TestSupport::lastJsonLine(run.out);
                // The exit code and the result line are separate signals and both have to report
                // success; the tool's whole output goes into the message.
                QVERIFY2(run.exitCode == 0 && result[QStringLiteral("success")].toBool(),
                         qPrintable(output + QStringLiteral(": ") + QString::fromUtf8(run.out + run.err)));
                QCOMPARE(result[QStringLiteral("outputPath")].toString(), output);
                // Every sheet-name unit has to end in a rename: two such units in the input mean a
                // count of 2.
                QCOMPARE(result[QStringLiteral("translatedSheetNames")].toInt(), renames.size());
                // No unit may drop out unnoticed: with 10 units of which 2 are sheet names, the
                // tool has to report 8 written.
                QVERIFY(result[QStringLiteral("writtenUnits")].toInt() + renames.size() == units.size());
                // The script gets the expectations along with the paths. The fonts are the ones
                // the result line reports, so the check follows the tool's choice and no font name
                // is fixed here.
                manifest.append(QJsonObject{{QStringLiteral("in"), input},
                                            {QStringLiteral("out"), output},
                                            {QStringLiteral("mode"), mode},
                                            {QStringLiteral("units"), units},
                                            {QStringLiteral("translations"), translations},
                                            {QStringLiteral("renames"), renames},
                                            {QStringLiteral("latinFont"), result[QStringLiteral("latinFont")]},
                                            {QStringLiteral("eastAsianFont"), result[QStringLiteral("eastAsianFont")]},
                                            {QStringLiteral("language"), QStringLiteral("zh-CN")}});
                // The edge cases are hand-written parts, not documents an office suite opens.
                const QString name = QFileInfo(input).fileName();
                // These outputs are still in the manifest and so are checked by the script; only
                // the LibreOffice run leaves them out.
                if (!name.startsWith(QLatin1String("edge.")) && name != QLatin1String("noshared.xlsx")) {
                    m_outputs.append(output);
                    // The same list serves all three layouts, because the translation is shown in
                    // each, alone or next to its source.
                    m_translationsByOutput.insert(output, texts);
                }
            }
        }
        const QString manifestPath = m_work->filePath(QStringLiteral("manifest.json"));
        QVERIFY(TestSupport::writeFile(manifestPath, QJsonDocument(manifest).toJson()));
        const TestSupport::ProcessResult check = TestSupport::run(
            TestSupport::python(), {OfficeTestFiles::fixtureScript(QStringLiteral("check_rewrite.py")), manifestPath});
        // Printed before the comparison because a failing QCOMPARE leaves the method at once, and
        // the script's findings would be lost.
        if (check.exitCode != 0)
            qWarning("%s", QByteArray(check.out + check.err).constData());
        QCOMPARE(check.exitCode, 0);
    }

    // The styled fixture's tracked formatting change is copied into the added
    // paragraph: every w:id of the bilingual outputs is used once.
    void revisionIdsUsedOnce()
    {
        // Only the two bilingual layouts add a paragraph, and with it a second copy of the change
        // mark.
        for (const QString &mode : {QStringLiteral("before"), QStringLiteral("after")}) {
            // Left behind by everyFixtureInEveryLayout; nothing here creates it.
            const QString output = m_work->filePath(QStringLiteral("out/%1-styled.docx").arg(mode));
            const QString document = QString::fromUtf8(OoxmlPackage(output).fileData(QStringLiteral("word/document.xml")));
            // Group 1 is the element's name and group 2 its id. `[^>]*` keeps the match inside one
            // tag. Elements that share an id by design, such as the start and end of a bookmark,
            // would count as a repeat here.
            static const QRegularExpression id(QStringLiteral("<w:([A-Za-z]+) [^>]*w:id=\"([0-9]+)\""));
            QStringList ids;
            QStringList marks;
            for (QRegularExpressionMatchIterator it = id.globalMatch(document); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                ids.append(match.captured(2));
                marks.append(match.captured(1));
            }
            // One mark from the source and one from its copy. Without this count the uniqueness
            // check would also pass when the mark was never copied.
            QVERIFY2(marks.count(QStringLiteral("rPrChange")) == 2, qPrintable(output));
            // The set drops repeats, so ids 1, 2, 2 would give 2 against 3.
            QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), ids.size());
        }
    }

    // Translations share one buffer: set in any order, set again, an empty
    // translation is still one (written as empty, not reported missing).
    void translationsKeepEachTextApart()
    {
        // Five places, positions 0 to 4.
        OoxmlTranslations translations(5);
        // Set before positions 0 and 1, so the order in the buffer differs from the order of the
        // positions, and each text still has to be found by its own.
        translations.set(3, u"第三");
        translations.set(0, u"");
        translations.set(1, u"旧");
        // Replaces the entry with a longer text, which does not fit where "旧" was; neither the old
        // text nor a neighbour's may show through.
        translations.set(1, u"新的 text");
        // Past the end of five: ignored, neither growing the list nor touching another entry, as
        // the last find below confirms.
        translations.set(7, u"out of range");
        QCOMPARE(translations.find(0), std::optional<QString>(QString(QLatin1String(""))));
        // Needed beside the comparison above, since QString treats a null and an empty string as
        // equal and would not tell them apart.
        QVERIFY(!translations.find(0)->isNull());
        QCOMPARE(translations.find(1), std::optional<QString>(QStringLiteral("新的 text")));
        // Never set, so there is no value at all, which is different from the empty text at
        // position 0.
        QCOMPARE(translations.find(2), std::nullopt);
        QCOMPARE(translations.find(3), std::optional<QString>(QStringLiteral("第三")));
        QCOMPARE(translations.find(4), std::nullopt);
        // A position below the range is answered like one above it, with no value.
        QCOMPARE(translations.find(-1), std::nullopt);
        QCOMPARE(translations.find(7), std::nullopt);
    }

    // The write from units taken out of the model (the unit list freed)
    // gives the bytes of the write from the whole model, untouched units
    // (a fallback disposition) included.
    void takenUnitsWriteTheSameBytes()
    {
        const QString outDir = m_work->filePath(QStringLiteral("taken"));
        QDir().mkpath(outDir);
        const QList<DocumentTranslationMode> modes{DocumentTranslationMode::Replace, DocumentTranslationMode::Before,
                                                   DocumentTranslationMode::After};
        for (const QString &input : std::as_const(m_inputs)) {
            // Each input is written twice in each mode, once by either route, and the two files
            // are compared.
            for (const DocumentTranslationMode mode : modes) {
                // The mode's number in front keeps the three outputs of one input apart.
                const QString name = QString::number(int(mode)) + QLatin1Char('-') + QFileInfo(input).fileName();
                DocumentTaskConfig config;
                config.inputPath = input;
                config.mode = mode;
                config.targetLanguage = QStringLiteral("zh-CN");
                const DocumentModel model = OoxmlDocument::extract(config);
                QVERIFY2(model.ok, qPrintable(input));
                QHash<QString, TranslationResult> results;
                QHash<QString, DocumentUnitDisposition> dispositions;
                for (qsizetype position = 0; position < model.units.size(); ++position) {
                    const DocumentTextUnit &unit = model.units.at(position);
                    TranslationResult result;
                    result.translatedText = QString(fakePattern).replace(QStringLiteral("%s"), unit.text);
                    // Positions 1, 4, 7 and so on fail and get the fallback disposition; 0, 2, 3,
                    // 5 succeed. Any input with at least two units therefore mixes written and
                    // untouched ones.
                    result.success = position % 3 != 1;
                    if (!result.success)
                        dispositions.insert(unit.key(), DocumentUnitDisposition::fallback);
                    // Failed results go in as well, with their text filled. If the write from the
                    // whole model used that text, its bytes would differ from the other write,
                    // which never receives it.
                    results.insert(unit.key(), result);
                }
                config.outputPath = outDir + QStringLiteral("/whole-") + name;
                const OoxmlWriteResult whole = OoxmlDocument::write(config, model, results, {}, dispositions);
                QVERIFY2(whole.success, qPrintable(input + QStringLiteral(": ") + whole.errorMessage));

                // Extracted a second time because take() empties the unit list, while `model` has
                // to stay complete for the comparisons below.
                DocumentModel taken = OoxmlDocument::extract(config);
                // The dispositions are handed over here; from now on units are addressed by
                // position instead of by key.
                const OoxmlWriteUnits units = OoxmlWriteUnits::take(taken, dispositions);
                // The units have moved out of the model, yet the write below still needs the model
                // itself, so its part paths must have survived.
                QVERIFY(taken.units.isEmpty());
                QCOMPARE(taken.partPaths, model.partPaths);
                QCOMPARE(units.size(), model.units.size());
                OoxmlTranslations translations(units.size());
                for (qsizetype position = 0; position < units.size(); ++position) {
                    const DocumentTextUnit &unit = model.units.at(position);
                    // Position and key have to go on naming the same unit, as the translations are
                    // set by position alone.
                    QCOMPARE(units.key(position), unit.key());
                    QCOMPARE(units.text(position), unit.text);
                    // A failed unit is left unset, so find() has no value for its position and the
                    // fallback has to keep the source text.
                    if (results.value(unit.key()).success)
                        translations.set(position, results.value(unit.key()).translatedText);
                }
                config.outputPath = outDir + QStringLiteral("/taken-") + name;
                const OoxmlWriteResult fromTaken = OoxmlDocument::write(config, taken, units, translations, {});
                QVERIFY2(fromTaken.success, qPrintable(input + QStringLiteral(": ") + fromTaken.errorMessage));
                QCOMPARE(fromTaken.writtenUnits, whole.writtenUnits);
                QCOMPARE(fromTaken.translatedSheetNames, whole.translatedSheetNames);
                // Compares the complete files, container included, so the writer may not store
                // anything that varies between two runs, such as the time of writing. The first
                // path comes from `whole`, because config.outputPath has moved on.
                QVERIFY2(TestSupport::readFile(config.outputPath) == TestSupport::readFile(whole.outputPath),
                         qPrintable(name));
            }
        }
    }

    // The numbering of the styled fixture turns Western for an English reader.
    void numberingLocalized()
    {
        const QString input = m_work->filePath(QStringLiteral("in/styled.docx"));
        const QString output = m_work->filePath(QStringLiteral("numbered.docx"));
        // The pattern "%s" returns each text unchanged, which leaves the numbering as the thing
        // that changes for en-US.
        TestSupport::ProcessResult run = TestSupport::run(
            doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--fake"), QStringLiteral("%s"),
                        QStringLiteral("--to"), QStringLiteral("en-US"), input, output});
        QCOMPARE(TestSupport::lastJsonLine(run.out)[QStringLiteral("localizedNumberingLevels")].toInt(), 2);
        // The same command with numbering switched off. It needs --overwrite because the first run
        // has already created the output.
        run = TestSupport::run(doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--fake"),
                                           QStringLiteral("%s"), QStringLiteral("--to"), QStringLiteral("en-US"),
                                           QStringLiteral("--no-numbering"), QStringLiteral("--overwrite"), input, output});
        QCOMPARE(TestSupport::lastJsonLine(run.out)[QStringLiteral("localizedNumberingLevels")].toInt(), 0);
    }

    // All outputs in one soffice call; pdftotext finds each body translation.
    void libreOfficeShowsEveryTranslation()
    {
        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
        // Skipped, not failed, on a machine without the tools; the package checks of the other
        // tests run there all the same.
        if (soffice.isEmpty() || pdftotext.isEmpty())
            QSKIP("LibreOffice or poppler-utils is not installed");
        // The list is empty when everyFixtureInEveryLayout did not run or stopped early, and then
        // there is nothing to convert.
        QVERIFY(!m_outputs.isEmpty());
        const QString pdfDir = m_work->filePath(QStringLiteral("pdf"));
        // Uses the plain profile, shared with the list and sheet range tests, because no
        // recalculated value is looked at here.
        QStringList args{QStringLiteral("-env:UserInstallation=file://") + m_work->filePath(QStringLiteral("profile")),
                         QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("pdf"),
                         QStringLiteral("--outdir"), pdfDir};
        args += m_outputs;
        const TestSupport::ProcessResult converted = TestSupport::run(soffice, args, {}, 600000);
        for (const QString &output : std::as_const(m_outputs)) {
            // All PDFs land in one folder under the base name of their output: before-styled.docx
            // becomes before-styled.pdf.
            const QString pdf = pdfDir + QLatin1Char('/') + QFileInfo(output).completeBaseName() + QStringLiteral(".pdf");
            QVERIFY2(QFileInfo::exists(pdf), qPrintable(output + QStringLiteral(": ") + QString::fromUtf8(converted.err)));
            // Content order: tab stops make the layout order interleave lines.
            const TestSupport::ProcessResult text
                = TestSupport::run(pdftotext, {QStringLiteral("-raw"), pdf, QStringLiteral("-")});
            QString seen = QString::fromUtf8(text.out);
            // The page breaks lines where the layout needs it, so white space is removed from both
            // sides: "译文 Open the valve" is looked for as "译文Openthevalve".
            seen.remove(QRegularExpression(QStringLiteral("\\s")));
            // Also covers an output whose list of expected texts is empty, where the loop below
            // would check nothing.
            QVERIFY2(seen.contains(QStringLiteral("译文")), qPrintable(output));
            // A cell of two lines wraps (check_rewrite.py) and its row is as
            // tall as the lines need, so both show.
            for (QString translation : m_translationsByOutput.value(output)) {
                // The loop variable is a copy, so stripping it leaves the member's list unchanged.
                translation.remove(QRegularExpression(QStringLiteral("\\s")));
                QVERIFY2(seen.contains(translation), qPrintable(output + QStringLiteral(" lacks ") + translation));
            }
        }
    }

    // Text that is shown but lived outside the units: a cover title and an
    // abstract whose content controls are bound to the document properties
    // and the cover page properties (Word and LibreOffice show the bound
    // value), and the paragraph that anchors a text box. The bound values
    // follow what the controls show; a bound date keeps its value.
    void shownTextIsTranslated_data()
    {
        // Each row is one layout. The bound properties are expected to behave differently in the
        // two: translated in replace, left as they were in after.
        QTest::addColumn<QString>("mode");
        QTest::newRow("replace") << QStringLiteral("replace");
        QTest::newRow("after") << QStringLiteral("after");
    }

    void shownTextIsTranslated()
    {
        QFETCH(QString, mode);
        const QString input = m_work->filePath(QStringLiteral("in/cases/shown.docx"));
        // The mode is part of the name, so the two rows do not write to the same file, which the
        // second would be refused.
        const QString output = m_work->filePath(QStringLiteral("shown-%1.docx").arg(mode));
        // Six texts, matched exactly against the extracted ones. "March 2024" is what the date
        // control shows; the date bound to it is a separate value, checked further down.
        const QHash<QString, QString> translations{
            {QStringLiteral("Annual Pump Report"), QStringLiteral("年度泵报告")},
            {QStringLiteral("Checks of every pump in the plant"), QStringLiteral("全厂每台泵的检查")},
            {QStringLiteral("March 2024"), QStringLiteral("二〇二四年三月")},
            {QStringLiteral("Objective"), QStringLiteral("目标")},
            {QStringLiteral("Keep the pump running"), QStringLiteral("保持泵运行")},
            {QStringLiteral("Closing remarks"), QStringLiteral("结束语")}};
        QStringList anchors;
        for (const QJsonValue &unit : extractedUnits(input)) {
            if (unit[QStringLiteral("location")].toString() == QLatin1String("anchorParagraph"))
                anchors.append(unit[QStringLiteral("text")].toString());
        }
        // Exactly one unit may be marked as the paragraph that anchors the box. The box text
        // itself must be extracted under another location.
        QCOMPARE(anchors, QStringList{QStringLiteral("Objective")});
        const QJsonObject map = translationMap(input, translations);
        QCOMPARE(map.size(), 7); // the box text twice: its drawing and its VML form
        const QJsonObject result = apply(input, output, map, mode);
        QVERIFY2(result[QStringLiteral("success")].toBool(), qPrintable(QJsonDocument(result).toJson()));

        const OoxmlPackage package(output);
        QString error;
        // Reads the text of the first element of that name in a part. "(none)" keeps a missing
        // element apart from an empty one in the failure message.
        const auto textOf = [&](const QString &part, QStringView element) {
            const OoxmlXmlTree tree = OoxmlXmlTree::parse(package.fileData(part), &error);
            const QList<qint32> found = OoxmlText::elementsNamed(tree, tree.root(), element);
            return found.isEmpty() ? QStringLiteral("(none)") : tree.textContent(found.first());
        };
        const bool replace = mode == QLatin1String("replace");
        // A property holds one value, so after mode keeps the source there although the document
        // body shows both texts.
        QCOMPARE(textOf(QStringLiteral("docProps/core.xml"), u"title"),
                 replace ? QStringLiteral("年度泵报告") : QStringLiteral("Annual Pump Report"));
        QCOMPARE(textOf(QStringLiteral("customXml/item2.xml"), u"Abstract"),
                 replace ? QStringLiteral("全厂每台泵的检查") : QStringLiteral("Checks of every pump in the plant"));
        // The same in both modes: the stored date is data, while "March 2024" is only its display.
        QCOMPARE(textOf(QStringLiteral("customXml/item2.xml"), u"PublishDate"), QStringLiteral("2024-03-01T00:00:00"));
        // The text box is written once and whole in both of its forms.
        const QString body = QString::fromUtf8(package.fileData(QStringLiteral("word/document.xml")));
        // In after mode a paragraph is added beside the one that anchors the box. Copying the
        // anchor along with it would show the box twice, which these counts catch.
        QCOMPARE(body.count(QStringLiteral("<wps:txbx>")), 1);
        QCOMPARE(body.count(QStringLiteral("<v:textbox>")), 1);
        // Once in the drawing and once in the VML form, so each holds the complete translation.
        QCOMPARE(body.count(QStringLiteral("保持泵运行")), 2);

        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
        // Placed after the package checks, so those run without LibreOffice as well.
        if (soffice.isEmpty() || pdftotext.isEmpty())
            QSKIP("LibreOffice or poppler-utils is not installed");
        const QString pdf = libreOffice(output, QStringLiteral("pdf"));
        QVERIFY2(!pdf.isEmpty(), qPrintable(output));
        QString seen = QString::fromUtf8(TestSupport::run(pdftotext, {QStringLiteral("-raw"), pdf, QStringLiteral("-")}).out);
        seen.remove(QRegularExpression(QStringLiteral("\\s")));
        for (const QString &shown : {QStringLiteral("年度泵报告"), QStringLiteral("全厂每台泵的检查"), QStringLiteral("目标"),
                                     QStringLiteral("保持泵运行"), QStringLiteral("结束语")})
            QVERIFY2(seen.contains(shown), qPrintable(shown + QStringLiteral(" not in ") + seen));
        // The comparison with `replace` turns the expectation round: in replace mode the source
        // must be gone, in after mode it must still be seen. The strings have no spaces because
        // `seen` has none.
        for (const QString &source : {QStringLiteral("AnnualPumpReport"), QStringLiteral("Checksofeverypumpintheplant"),
                                      QStringLiteral("Objective"), QStringLiteral("Keepthepumprunning")})
            QVERIFY2(seen.contains(source) != replace, qPrintable(source + QStringLiteral(" / ") + seen));
    }

    // Sheet headers and footers are translated with their codes kept byte
    // for byte, and LibreOffice prints them.
    void sheetHeadersTranslated()
    {
        const QString input = m_work->filePath(QStringLiteral("in/cases/headers.xlsx"));
        const QString output = m_work->filePath(QStringLiteral("headers-translated.xlsx"));
        // Codes are numbered placeholders in the unit text. Going by the result expected below,
        // {{1}} to {{3}} are &L, &"Arial,Bold" and &12, {{4}} is &C, {{5}} and {{6}} are &P and
        // &N, {{7}} is &R and {{8}} is &KFF0000.
        const QString header = QStringLiteral("{{1}}{{2}}{{3}} Company Confidential{{4}}Page {{5}} of {{6}}{{7}}{{8}}R&D review");
        const QString footer = QStringLiteral("{{1}}Printed {{2}} {{3}}{{4}}{{5}}");
        const QJsonObject map = translationMap(
            input, {{header, QStringLiteral("{{1}}{{2}}{{3}} 公司机密{{4}}第 {{5}} 页，共 {{6}} 页{{7}}{{8}}研发&评审")},
                    {footer, QStringLiteral("{{1}}打印于 {{2}} {{3}}{{4}}{{5}}")},
                    {QStringLiteral("Pump"), QStringLiteral("泵")}});
        // All three texts were found. A placeholder numbered differently by the extraction would
        // leave its text out of the map and show up here.
        QCOMPARE(map.size(), 3);
        // Uses after mode on purpose: cells get both texts, but a header is still replaced and not
        // doubled, as the expected strings show.
        const QJsonObject result = apply(input, output, map, QStringLiteral("after"));
        QVERIFY2(result[QStringLiteral("success")].toBool(), qPrintable(QJsonDocument(result).toJson()));
        QString error;
        const OoxmlXmlTree tree
            = OoxmlXmlTree::parse(OoxmlPackage(output).fileData(QStringLiteral("xl/worksheets/sheet1.xml")), &error);
        const auto textOf = [&](QStringView element) {
            return tree.textContent(OoxmlText::elementsNamed(tree, tree.root(), element).value(0));
        };
        // Each placeholder is back as its code, and the single "&" of the translation is doubled,
        // since one alone would start a code: 研发&评审 is stored as 研发&&评审.
        QCOMPARE(textOf(u"oddHeader"),
                 QStringLiteral("&L&\"Arial,Bold\"&12 公司机密&C第 &P 页，共 &N 页&R&KFF0000研发&&评审"));
        QCOMPARE(textOf(u"oddFooter"), QStringLiteral("&C打印于 &D &T&R&F"));

        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
        if (soffice.isEmpty() || pdftotext.isEmpty())
            QSKIP("LibreOffice or poppler-utils is not installed");
        const QString pdf = libreOffice(output, QStringLiteral("pdf"));
        QVERIFY2(!pdf.isEmpty(), qPrintable(output));
        QString seen = QString::fromUtf8(TestSupport::run(pdftotext, {QStringLiteral("-raw"), pdf, QStringLiteral("-")}).out);
        seen.remove(QRegularExpression(QStringLiteral("\\s")));
        // The codes have to work and not merely be present: &P and &N print as 1, && as one "&",
        // and &F as the file name, which is where "headers-translated" comes from.
        for (const QString &shown : {QStringLiteral("公司机密"), QStringLiteral("第1页，共1页"), QStringLiteral("研发&评审"),
                                     QStringLiteral("打印于"), QStringLiteral("headers-translated")})
            QVERIFY2(seen.contains(shown), qPrintable(shown + QStringLiteral(" not in ") + seen));
        // The source header must not be printed beside its translation, even in after mode.
        QVERIFY2(!seen.contains(QStringLiteral("Confidential")), qPrintable(seen));
    }

    // Word's list styles number the source item only: the paragraph added
    // beside it has no number of its own.
    void listItemsNumberedOnce()
    {
        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        if (soffice.isEmpty())
            QSKIP("LibreOffice is not installed");
        const QString textDir = m_work->filePath(QStringLiteral("lists"));
        // Both files are outputs of everyFixtureInEveryLayout, made with the "译文 %s" pattern that
        // the lines below rely on.
        const QStringList outputs{m_work->filePath(QStringLiteral("out/before-lists.docx")),
                                  m_work->filePath(QStringLiteral("out/after-lists.docx"))};
        // Conversion to plain text writes the automatic list numbers out as characters, which
        // makes them comparable.
        const TestSupport::ProcessResult converted = TestSupport::run(
            soffice, QStringList{QStringLiteral("-env:UserInstallation=file://") + m_work->filePath(QStringLiteral("profile")),
                                 QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("txt"),
                                 QStringLiteral("--outdir"), textDir} + outputs,
            {}, 600000);
        for (const QString &output : outputs) {
            QFile file(textDir + QLatin1Char('/') + QFileInfo(output).completeBaseName() + QStringLiteral(".txt"));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(output + QStringLiteral(": ") + QString::fromUtf8(converted.err)));
            QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            // Turns the gap between number and text, whatever white space it is, into one space
            // and trims the ends, so whole lines can be compared.
            for (QString &line : lines)
                line = line.simplified();
            // Whole lines are compared. If the added paragraphs were numbered too, the items would
            // count 1, 3, 5 or 2, 4, 6 and "2. Prime the pump" would be missing, and "译文 Open the
            // valve" would not stand without a number.
            for (const auto &[number, step] : {std::pair{1, "Open the valve"}, {2, "Prime the pump"}, {3, "Start the motor"}}) {
                QVERIFY2(lines.contains(QStringLiteral("%1. %2").arg(number).arg(QLatin1String(step))),
                         qPrintable(output + QStringLiteral(":\n") + lines.join(QLatin1Char('\n'))));
                QVERIFY2(lines.contains(QStringLiteral("译文 %1").arg(QLatin1String(step))),
                         qPrintable(output + QStringLiteral(":\n") + lines.join(QLatin1Char('\n'))));
            }
        }
    }

    // A sum over a range of sheets keeps its value when the sheets get new
    // names, whichever end was renamed; string literals stay as written.
    void sheetRangesKeepTheirValues_data()
    {
        QTest::addColumn<QString>("fixture");
        // A flat list of pairs: even positions hold the old names, odd ones the new. The last pair
        // has to be the last sheet of the range, because the checks take their expected names from
        // it.
        QTest::addColumn<QStringList>("renames"); // old, new, ...
        QTest::addColumn<QString>("sum");         // the formula of Totals!A1
        QTest::addColumn<QString>("value");       // as LibreOffice computes it; empty: not asked
        QTest::newRow("months, bare names") << "months.xlsx"
                                            << QStringList{"January", "一月", "February", "二月", "March", "三月"}
                                            << "SUM(一月:三月!B1)" << "60";
        // Only the two ends are renamed and February keeps its name. The spaces make quotes
        // necessary, and one pair of them encloses the whole range.
        QTest::newRow("months, names with spaces") << "months.xlsx"
                                                   << QStringList{"January", "Jan total", "March", "Mar total"}
                                                   << "SUM('Jan total:Mar total'!B1)" << "";
        // 甲 becomes 丁 while 乙 becomes 甲, so 甲:乙 has to turn into 丁:甲. Replacing one name after the
        // other could change 乙 to 甲 and then to 丁, giving 丁:丁.
        QTest::newRow("a new name that was another sheet's") << "swap.xlsx" << QStringList{"甲", "丁", "乙", "甲"}
                                                             << "SUM(丁:甲!B1)" << "3";
        QTest::newRow("zh to en, plain English names") << "swap.xlsx" << QStringList{"甲", "First", "乙", "Second_2"}
                                                       << "SUM(First:Second_2!B1)" << "3";
        QTest::newRow("months, names of letters, digits and _")
            << "months.xlsx" << QStringList{"January", "Month_1", "February", "Month_2", "March", "Month_3"}
            << "SUM(Month_1:Month_3!B1)" << "60";
        // Q1 is also the address of a cell, so the range has to be quoted although the names hold
        // only letters and digits.
        QTest::newRow("months, names read as cells") << "months.xlsx"
                                                     << QStringList{"January", "Q1", "February", "Q2", "March", "Q3"}
                                                     << "SUM('Q1:Q3'!B1)" << "";
    }

    void sheetRangesKeepTheirValues()
    {
        QFETCH(QString, fixture);
        QFETCH(QStringList, renames);
        QFETCH(QString, sum);
        QFETCH(QString, value);
        const QString input = m_work->filePath(QStringLiteral("in/ranges/") + fixture);
        // The row's tag goes into the name because several rows share a fixture, and spaces become
        // underscores: ranges-months,_bare_names-months.xlsx.
        const QString output = m_work->filePath(QStringLiteral("ranges-%1-%2").arg(QTest::currentDataTag()).arg(fixture))
                                   .replace(QLatin1Char(' '), QLatin1Char('_'));
        QJsonObject map;
        for (const QJsonValue &unit : extractedUnits(input)) {
            // Only an even position is an old name. In the swap rows 甲 is both an old and a new
            // name; indexOf finds it first at 0, the old one.
            const qsizetype at = renames.indexOf(unit[QStringLiteral("text")].toString());
            if (unit[QStringLiteral("location")].toString() == QLatin1String("sheetName") && at >= 0 && at % 2 == 0)
                map.insert(unit[QStringLiteral("key")].toString(), renames.at(at + 1));
        }
        // Every old name was found as a sheet: six list entries have to give three map entries.
        QCOMPARE(map.size(), renames.size() / 2);
        const QString mapPath = output + QStringLiteral(".json");
        QVERIFY(TestSupport::writeFile(mapPath, QJsonDocument(map).toJson()));
        const TestSupport::ProcessResult run = TestSupport::run(
            doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--translations"), mapPath,
                        QStringLiteral("--to"), QStringLiteral("zh-CN"), input, output});
        QVERIFY2(run.exitCode == 0, run.out.constData());
        // The string literal of B1 names the last sheet: told, not rewritten.
        const QJsonArray warnings = TestSupport::lastJsonLine(run.out)[QStringLiteral("warnings")].toArray();
        // The second to last entry is the old name of the last sheet, such as March. The warning
        // has to quote it, since that is the name still standing in the string.
        QVERIFY2(!warnings.isEmpty() && warnings.last().toString().contains(QStringLiteral("\"%1\"").arg(renames.at(renames.size() - 2))),
                 run.out.constData());

        const OoxmlPackage package(output);
        const QString sheet = QString::fromUtf8(package.fileData(QStringLiteral("xl/worksheets/sheet1.xml")));
        const QString workbook = QString::fromUtf8(package.fileData(QStringLiteral("xl/workbook.xml")));
        // The new name of the range's last sheet, which the link and the validation formula refer
        // to.
        const QString last = renames.at(renames.size() - 1);
        // Cuts four characters from either end, "SUM(" and "!B1)": SUM(丁:甲!B1) has 11 characters,
        // and 11 - 8 = 3 leaves 丁:甲. Quotes belong to the range and stay with it.
        const QString range = sum.mid(4, sum.size() - 8); // the range of SUM(range!B1)
        QVERIFY2(sheet.contains(QStringLiteral("<f>%1</f>").arg(sum)), qPrintable(sheet));
        QVERIFY2(sheet.count(QStringLiteral("<f>%1</f>").arg(sum)) == 2, qPrintable(sheet)); // bare and quoted source forms
        // A defined name over the same range has to follow as well, with its absolute cell $B$1.
        QVERIFY2(workbook.contains(QStringLiteral(">%1!$B$1</definedName>").arg(range)), qPrintable(workbook));
        QString quotedLast = last;
        // An apostrophe within a quoted sheet name is written twice, so Year's would become
        // 'Year''s'.
        quotedLast.replace(QLatin1Char('\''), QStringLiteral("''"));
        // A reference to a single sheet is expected in quotes in every row, even for a bare name
        // like 三月, while the range in the sum has quotes only where it needs them.
        QVERIFY2(sheet.contains(QStringLiteral("location=\"'%1'!B1\"").arg(quotedLast)), qPrintable(sheet));
        QVERIFY2(sheet.contains(QStringLiteral("<formula1>'%1'!$B$1</formula1>").arg(quotedLast)), qPrintable(sheet));
        // The literal names the old sheets and stays so.
        const auto literal = [](const QString &path) {
            QString error;
            const OoxmlXmlTree tree
                = OoxmlXmlTree::parse(OoxmlPackage(path).fileData(QStringLiteral("xl/worksheets/sheet1.xml")), &error);
            // Finds cell B1 by its reference and returns its formula. If the cell had no formula,
            // value(0, cell) falls back to the cell's own text.
            for (const qint32 cell : OoxmlText::elementsNamed(tree, tree.root(), u"c")) {
                if (tree.attribute(cell, u"r") == u"B1")
                    return tree.textContent(OoxmlText::elementsNamed(tree, cell, u"f").value(0, cell));
            }
            return QString();
        };
        // Makes sure the literal was really found in the input; otherwise two empty strings would
        // pass the comparison below.
        QVERIFY(literal(input).startsWith(QLatin1Char('"')));
        QCOMPARE(literal(output), literal(input));

        if (value.isEmpty())
            return; // LibreOffice 7.4 reads the quoted range 'First:Last' as #NAME?; Excel writes and reads it
        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        if (soffice.isEmpty())
            QSKIP("LibreOffice is not installed");
        const QString csvDir = output + QStringLiteral(".csv.d");
        const TestSupport::ProcessResult converted = TestSupport::run(
            soffice, {QStringLiteral("-env:UserInstallation=file://") + m_work->filePath(QStringLiteral("profile")),
                      QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("csv"),
                      QStringLiteral("--outdir"), csvDir, output},
            {}, 600000);
        QFile csv(csvDir + QLatin1Char('/') + QFileInfo(output).completeBaseName() + QStringLiteral(".csv"));
        QVERIFY2(csv.open(QIODevice::ReadOnly), converted.err.constData());
        // The sheet is expected to be a single line of cells, so splitting at commas is enough and
        // the two-line reader in recalculated() is not needed.
        const QStringList cells = QString::fromUtf8(csv.readAll()).trimmed().split(QLatin1Char(','));
        // Columns A and C both have to give the sum, with the string literal in column B between
        // them.
        QCOMPARE(cells.value(0), value);
        QCOMPARE(cells.value(2), value);
    }

    // A drop-down fed from a renamed sheet keeps its list (x14:formula1 keeps
    // its xm:f), as do the extLst conditional format and sparkline; LibreOffice
    // reads the list and recalculates the formulas to the input's values. The
    // INDIRECT string cannot follow and is told in the result.
    void dropDownsFollowRenamedSheets()
    {
        const QString input = m_work->filePath(QStringLiteral("in/cases/dropdowns.xlsx"));
        const QString output = m_work->filePath(QStringLiteral("dropdowns-renamed.xlsx"));
        // Only the sheet name is translated, so other changes in the output follow from the
        // rename.
        const QJsonObject result = apply(input, output, translationMap(input, {{QStringLiteral("lists"), QStringLiteral("译lists")}}),
                                         QStringLiteral("replace"));
        QVERIFY2(result[QStringLiteral("success")].toBool(), qPrintable(QJsonDocument(result).toJson()));
        QCOMPARE(result[QStringLiteral("translatedSheetNames")].toInt(), 1);
        const QJsonArray warnings = result[QStringLiteral("warnings")].toArray();
        // Exactly one warning: the INDIRECT string. A second would mean that a reference which can
        // follow was reported too.
        QVERIFY2(warnings.size() == 1 && warnings.at(0).toString().contains(QStringLiteral("\"lists\" (now \"译lists\")")),
                 qPrintable(QJsonDocument(warnings).toJson()));

        const QString before = QString::fromUtf8(OoxmlPackage(input).fileData(QStringLiteral("xl/worksheets/sheet1.xml")));
        const QString sheet = QString::fromUtf8(OoxmlPackage(output).fileData(QStringLiteral("xl/worksheets/sheet1.xml")));
        // Looked for in the raw XML, hence &gt; for the ">" of the condition. The xm:sqref
        // elements are checked too, because they name the cells the rule applies to and must stay
        // beside their formula.
        for (const QString &kept : {QStringLiteral("<x14:formula1><xm:f>'译lists'!$A$2:$A$4</xm:f></x14:formula1>"),
                                    QStringLiteral("<xm:f>'译lists'!$B$2&gt;0</xm:f>"),
                                    QStringLiteral("<xm:f>'译lists'!B2:D2</xm:f><xm:sqref>C1</xm:sqref>"),
                                    QStringLiteral("<xm:sqref>A1:A5</xm:sqref>")})
            QVERIFY2(sheet.contains(kept), qPrintable(kept + QStringLiteral(" in ") + sheet));
        static const QRegularExpression element(QStringLiteral("<(x14|xm):[A-Za-z]+"));
        // The same number of x14 and xm start tags before and after means that no extension
        // element was lost or doubled by the edit.
        QCOMPARE(sheet.count(element), before.count(element));

        if (QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty())
            QSKIP("LibreOffice is not installed");
        const QList<QStringList> inputValues = recalculated(input);
        const QList<QStringList> values = recalculated(output);
        QVERIFY(values.size() >= 3 && inputValues.size() >= 3);
        // Ties the input's own result to a known number. Comparing only input with output would
        // also pass if both gave the same error.
        QCOMPARE(inputValues.at(0).value(1), QStringLiteral("3"));
        QCOMPARE(values.at(0).value(1), inputValues.at(0).value(1)); // COUNTA(lists!A2:A4)
        QCOMPARE(values.at(1).value(1), inputValues.at(1).value(1)); // SUM(lists!B2:D2)
        // Read from the input only: in the output the string still names the old sheet, so its
        // value is not expected to match.
        QCOMPARE(inputValues.at(2).value(1), QStringLiteral("3"));    // INDIRECT("lists!B3"): the warned one
        // What LibreOffice writes back shows what it understood; a list it could not read would
        // not come out as a formula again.
        const QString resaved = libreOffice(output, QStringLiteral("xlsx"));
        QVERIFY(!resaved.isEmpty());
        const QString read = QString::fromUtf8(OoxmlPackage(resaved).fileData(QStringLiteral("xl/worksheets/sheet1.xml")));
        // Accepts the plain and the x14 form, with or without quotes round the name, because the
        // saving program is free to choose between them.
        static const QRegularExpression list(QStringLiteral("<(?:x14:)?formula1>(?:<xm:f>)?'?译lists'?!\\$A\\$2:\\$A\\$4<"));
        QVERIFY2(read.contains(list), qPrintable(read));
    }

    // A text whose translation is the same keeps one copy in a bilingual
    // cell, so counts and lookups over it keep their values; the cells of two
    // lines get rows tall enough for them, a row of its own height stays.
    void sameTextKeepsOneCopy()
    {
        const QString input = m_work->filePath(QStringLiteral("in/cases/same.xlsx"));
        const QString output = m_work->filePath(QStringLiteral("same-before.xlsx"));
        // Two of the five are the same as their source: "a" exactly, and PN-100 apart from the
        // spaces around it, which must not count as a difference.
        const QJsonObject result = apply(
            input, output,
            translationMap(input, {{QStringLiteral("a"), QStringLiteral("a")},
                                   {QStringLiteral("PN-100"), QStringLiteral(" PN-100 ")},
                                   {QStringLiteral("pump"), QStringLiteral("泵")},
                                   {QStringLiteral("valve"), QStringLiteral("阀门")},
                                   {QStringLiteral("Tag"), QStringLiteral("标签")}}),
            QStringLiteral("before"));
        QVERIFY2(result[QStringLiteral("success")].toBool(), qPrintable(QJsonDocument(result).toJson()));
        QString error;
        const OoxmlXmlTree tree = OoxmlXmlTree::parse(
            OoxmlPackage(output).fileData(QStringLiteral("xl/worksheets/sheet1.xml")), &error);
        QHash<QString, QString> texts;
        QHash<QString, qint32> rows;
        // Takes the text straight from the cell, so the output has to keep these strings in the
        // sheet and not as indexes into a shared table.
        for (const qint32 cell : OoxmlText::elementsNamed(tree, tree.root(), u"c"))
            texts.insert(tree.attribute(cell, u"r").toString(), tree.textContent(cell));
        for (const qint32 row : OoxmlText::elementsNamed(tree, tree.root(), u"row"))
            rows.insert(tree.attribute(row, u"r").toString(), row);
        QCOMPARE(texts.value(QStringLiteral("A3")), QStringLiteral("a"));
        QCOMPARE(texts.value(QStringLiteral("A6")), QStringLiteral("PN-100"));
        // In before mode the translation comes first, then a line feed, then the source.
        QCOMPARE(texts.value(QStringLiteral("A4")), QStringLiteral("泵\npump"));
        // Two lines of 11 points: Excel's 15 points a line.
        const auto height = [&](const char *row) { return tree.attribute(rows.value(QLatin1String(row)), u"ht").toString(); };
        // A written height has to be marked as custom, or a program opening the sheet may treat it
        // as an automatic one.
        const auto custom = [&](const char *row) {
            return tree.attribute(rows.value(QLatin1String(row)), u"customHeight").toString();
        };
        QCOMPARE(height("4"), QStringLiteral("30"));
        QCOMPARE(custom("4"), QStringLiteral("1"));
        QCOMPARE(height("1"), QStringLiteral("30")); // the header, 标签 over Tag
        QVERIFY(height("3").isEmpty());              // one copy, one line
        // The row had this height in the input. 40 is neither raised nor cut to the 30 that two
        // lines would get.
        QCOMPARE(height("7"), QStringLiteral("40")); // its own height
        QCOMPARE(custom("7"), QStringLiteral("1"));

        if (QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty())
            QSKIP("LibreOffice is not installed");
        const QList<QStringList> inputValues = recalculated(input);
        const QList<QStringList> values = recalculated(output);
        QVERIFY(values.size() >= 2 && inputValues.size() >= 2);
        // A cell holding "a" twice would no longer equal "a" and would fall out of the count, so
        // the value 2 depends on the single copy.
        QCOMPARE(inputValues.at(0).value(2), QStringLiteral("2"));
        QCOMPARE(values.at(0).value(2), inputValues.at(0).value(2)); // COUNTIFS(A3:A8,"a",...)
        QCOMPARE(values.at(1).value(2), inputValues.at(1).value(2)); // COUNTIF(A3:A8,"PN-100")
        QCOMPARE(values.at(0).value(3), inputValues.at(0).value(3)); // MATCH("PN-100",A3:A8,0)
    }

    // Translated header cells rename their table columns (a line feed stored
    // as _x000a_), and structured references follow, so LibreOffice computes
    // the input's values; a header left as it was keeps its name.
    void tableColumnsFollowTheirHeaders_data()
    {
        QTest::addColumn<QString>("mode");
        // The expected names are written as stored, with _x000a_ for the line feed. The brackets
        // in the price header are there to test their escaping in references.
        QTest::addColumn<QString>("quantity"); // the stored column names
        QTest::addColumn<QString>("price");
        QTest::newRow("replace") << "replace" << "数量" << "单价 [元]";
        QTest::newRow("before") << "before" << "数量_x000a_Qty" << "单价 [元]_x000a_Price";
        // Saved again by LibreOffice, the headers are shared strings.
        QTest::newRow("after, shared strings") << "after" << "Qty_x000a_数量" << "Price_x000a_单价 [元]";
    }

    void tableColumnsFollowTheirHeaders()
    {
        QFETCH(QString, mode);
        QFETCH(QString, quantity);
        QFETCH(QString, price);
        QString input = m_work->filePath(QStringLiteral("in/cases/table.xlsx"));
        // The row's tag selects the path: a tag containing "shared" has the input saved again by
        // LibreOffice first. Renaming that row would silently turn this step off.
        const bool shared = QByteArray(QTest::currentDataTag()).contains("shared");
        if (shared) {
            if (QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty())
                QSKIP("LibreOffice is not installed");
            // The new file has the same name but lies in a folder of its own, so the generated
            // table.xlsx stays as it was for the other rows.
            input = libreOffice(input, QStringLiteral("xlsx"));
            QVERIFY(!input.isEmpty());
            // Confirms the reason for saving again: the headers have to be shared strings for this
            // row to test anything new.
            QVERIFY(OoxmlPackage(input).filePaths().contains(QStringLiteral("xl/sharedStrings.xml")));
        }
        const QString output = m_work->filePath(QStringLiteral("table-%1%2.xlsx").arg(mode, shared ? QStringLiteral("-shared") : QString()));
        const QJsonObject result = apply(input, output,
                                         translationMap(input, {{QStringLiteral("Qty"), QStringLiteral("数量")},
                                                                {QStringLiteral("Price"), QStringLiteral("单价 [元]")}}),
                                         mode);
        QVERIFY2(result[QStringLiteral("success")].toBool(), qPrintable(QJsonDocument(result).toJson()));
        QString error;
        const OoxmlXmlTree table
            = OoxmlXmlTree::parse(OoxmlPackage(output).fileData(QStringLiteral("xl/tables/table1.xml")), &error);
        QStringList names;
        for (const qint32 column : OoxmlText::elementsNamed(table, table.root(), u"tableColumn"))
            names.append(table.attribute(column, u"name").toString());
        // Item is left out of the map, so its column keeps its name and place in front of the two
        // renamed ones.
        QCOMPARE(names, (QStringList{QStringLiteral("Item"), quantity, price}));
        const QString sheet = QString::fromUtf8(OoxmlPackage(output).fileData(QStringLiteral("xl/worksheets/sheet1.xml")));
        // A formula holds the real line feed where the table part has the escape: 数量_x000a_Qty is
        // referred to as 数量, a line feed, then Qty.
        const QString shownQuantity = QString(quantity).replace(QStringLiteral("_x000a_"), QStringLiteral("\n"));
        QVERIFY2(sheet.contains(QStringLiteral(">SUM(Stock[%1])</f>").arg(shownQuantity)), qPrintable(sheet));
        // Brackets delimit a column in a structured reference, so those in the name are escaped
        // with an apostrophe: 单价 [元] becomes 单价 '[元'].
        QVERIFY2(sheet.contains(QStringLiteral("'[元']")), qPrintable(sheet));

        if (QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty())
            QSKIP("LibreOffice is not installed");
        const QList<QStringList> inputValues = recalculated(input);
        const QList<QStringList> values = recalculated(output);
        QVERIFY(inputValues.size() >= 3 && values.size() >= 3);
        // Index 4 is column E. The fixed 8 shows that the input really was computed before the
        // rows are compared with each other.
        QCOMPARE(inputValues.at(0).value(4), QStringLiteral("8"));
        for (int row = 0; row < 3; ++row)
            QCOMPARE(values.at(row).value(4), inputValues.at(row).value(4));
    }

    // Paragraphs likewise: a translation equal to its source is not said twice.
    void sameParagraphKeepsOneCopy()
    {
        const QString input = OfficeTestFiles::dataDir() + QStringLiteral("/report.docx");
        const QJsonArray units = extractedUnits(input);
        QVERIFY(units.size() >= 2);
        const QString same = units.at(0)[QStringLiteral("text")].toString();
        const QString other = units.at(1)[QStringLiteral("text")].toString();
        // The counts below only mean something when the two texts differ.
        QVERIFY(same != other);
        for (const QString &mode : {QStringLiteral("before"), QStringLiteral("after")}) {
            const QString output = m_work->filePath(QStringLiteral("same-%1.docx").arg(mode));
            // The first unit is translated to itself and the second to something else, so both
            // cases are seen in one document.
            const QJsonObject result = apply(input, output,
                                             QJsonObject{{units.at(0)[QStringLiteral("key")].toString(), same},
                                                         {units.at(1)[QStringLiteral("key")].toString(), QStringLiteral("译文")}},
                                             mode);
            QVERIFY2(result[QStringLiteral("success")].toBool(), qPrintable(QJsonDocument(result).toJson()));
            QStringList texts;
            for (const QJsonValue &unit : extractedUnits(output))
                texts.append(unit[QStringLiteral("text")].toString());
            // One copy of the unchanged text, against one source and one translation for the
            // other. Each of these texts may occur only once in the report itself for the counts
            // to hold.
            QCOMPARE(texts.count(same), 1);
            QCOMPARE(texts.count(other), 1);
            QCOMPARE(texts.count(QStringLiteral("译文")), 1);
        }
    }

    // Goes through the ways a write can fail, in a fixed order: `output` must not exist during the
    // first two, the successful fallback write then creates it, and the overwrite check needs it
    // to be there.
    void failuresWriteNothing()
    {
        const QString input = OfficeTestFiles::dataDir() + QStringLiteral("/report.docx");
        const QString output = m_work->filePath(QStringLiteral("failed.docx"));

        // An unknown key is a usage error.
        const QString map = m_work->filePath(QStringLiteral("map.json"));
        // The first key is valid and the second names a part the package does not have. One bad
        // key is enough to refuse the whole map.
        const QByteArray unknownKey = R"({"word/document.xml#0#0": "Aperçu", "word/nothing.xml#0#0": "x"})";
        QVERIFY(TestSupport::writeFile(map, unknownKey));
        TestSupport::ProcessResult run = TestSupport::run(
            doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--translations"), map, input, output});
        // Code 2 marks wrong usage; an apply that fails during its work ends with 1, as the
        // overwrite case below does.
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!QFileInfo::exists(output));

        DocumentTaskConfig config;
        config.inputPath = input;
        config.outputPath = output;
        const DocumentModel model = OoxmlDocument::extract(config);
        QVERIFY(model.ok);
        // The last unit is the one that fails, so the writer has come past all the others before
        // it can report it, and still nothing may be left on disk.
        const QString key = model.units.last().key();
        QHash<QString, TranslationResult> translations;
        for (const DocumentTextUnit &unit : model.units) {
            TranslationResult result;
            result.translatedText = QStringLiteral("Übersetzt");
            result.success = unit.key() != key;
            translations.insert(unit.key(), result);
        }
        // A failed translation without a disposition stops the write...
        OoxmlWriteResult written = OoxmlDocument::write(config, model, translations, {}, {});
        QVERIFY(!written.success);
        QCOMPARE(written.errorMessage, QStringLiteral("Missing successful translation for %1").arg(key));
        // The path is filled in even on failure, so it says where the output was meant to go and
        // not that a file exists.
        QCOMPARE(written.outputPath, output);
        QVERIFY(!QFileInfo::exists(output));
        // ...and with the fallback disposition the unit keeps its text.
        written = OoxmlDocument::write(config, model, translations, {}, {{key, DocumentUnitDisposition::fallback}});
        QVERIFY2(written.success, qPrintable(written.errorMessage));
        // The unit that fell back is not counted as written.
        QCOMPARE(written.writtenUnits, model.units.size() - 1);
        // Reads the new file back to compare the last unit, then returns to the original input for
        // the writes that follow.
        config.inputPath = output;
        QCOMPARE(OoxmlDocument::extract(config).units.last().text, model.units.last().text);
        config.inputPath = input;

        // An existing output stays as it was.
        const QByteArray before = TestSupport::readFile(output);
        // The pattern would add "!" to every text, so equal bytes afterwards prove that the file
        // was not written again.
        run = TestSupport::run(doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--fake"),
                                           QStringLiteral("%s!"), input, output});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(TestSupport::lastJsonLine(run.out)[QStringLiteral("errorMessage")].toString(),
                 QStringLiteral("The document output already exists; overwrite is disabled."));
        QCOMPARE(TestSupport::readFile(output), before);

        // A part that does not load names itself.
        DocumentModel broken = model;
        // Changes a copy, so `model` still describes the real package.
        broken.units.first().partPath = QStringLiteral("word/nothing.xml");
        const QString other = m_work->filePath(QStringLiteral("other.docx"));
        config.outputPath = other;
        // The last unit's translation is still a failed one without a disposition, as in the first
        // write, yet the message expected is that of the part: loading problems are reported
        // first.
        written = OoxmlDocument::write(config, broken, translations, {}, {});
        QVERIFY(written.errorMessage.startsWith(QStringLiteral("word/nothing.xml: XML parse error at ")));
        QVERIFY(!QFileInfo::exists(other));
    }

    // The write reuses the part extraction parsed only while the package is
    // the same file: one replaced in between is read again.
    void packageReplacedAfterExtraction()
    {
        const QString input = m_work->filePath(QStringLiteral("changing.docx"));
        const QString translated = m_work->filePath(QStringLiteral("translated-once.docx"));
        const QString output = m_work->filePath(QStringLiteral("changed.docx"));
        // Works on a copy, because the file is removed and replaced below and the data folder must
        // stay as it is.
        QVERIFY(QFile::copy(OfficeTestFiles::dataDir() + QStringLiteral("/report.docx"), input));
        DocumentTaskConfig config;
        config.inputPath = input;
        config.outputPath = translated;
        const DocumentModel model = OoxmlDocument::extract(config);
        QVERIFY(model.ok);
        const QByteArray reportText = model.units.first().text.toUtf8();
        QHash<QString, TranslationResult> translations;
        for (const DocumentTextUnit &unit : model.units)
            translations.insert(unit.key(), {QString(), QString(), QStringLiteral("Übersetzt"), 1.0, true, {}, {}});
        // Makes the replacement: the same document with every unit translated, so the keys of
        // `model` also fit it.
        OoxmlWriteResult written = OoxmlDocument::write(config, model, translations, {}, {});
        QVERIFY2(written.success, qPrintable(written.errorMessage));

        // Extracted, then replaced by its translation before the write.
        QVERIFY(OoxmlDocument::extract(config).ok);
        // QFile::copy does not replace an existing file, so the old one has to go first.
        QVERIFY(QFile::remove(input));
        QVERIFY(QFile::copy(translated, input));
        // Confirms that the package on disk no longer has the original text; from here on that
        // text could only come from what was parsed earlier.
        QVERIFY(!OoxmlPackage(input).fileData(QStringLiteral("word/document.xml")).contains(reportText));
        config.outputPath = output;
        // After mode writes the source paragraph next to the translation. A reused old part would
        // bring the report's text into the output, whereas replace mode would hide it.
        config.mode = DocumentTranslationMode::After;
        written = OoxmlDocument::write(config, model, translations, {}, {});
        QVERIFY2(written.success, qPrintable(written.errorMessage));
        const QByteArray document = OoxmlPackage(output).fileData(QStringLiteral("word/document.xml"));
        QVERIFY(document.contains("Übersetzt"));
        // The source now has to be the replaced file's text, so nothing of the first report may
        // appear.
        QVERIFY(!document.contains(reportText));
    }

    // Units a map leaves out keep their source text; the others are written.
    void translationsMap()
    {
        const QString input = OfficeTestFiles::dataDir() + QStringLiteral("/report.docx");
        const QString output = m_work->filePath(QStringLiteral("mapped.docx"));
        const QString map = m_work->filePath(QStringLiteral("one.json"));
        // The key consists of the part's path and two numbers, and names the first unit of the
        // document.
        const QByteArray oneKey = R"({"word/document.xml#0#0": "Aperçu du projet"})";
        QVERIFY(TestSupport::writeFile(map, oneKey));
        const TestSupport::ProcessResult run = TestSupport::run(
            doctool(), {QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--translations"), map,
                        QStringLiteral("--to"), QStringLiteral("fr"), input, output});
        // Leaving units out of a map is allowed and succeeds, unlike a key that matches no unit,
        // which failuresWriteNothing expects to be refused.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(TestSupport::lastJsonLine(run.out)[QStringLiteral("writtenUnits")].toInt(), 1);
        const QJsonArray before = extractedUnits(input);
        const QJsonArray after = extractedUnits(output);
        // No paragraph was added or lost, so the units can be compared by position.
        QCOMPARE(after.size(), before.size());
        QCOMPARE(after.at(0)[QStringLiteral("text")].toString(), QStringLiteral("Aperçu du projet"));
        // Begins at 1 because unit 0 is the one that was translated.
        for (qsizetype i = 1; i < before.size(); ++i)
            QCOMPARE(after.at(i)[QStringLiteral("text")], before.at(i)[QStringLiteral("text")]);
    }
};

} // namespace

// The way in for code outside, since the class lies in an unnamed namespace. The caller owns the
// object and with it the work folder. Having Q_OBJECT in a source file is also why the generated
// .moc is included at the end.
std::unique_ptr<QObject> makeOoxmlRewritePackagesTest()
{
    return std::make_unique<OoxmlRewritePackagesTest>();
}

#include "tst_rewrite_packages.moc"
