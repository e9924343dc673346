#include "BillingControlTests.h"

#include "billing/control/TranslationBillingController_p.h"
#include "billing/meter/BillingUsageMeter.h"
#include "cad/dxf/ParseResult.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <limits>

using namespace BillingControlTests;
using namespace TelvoApp::BillingPreflightSteps;
using TelvoApp::BillingUsageMeasurement;

namespace {

// The largest qint64, so one more unit, character or point cannot be represented and has to be
// reported as an overflow.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// Builds a successful measurement without a file. Both unit fields get the same number, so a test
// sees one expected sum whichever of them is added up. The format stays docx even when another
// scene is passed.
BillingUsageMeasurement measured(qint64 units, qint64 characters, BillingScene scene = BillingScene::Document)
{
    BillingUsageMeasurement m;
    m.ok = true;
    m.scene = scene;
    m.billableUnits = units;
    m.normalizedRequestUnits = units;
    m.billableCharacters = characters;
    m.inputFormat = QStringLiteral("docx");
    return m;
}

// Builds a service reply whose fields agree with each other: scriptedEstimate(480, 200) leaves 280
// and is affordable, since 480 >= 200. A balance equal to the points still counts as affordable.
// Units are set equal to points, so a test that must tell the two apart has to overwrite units.
BillingEstimate scriptedEstimate(qint64 balance, qint64 points, const QString &reason = {})
{
    BillingEstimate e;
    e.units = points;
    e.estimatedPower = points;
    e.currentBalance = balance;
    e.balanceAfter = balance - points;
    e.balanceKnown = true;
    e.canAfford = balance >= points;
    e.reason = reason;
    return e;
}

// Two inputs asking for one id, and one input asked for twice.
const QStringList kIdPairs{"/runs/b.dxf", "op-shared", "/runs/a.dxf", "op-shared",  "/runs/c.dxf", "op-c",
                           "/runs/./c.dxf", "op-c2", "/runs/d.dxf", " op-d ", "", "op-none"};

} // namespace

// Child mode: the ids of kIdPairs-like arguments as one JSON object.
int printOperationIdMap(const QStringList &pairs)
{
    // Going through a QHash is deliberate: its iteration order may differ from one process to the
    // next, and operationIdMap must give the same result regardless.
    QHash<QString, QString> requested;
    // Steps through path and id together. The bound i + 1 < size drops a trailing path without an
    // id; the twelve strings of kIdPairs give six pairs.
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2)
        requested.insert(pairs.at(i), pairs.at(i + 1));
    QJsonObject out;
    const QHash<QString, QString> map = operationIdMap(requested);
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.insert(it.key(), it.value());
    // The parent parses the whole of stdout as one JSON object, so anything else printed there in
    // child mode would break the comparison. The temporary byte array lives until the end of the
    // statement, which keeps the pointer valid for fputs.
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// Qt Test runs the private slots in turn and calls a slot once per row of its "_data" partner.
// Each test builds its own Rig, so scripted replies and request counts do not carry over; only the
// folder is shared, and tests must not change its files.
class PreflightTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. If a check fails here, Qt Test skips all of them, so a missing
    // sample is not mistaken for a billing error.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(makeOfficeCases(m_dir.path()));
        QVERIFY(writeStoredPagesDocx(path("pages5000.docx"), 5000));
        QVERIFY(writePdf(path("three.pdf"), 3));
    }

    // Relative and absolute forms of one file are one input; a missing file
    // or nothing to bill is refused inside the call, before any measuring.
    void inputsAreCheckedBeforeMeasuring()
    {
        Rig rig;
        QVERIFY(rig.start());
        const QString cwd = QDir::currentPath();
        // The relative name resolves against the current directory, so the process has to stand in
        // the sample folder while prepare runs.
        QDir::setCurrent(m_dir.path());
        std::optional<PreflightResult> r = rig.prepareAndWait({"stored2.docx", path("stored2.docx")},
                                                              BillingScene::Document);
        // Restored before the first check, because a failing QVERIFY returns at once and would
        // leave later tests in the sample folder.
        QDir::setCurrent(cwd);
        QVERIFY(r && r->ok);
        // The two spellings collapse into one descriptor, keyed by the absolute path.
        QCOMPARE(r->value.descriptors.keys(), QStringList{path("stored2.docx")});
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 1);

        // One bad path refuses the whole list, even next to a good one. A blank name and a folder
        // count as invalid inputs, while an empty list has a code of its own.
        const QList<std::pair<QStringList, QString>> refused{
            {{path("stored2.docx"), path("missing.docx")}, "BILLING_INPUT_INVALID"},
            {{path("stored2.docx"), "  "}, "BILLING_INPUT_INVALID"},
            {{m_dir.path()}, "BILLING_INPUT_INVALID"},
            {{}, "BILLING_INPUT_EMPTY"},
        };
        for (const auto &[paths, code] : refused) {
            std::optional<PreflightResult> answer;
            rig.controller->prepare(paths, BillingScene::Document, [&](PreflightResult a) { answer = a; }, {});
            // Checked without running the event loop, which proves that the callback came from
            // inside prepare.
            QVERIFY(answer.has_value());
            QCOMPARE(answer->error.code, code);
            QVERIFY(!rig.controller->isPreparing());
        }
        // Still the one request of the successful run above: none of the refusals reached the
        // service.
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 1);
    }

    // Two DOCX and an XLSX: the document unit is estimated first, the excel
    // unit only after the first answer arrived.
    void scenesAreEstimatedOneAfterAnother()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.enqueueEstimate(scriptedEstimate(4752, 4), true);
        QSignalSpy progress(rig.controller.get(), &TranslationBillingController::measurementProgress);
        std::optional<PreflightResult> answer;
        // The spreadsheet sits between the two documents on purpose: billing units are grouped by
        // scene, but the ids checked below follow the input order.
        const QStringList inputs{path("stored2.docx"), path("sheets.xlsx"), path("body2400.docx")};
        rig.controller->prepare(inputs, BillingScene::Document, [&](PreflightResult a) { answer = a; }, {});
        QVERIFY(rig.controller->isPreparing());
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        // Gives a second request time to arrive if the units were sent in parallel. Without the
        // pause, the count of 1 could simply be too early to show it.
        QTest::qWait(300);
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 1);
        rig.standin.releaseHeld();
        QVERIFY(QTest::qWaitFor([&] { return answer.has_value(); }, TestSupport::kEventWaitMs));
        QVERIFY2(answer->ok, qPrintable(answer->error.message));
        QVERIFY(!rig.controller->isPreparing());
        const QList<QJsonObject> bodies = rig.requestsTo(kEstimatePath);
        QCOMPARE(bodies.size(), 2);
        QCOMPARE(bodies.at(0).value("scene").toString(), QStringLiteral("document"));
        // The document unit carries the sum of its files: stored2.docx counts 2 pages, which
        // leaves 2 for body2400.docx.
        QCOMPARE(bodies.at(0).value("pageCount").toInteger(), 4);
        QCOMPARE(bodies.at(1).value("scene").toString(), QStringLiteral("excel"));

        const TranslationBillingPreflight &p = answer->value;
        // QUuid::fromString takes upper case and braces as well, so the bare lower-case form needs
        // the two checks that follow.
        QVERIFY(QUuid::fromString(p.requestId).isNull() == false);
        QCOMPARE(p.requestId, p.requestId.toLower());
        QVERIFY(!p.requestId.startsWith('{'));
        // Ids count from 1 in input order, across scenes: the spreadsheet is second in the list
        // and ends in "-2", although it is estimated last.
        for (qsizetype i = 0; i < inputs.size(); ++i)
            QCOMPARE(p.descriptors.value(inputs.at(i)).operationId, QStringLiteral("%1-%2").arg(p.requestId).arg(i + 1));
        const UsageDescriptor docx = p.descriptors.value(path("stored2.docx"));
        QCOMPARE(docx.scene, BillingScene::Document);
        QCOMPARE(docx.units, 2);
        QCOMPARE(docx.metadata.value("inputFormat").toString(), QStringLiteral("docx"));
        QCOMPARE(docx.metadata.value("meterVersion").toString(), TelvoApp::BillingUsageMeter::algorithmVersion());
        QCOMPARE(docx.metadata.value("billingPolicyVersion").toString(), QStringLiteral("fake-policy-v1"));
        QCOMPARE(docx.metadata.value("charactersPerPage").toLongLong(), 1200);
        QVERIFY(!docx.metadata.contains("pdfBillingMode"));
        // The file decides its own scene here: prepare was called with Document, yet the
        // spreadsheet is billed as Excel.
        QCOMPARE(p.descriptors.value(path("sheets.xlsx")).scene, BillingScene::Excel);
        // Sums of both units: the scripted 4 and the offline backend's units.
        const qint64 excelUnits = p.descriptors.value(path("sheets.xlsx")).units;
        QCOMPARE(p.estimate.estimatedPower, 4 + excelUnits);
        QCOMPARE(p.estimate.balanceAfter, 4752 - 4 - excelUnits);
        QVERIFY(p.estimate.canAfford);
        QVERIFY(!progress.isEmpty());
        // The last progress report carries 3 twice, matching the three inputs rather than the two
        // billing units.
        QCOMPARE(progress.last(), (QVariantList{3, 3}));
    }

    // One input: its unit is "<requestId>-estimate" and the service's
    // estimate comes back unchanged; a PDF carries its page facts.
    void oneInputKeepsTheServiceEstimate()
    {
        Rig rig;
        QVERIFY(rig.start());
        BillingEstimate scripted = scriptedEstimate(9000, 7, QStringLiteral("说明"));
        // Set apart from the 7 points, so that a mix-up of units and points would show in the
        // comparison of the whole estimate.
        scripted.units = 3;
        rig.enqueueEstimate(scripted);
        std::optional<PreflightResult> r = rig.prepareAndWait({path("three.pdf")}, BillingScene::Pdf);
        QVERIFY(r && r->ok);
        QCOMPARE(r->value.estimate, scripted);
        const UsageDescriptor pdf = r->value.descriptors.value(path("three.pdf"));
        QCOMPARE(pdf.scene, BillingScene::Pdf);
        QCOMPARE(pdf.units, 3);
        QCOMPARE(pdf.metadata.value("pdfBillingMode").toString(), QStringLiteral("physical-page-count"));
        QCOMPARE(pdf.metadata.value("pdfPages").toInt(), 3);
        // toInt and toLongLong convert between number types without complaint, so the stored types
        // are checked on their own: the page count is an int, the character count a 64-bit value.
        QCOMPARE(pdf.metadata.value("pdfPages").typeId(), QMetaType::Int);
        QCOMPARE(pdf.metadata.value("billableCharacters").typeId(), QMetaType::LongLong);
    }

    // The reason column feeds the first of the two estimates. It is left empty where the default
    // message is expected.
    void unaffordableRuns_data()
    {
        QTest::addColumn<bool>("allowUnaffordable");
        QTest::addColumn<QString>("firstReason");
        QTest::newRow("refused, no reason") << false << QString();
        QTest::newRow("refused, first reason") << false << QStringLiteral("额度受限");
        QTest::newRow("allowed") << true << QString();
    }

    // Balances 500 and 480, points 300 and 200: 480 - 500 = -20.
    void unaffordableRuns()
    {
        QFETCH(bool, allowUnaffordable);
        QFETCH(QString, firstReason);
        Rig rig;
        QVERIFY(rig.start());
        // Each estimate is affordable alone, 300 of 500 and 200 of 480. Only the sum of 500
        // exceeds the 480 that remain, so the refusal has to come from the combined figures and
        // not from the canAfford of either reply.
        rig.enqueueEstimate(scriptedEstimate(500, 300, firstReason));
        rig.enqueueEstimate(scriptedEstimate(480, 200));
        // One document and one spreadsheet make two billing units, so both scripted replies are
        // used up, in the order they were queued.
        std::optional<PreflightResult> r = rig.prepareAndWait({path("stored2.docx"), path("sheets.xlsx")},
                                                              BillingScene::Document, {}, allowUnaffordable);
        QVERIFY(r);
        if (!allowUnaffordable) {
            QVERIFY(!r->ok);
            QCOMPARE(r->error.code, QStringLiteral("BILLING_ESTIMATE_REJECTED"));
            // A reason given by the service replaces the default text; with none, the default
            // message is used.
            QCOMPARE(r->error.message, firstReason.isEmpty() ? QStringLiteral("余额不足") : firstReason);
            QVERIFY(!r->error.retryable);
            return;
        }
        QVERIFY(r->ok);
        // The summary takes the 480 of the second and lower reply, not the 500 seen first.
        QCOMPARE(r->value.estimate.currentBalance, 480);
        QCOMPARE(r->value.estimate.estimatedPower, 500);
        QCOMPARE(r->value.estimate.balanceAfter, -20);
        QVERIFY(!r->value.estimate.canAfford);
        // Allowing the run does not hide the shortage: canAfford stays false and the default
        // reason is filled in for the caller to show.
        QCOMPARE(r->value.estimate.reason, QStringLiteral("余额不足"));
    }

    // 5,000 stored pages against the demo balance of 4,752.
    void aDocumentBeyondTheBalanceIsRefused()
    {
        Rig rig;
        QVERIFY(rig.start());
        std::optional<PreflightResult> r = rig.prepareAndWait({path("pages5000.docx")}, BillingScene::Document);
        QVERIFY(r && !r->ok);
        QCOMPARE(r->error.code, QStringLiteral("BILLING_ESTIMATE_REJECTED"));
        QCOMPARE(r->error.message, QStringLiteral("余额不足"));
        // The full page count did reach the service, so the refusal follows the estimate. value(0)
        // yields an empty object when there was no request, which fails the comparison instead of
        // reading past the list.
        QCOMPARE(rig.requestsTo(kEstimatePath).value(0).value("pageCount").toInteger(), 5000);
    }

    // Caller ids: two inputs wanting one id give it to the lower path, the
    // other gets a generated one; the same in every process.
    void callerIdsAreAssignedOneWay()
    {
        Rig rig;
        QVERIFY(rig.start());
        const QString a = path("stored2.docx");
        const QString b = path("stored9.docx");
        // Blanks around a requested path or id are ignored, and the entry with a blank path is
        // dropped. Both files therefore ask for "op-x". Path a sorts lower and gets it, although b
        // comes first in the inputs; b falls back to its generated id, "-1" for the first place.
        std::optional<PreflightResult> r =
            rig.prepareAndWait({b, a}, BillingScene::Document, {{b, "op-x"}, {a + " ", " op-x"}, {"  ", "op-y"}});
        QVERIFY(r && r->ok);
        QCOMPARE(r->value.descriptors.value(a).operationId, QStringLiteral("op-x"));
        QCOMPARE(r->value.descriptors.value(b).operationId, r->value.requestId + QStringLiteral("-1"));

        // Of the six pairs three remain. The path a.dxf beats b.dxf for the shared id, the two
        // spellings of c.dxf become one entry that keeps "op-c", the blanks around "op-d" are
        // trimmed, and the empty path is dropped.
        const QJsonObject expected{{"/runs/a.dxf", "op-shared"}, {"/runs/c.dxf", "op-c"}, {"/runs/d.dxf", "op-d"}};
        // Each process seeds its hashes afresh.
        for (int run = 0; run < 20; ++run) {
            const TestSupport::ProcessResult child = TestSupport::run(
                QCoreApplication::applicationFilePath(), QStringList{"--print-operation-ids"} + kIdPairs, {}, 30000);
            QCOMPARE(child.exitCode, 0);
            // Objects are compared by key and value, so the order in which the child printed them
            // does not matter.
            QCOMPARE(QJsonDocument::fromJson(child.out).object(), expected);
        }
    }

    void sumsAreCheckedAtTheTop_data()
    {
        QTest::addColumn<QList<qint64>>("units");
        QTest::addColumn<QList<qint64>>("characters");
        QTest::addColumn<QString>("code");
        // The limit itself is still a valid sum; only going past it is an error.
        QTest::newRow("units at the limit") << QList<qint64>{kMax} << QList<qint64>{kMax} << QString();
        // kMax - 1 plus 1 is exactly kMax, and the characters reach it from the other side. An
        // overflow check that is off by one would refuse this row.
        QTest::newRow("limit reached in two") << QList<qint64>{kMax - 1, 1} << QList<qint64>{1, kMax - 1} << QString();
        // The characters are zero here, and the units small in the next row, so that just one sum
        // can overflow and the code tells which.
        QTest::newRow("units one past") << QList<qint64>{kMax, 1} << QList<qint64>{0, 0}
                                        << QStringLiteral("BILLING_UNITS_OVERFLOW");
        QTest::newRow("characters one past") << QList<qint64>{1, 1} << QList<qint64>{kMax, 1}
                                             << QStringLiteral("BILLING_CHARACTERS_OVERFLOW");
    }

    void sumsAreCheckedAtTheTop()
    {
        QFETCH(QList<qint64>, units);
        QFETCH(QList<qint64>, characters);
        QFETCH(QString, code);
        // The inputs are invented and passed straight to buildDescriptors, since no sample file
        // could hold counts this large. The paths need not exist.
        QList<MeasuredInput> inputs;
        for (qsizetype i = 0; i < units.size(); ++i)
            inputs.append({QStringLiteral("/in/%1.docx").arg(i), measured(units.at(i), characters.at(i))});
        TranslationBillingPreflight preflight;
        preflight.requestId = QStringLiteral("req");
        QList<UsageDescriptor> billingUnits;
        // The error comes back as the return value, while the preflight and the billing units are
        // filled through the pointers. An empty optional means success.
        const std::optional<CommerceError> error =
            buildDescriptors(inputs, {}, BillingScene::Document, BillingMeterPolicy{}, &preflight, &billingUnits);
        QCOMPARE(error ? error->code : QString(), code);
        if (error)
            return;
        // Inputs of one scene share one billing unit, named after the request id that was set
        // above.
        QCOMPARE(billingUnits.size(), 1);
        QCOMPARE(billingUnits.first().operationId, QStringLiteral("req-estimate"));
        QCOMPARE(billingUnits.first().units, kMax);
        QCOMPARE(billingUnits.first().metadata.value("billableCharacters").toLongLong(),
                 characters.size() == 1 ? kMax : kMax);
    }

    // A folder run leaves an input that did not measure out and lists it;
    // without the flag, or with nothing measured, the run is refused.
    void unreadableInputsOfAFolder_data()
    {
        // One flag per input, in order; the position becomes the file name, so a false at index 1
        // is listed as /in/1.docx.
        QTest::addColumn<QList<bool>>("readable");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("middle one, skipped") << QList<bool>{true, false, true} << true << QString()
                                             << QStringList{"/in/1.docx"};
        // The first input fails in this row, so skipping must not depend on a good measurement
        // having come before.
        QTest::newRow("first and last, skipped") << QList<bool>{false, true, false} << true << QString()
                                                 << QStringList{"/in/0.docx", "/in/2.docx"};
        QTest::newRow("not a folder run") << QList<bool>{true, false} << false << QStringLiteral("BILLING_DOCX_BROKEN")
                                          << QStringList{};
        // Skipping is on, yet the run is refused with the input's own code, because no input is
        // left to bill.
        QTest::newRow("nothing readable") << QList<bool>{false, false} << true << QStringLiteral("BILLING_DOCX_BROKEN")
                                          << QStringList{};
    }

    void unreadableInputsOfAFolder()
    {
        QFETCH(QList<bool>, readable);
        QFETCH(bool, skip);
        QFETCH(QString, code);
        QFETCH(QStringList, listed);
        QList<MeasuredInput> inputs;
        for (qsizetype i = 0; i < readable.size(); ++i) {
            BillingUsageMeasurement m = measured(3, 300);
            if (!readable.at(i)) {
                // Starting from a default measurement drops the ok flag and the units set by
                // measured(), so an unreadable input cannot add to the sum.
                m = BillingUsageMeasurement();
                m.errorCode = QStringLiteral("BILLING_DOCX_BROKEN");
                m.errorMessage = QStringLiteral("文档已损坏");
            }
            inputs.append({QStringLiteral("/in/%1.docx").arg(i), m});
        }
        TranslationBillingPreflight preflight;
        preflight.requestId = QStringLiteral("req");
        QList<UsageDescriptor> billingUnits;
        const std::optional<CommerceError> error = buildDescriptors(inputs, {}, BillingScene::Document,
                                                                    BillingMeterPolicy{}, &preflight, &billingUnits, skip);
        QCOMPARE(error ? error->code : QString(), code);
        if (error)
            return;
        QStringList paths;
        // The skipped inputs keep their own code and message, and they are expected in input
        // order.
        for (const TranslationBillingPreflight::UnreadableInput &input : preflight.unreadable) {
            paths.append(input.path);
            QCOMPARE(input.code, QStringLiteral("BILLING_DOCX_BROKEN"));
            QCOMPARE(input.message, QStringLiteral("文档已损坏"));
        }
        QCOMPARE(paths, listed);
        // A skipped input must appear in the list only. A descriptor for it would make it look
        // billable.
        QCOMPARE(preflight.descriptors.size(), readable.count(true));
        for (const QString &path : listed)
            QVERIFY(!preflight.descriptors.contains(path));
        // Each readable input brings 3 units: two of three readable give 6, one of three gives 3.
        QCOMPARE(billingUnits.value(0).units, 3 * readable.count(true));
    }

    void estimateSummaries_data()
    {
        QTest::addColumn<QList<BillingEstimate>>("estimates");
        QTest::addColumn<QString>("code");
        QTest::addColumn<qint64>("points");
        QTest::addColumn<bool>("canAfford");
        // No estimates at all is a valid summary: zero points, affordable, and with the balance
        // reported as unknown.
        QTest::newRow("none") << QList<BillingEstimate>{} << QString() << qint64(0) << true;
        // 10 and 20 points add up to 30, which the lower balance of 90 still covers.
        QTest::newRow("two affordable") << QList<BillingEstimate>{scriptedEstimate(100, 10), scriptedEstimate(90, 20)} << QString()
                                        << qint64(30) << true;
        // kMax - 5 plus 5 is exactly kMax, and the balance equals it, so the sum neither overflows
        // nor counts as too expensive.
        QTest::newRow("points at the limit") << QList<BillingEstimate>{scriptedEstimate(kMax, kMax - 5), scriptedEstimate(kMax, 5)}
                                             << QString() << kMax << true;
        QTest::newRow("points past the limit") << QList<BillingEstimate>{scriptedEstimate(kMax, kMax), scriptedEstimate(kMax, 1)}
                                               << QStringLiteral("BILLING_ESTIMATE_OVERFLOW") << qint64(0) << false;
        QTest::newRow("debt cannot take the points")
            << QList<BillingEstimate>{scriptedEstimate(std::numeric_limits<qint64>::min(), 1), scriptedEstimate(0, 1)}
            << QStringLiteral("BILLING_ESTIMATE_OVERFLOW") << qint64(0) << false;
    }

    void estimateSummaries()
    {
        QFETCH(QList<BillingEstimate>, estimates);
        QFETCH(QString, code);
        QFETCH(qint64, points);
        QFETCH(bool, canAfford);
        // Calls the summing step alone; the rows need no service and no controller. The value is
        // read only after ok was checked.
        const CommerceResult<BillingEstimate> summary = summarizeEstimates(estimates);
        QCOMPARE(summary.ok ? QString() : summary.error.code, code);
        if (!summary.ok)
            return;
        QCOMPARE(summary.value.estimatedPower, points);
        QCOMPARE(summary.value.canAfford, canAfford);
        QCOMPARE(summary.value.balanceKnown, !estimates.isEmpty());
    }

    // A failed measurement ends the preflight with its own code, or the
    // generic one when it has none.
    void failedMeasurementsEndThePreflight()
    {
        BillingUsageMeasurement broken;
        broken.errorCode = QStringLiteral("METER_DOCX_UNREADABLE");
        broken.errorMessage = QStringLiteral("unreadable");
        // Pairs each failed measurement with the code expected from it. The default one stands for
        // a failure that left no code behind.
        for (const auto &[m, code] : {std::pair{broken, QStringLiteral("METER_DOCX_UNREADABLE")},
                                      std::pair{BillingUsageMeasurement(), QStringLiteral("BILLING_MEASURE_FAILED")}}) {
            TranslationBillingPreflight preflight;
            QList<UsageDescriptor> units;
            // The first input is fine and the second fails, which shows that one failure is enough
            // to refuse the run when skipping is not asked for.
            const std::optional<CommerceError> error = buildDescriptors(
                {{"/a.docx", measured(1, 1)}, {"/b.docx", m}}, {}, BillingScene::Document, {}, &preflight, &units);
            QVERIFY(error);
            QCOMPARE(error->code, code);
        }
    }

    // Another account signs in while an estimate is out: its answer can no
    // longer be used, so the preflight ends at once instead of waiting for
    // it, and the next preflight is the new account's.
    void accountChangeWhileEstimatingEndsThePreflight()
    {
        Rig rig;
        QVERIFY(rig.start());
        const QString first = rig.account.stableAccountScopeForBillingService();
        // Held back so that the answer cannot arrive before the account changes.
        rig.enqueueEstimate(scriptedEstimate(4752, 2), true);
        std::optional<PreflightResult> answer;
        rig.controller->prepare({path("stored2.docx")}, BillingScene::Document, [&](PreflightResult a) { answer = a; },
                                {});
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));

        AuthRequest other;
        other.mode = AuthMode::Register;
        other.account = QStringLiteral("second-user");
        other.password = QStringLiteral("another-pass-9");
        rig.account.authenticate(other);
        // The callback has to come while the old reply is still held; releasing it first would
        // hide a controller that waits for it.
        QVERIFY(QTest::qWaitFor([&] { return answer.has_value(); }, TestSupport::kEventWaitMs));
        QVERIFY(!answer->ok);
        QCOMPARE(answer->error.code, QStringLiteral("ACCOUNT_CHANGED"));
        QVERIFY(!rig.controller->isPreparing());
        // The late reply now belongs to a finished preflight and must not disturb the one started
        // below.
        rig.standin.releaseHeld();
        // The preflight ended before the new sign-in was necessarily complete, and the next one
        // needs a usable session.
        QVERIFY(QTest::qWaitFor([&] { return rig.account.isAuthenticated() && !rig.account.isBusy(); }, TestSupport::kEventWaitMs));

        std::optional<PreflightResult> next;
        rig.controller->prepare({path("stored2.docx")}, BillingScene::Document, [&](PreflightResult a) { next = a; },
                                {}, true);
        QVERIFY(QTest::qWaitFor([&] { return next.has_value(); }, TestSupport::kEventWaitMs));
        QVERIFY2(next->ok, qPrintable(next->error.message));
        // The answer names the account it was estimated for, so a caller can tell the new
        // account's figures from the old ones.
        QVERIFY(next->value.accountScope != first);
        QCOMPARE(next->value.accountScope, rig.account.stableAccountScopeForBillingService());
    }

    // Work of the account in force is never estimated under another
    // account's session; once that account is the one in force, it may.
    void anotherAccountsSessionIsRefused()
    {
        Rig rig;
        QVERIFY(rig.start());
        const QString first = rig.account.stableAccountScopeForBillingService();
        // From here on the work belongs to the first account, whoever signs in later.
        rig.controller->setAccountInForce(QStringLiteral(" %1 ").arg(first));
        AuthRequest other;
        other.mode = AuthMode::Register;
        other.account = QStringLiteral("second-user");
        other.password = QStringLiteral("another-pass-9");
        rig.account.authenticate(other);
        // Being signed in and idle could also describe the first session, so the wait ends only
        // once the scope has changed too.
        QVERIFY(QTest::qWaitFor([&] { return rig.account.isAuthenticated() && !rig.account.isBusy()
                                             && rig.account.stableAccountScopeForBillingService() != first; },
                                TestSupport::kEventWaitMs));
        // Counted after the sign-in, so the final check measures just the two prepares that
        // follow.
        const int estimatesBefore = int(rig.requestsTo(kEstimatePath).size());
        std::optional<PreflightResult> refused;
        rig.controller->prepare({path("stored2.docx")}, BillingScene::Document,
                                [&](PreflightResult a) { refused = a; }, {}, true);
        QVERIFY(refused.has_value()); // inside the call
        QCOMPARE(refused->error.code, QStringLiteral("BILLING_ACCOUNT_CHANGED"));
        QVERIFY(!rig.controller->isPreparing());

        // Naming the signed-in account as the one in force is what lifts the refusal; the session
        // itself does not change.
        rig.controller->setAccountInForce(rig.account.stableAccountScopeForBillingService());
        std::optional<PreflightResult> allowed;
        rig.controller->prepare({path("stored2.docx")}, BillingScene::Document,
                                [&](PreflightResult a) { allowed = a; }, {}, true);
        QVERIFY(QTest::qWaitFor([&] { return allowed.has_value(); }, TestSupport::kEventWaitMs));
        QVERIFY2(allowed->ok, qPrintable(allowed->error.message));
        // One more request in total: the allowed run sent it, the refused one sent none.
        QCOMPARE(int(rig.requestsTo(kEstimatePath).size()), estimatesBefore + 1);
    }

    void secondPrepareWhileMeasuringIsBusy()
    {
        Rig rig;
        QVERIFY(rig.start());
        std::optional<PreflightResult> first;
        std::optional<PreflightResult> second;
        rig.controller->prepare({path("stored9.docx")}, BillingScene::Document, [&](PreflightResult a) { first = a; }, {});
        rig.controller->prepare({path("stored2.docx")}, BillingScene::Document, [&](PreflightResult a) { second = a; }, {});
        // The second call is answered at once and not queued. The first is still pending at this
        // point and must finish unharmed, with its own 9 units.
        QVERIFY(second.has_value());
        QCOMPARE(second->error.code, QStringLiteral("BILLING_PREPARE_BUSY"));
        QVERIFY(!first.has_value());
        QVERIFY(QTest::qWaitFor([&] { return first.has_value(); }, TestSupport::kEventWaitMs));
        QVERIFY(first->ok);
        QCOMPARE(first->value.descriptors.value(path("stored9.docx")).units, 9);
    }

    // A DWG input measured from the converter's DXF snapshot: the parsed
    // snapshot is handed over, its texts marked as coming from the DWG.
    void preparedSnapshotIsHandedOver()
    {
        // The macro also provides the fixtures path that the two CAD file names below are built
        // on.
        ZVK_REQUIRE_FIXTURES(fixtures);
        Rig rig;
        QVERIFY(rig.start());
        const QString dwg = fixtures + QStringLiteral("/cad/example_2000.dwg");
        TelvoApp::BillingUsageOptions options;
        options.protectionRulesPath = TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json");
        // The blanks around the path are part of the test: the snapshot has to be found in spite
        // of them.
        options.preparedSnapshotPath = QStringLiteral(" %1 ").arg(fixtures + QStringLiteral("/cad/example_2000.dxf"));
        std::optional<PreflightResult> r = rig.prepareAndWait({dwg}, BillingScene::Cad, {}, true, options);
        QVERIFY(r);
        QVERIFY2(r->ok, qPrintable(r->error.message));
        // Looked up by the DWG path the caller passed, not by the DXF that was parsed; sourcePath
        // below names the DWG as well.
        const std::shared_ptr<const ParseResult> parse = r->value.parsedSnapshots.value(dwg);
        QVERIFY(parse);
        QVERIFY(parse->success);
        QCOMPARE(parse->sourcePath, dwg);
        // Without this check an empty parse would pass, since the loop below would have nothing to
        // compare.
        QVERIFY(!parse->entities.isEmpty());
        for (const TextEntity &text : parse->entities) {
            QCOMPARE(text.properties.value("sourceFormat").toString(), QStringLiteral("DWG"));
            QCOMPARE(text.properties.value("sourceReader").toString(),
                     QStringLiteral("ODA File Converter (prepared snapshot)"));
        }
        QCOMPARE(r->value.descriptors.value(dwg).metadata.value("inputFormat").toString(), QStringLiteral("dwg"));
        QCOMPARE(r->value.descriptors.value(dwg).scene, BillingScene::Cad);
    }

    // Destroyed while measuring: nothing is called back, no estimate is asked.
    void destroyedWhileMeasuringCallsNothing()
    {
        Rig rig;
        QVERIFY(rig.start());
        bool called = false;
        QStringList many;
        for (int i = 0; i < 40; ++i)
            many.append(path(i % 2 ? "body2400.docx" : "sheets.xlsx") + QString(i, QLatin1Char(' ')));
        many.append(path("stored9.docx"));
        rig.controller->prepare(many, BillingScene::Document, [&](PreflightResult) { called = true; }, {});
        // Destroys the controller right after prepare returned, before the event loop had a chance
        // to deliver a result.
        rig.controller.reset();
        // Runs the event loop for a while, so that a callback or request left over from the
        // destroyed controller would have time to show up.
        QTest::qWait(500);
        QVERIFY(!called);
        QCOMPARE(rig.requestsTo(kEstimatePath).size(), 0);
    }

    void refusedWithoutSettlementOrPolicy()
    {
        // This rig starts normally but with settlement switched off, so the refusal is not caused
        // by a missing sign-in.
        Rig off(false);
        QVERIFY(off.start());
        std::optional<PreflightResult> r;
        off.controller->prepare({path("stored2.docx")}, BillingScene::Document, [&](PreflightResult a) { r = a; }, {});
        QVERIFY(r && !r->ok);
        QCOMPARE(r->error.code, QStringLiteral("BILLING_NOT_ENABLED"));

        // Never started, which leaves it without a billing policy: settlement is on, but there is
        // nothing to measure by.
        Rig signedOut;
        // Clears the previous answer, so the next check cannot pass on an old one.
        r.reset();
        signedOut.controller->prepare({path("stored2.docx")}, BillingScene::Document, [&](PreflightResult a) { r = a; }, {});
        QVERIFY(r && !r->ok);
        QCOMPARE(r->error.code, QStringLiteral("BILLING_POLICY_UNAVAILABLE"));

        // A controller built on a null pointer must still answer through the callback, with the
        // same code as when settlement is off.
        TranslationBillingController none(nullptr);
        r.reset();
        none.prepare({path("stored2.docx")}, BillingScene::Document, [&](PreflightResult a) { r = a; }, {});
        QCOMPARE(r->error.code, QStringLiteral("BILLING_NOT_ENABLED"));
        none.prepare({path("stored2.docx")}, BillingScene::Document, {}, {}); // an empty callback: nothing
    }

private:
    // Gives the full path inside the sample folder, which is also the form in which descriptors
    // are keyed.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Removes the folder and its files when the test object is destroyed, so it outlives every
    // test in the class.
    QTemporaryDir m_dir;
};

// The test class is visible only through this function outside its own source; the caller owns the
// returned object.
std::unique_ptr<QObject> makePreflightTest()
{
    return std::make_unique<PreflightTest>();
}

#include "tst_Preflight.moc"
