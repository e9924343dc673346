/*
 * Tests how OCR readings of a region become vote candidates and how a winner is chosen. The slots
 * build up from edit distance and near matching, through pooling of readings under a shared key
 * and routing of crops to regions, to ranking by score. Data-driven slots take their rows from the
 * slot of the same name ending in _data, and the column names and types there must agree with the
 * QFETCH lines.
 */
#include "VoteTests.h"

#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/OcrVoting.h"

#include <QTest>

#include <clocale>

using namespace plexa::scan_pdf;
using plexa::ocr::RecognizedText;

Q_DECLARE_METATYPE(plexa::scan_pdf::VoteSource)

namespace {

std::string bytes(const QByteArray &b) { return std::string(b.constData(), std::size_t(b.size())); }

class CandidatesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void editDistance_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("expected");
        // Rows over the limit have a true distance of exactly limit + 1, 2 for a limit of 1, so
        // they hold whether the function returns the exact distance or stops counting just past
        // the limit.
        QTest::newRow("equal") << QByteArray("FLANGE") << QByteArray("FLANGE") << 1 << 0;
        QTest::newRow("substitution") << QByteArray("FLANCE") << QByteArray("FLANGE") << 1 << 1;
        QTest::newRow("insertion") << QByteArray("BOLT") << QByteArray("BOLLT") << 1 << 1;
        QTest::newRow("two edits over limit 1") << QByteArray("ABCDEF") << QByteArray("ABXDEY") << 1 << 2;
        QTest::newRow("two edits within 2") << QByteArray("ABCDEF") << QByteArray("ABXDEY") << 2 << 2;
        QTest::newRow("length gap") << QByteArray("AB") << QByteArray("ABCD") << 1 << 2;
        QTest::newRow("empty first") << QByteArray() << QByteArray("A") << 1 << 1;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << 0 << 0;
        // The distance counts bytes, not characters. These two letters share the lead byte C3 and
        // differ only in the second, which makes one edit.
        QTest::newRow("utf-8 bytes") << QByteArray("\xC3\x98" "25") << QByteArray("\xC3\x99" "25") << 1 << 1;
        // Swapping two neighbours has no cost of its own and counts as two substitutions.
        QTest::newRow("transposition is two") << QByteArray("ABCD") << QByteArray("BACD") << 3 << 2;
    }
    void editDistance()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(int, limit);
        QFETCH(int, expected);
        QCOMPARE(int(bounded_edit_distance(bytes(a), bytes(b), std::size_t(limit))), expected);
        // With the arguments swapped, only the side of the limit is compared, not the exact
        // number.
        QCOMPARE(int(bounded_edit_distance(bytes(b), bytes(a), std::size_t(limit))) > limit, expected > limit);
    }

    void nearMatch_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("near");
        // Lengths refer to the key, without spaces: BEARINGHOUSING12 is 7 + 7 + 2 = 16 bytes. One
        // wrong letter is tolerated at that length, two are not, and the 32-byte row tolerates
        // two.
        QTest::newRow("16-byte keys one slip") << QByteArray("BEARING HOUSING 12") << QByteArray("BEARING HOUSLNG 12")
                                               << true;
        // Also a single edit in a 16-byte key, but in a digit: 12 and 13 must stay apart, since
        // they may name different parts.
        QTest::newRow("digits differ") << QByteArray("BEARING HOUSING 12") << QByteArray("BEARING HOUSING 13")
                                       << false;
        QTest::newRow("two slips at 16 bytes") << QByteArray("BEARING HOUSING 12")
                                               << QByteArray("BEARLNG HOUSLNG 12") << false;
        QTest::newRow("short words") << QByteArray("FLANGE") << QByteArray("FLANCE") << false;
        QTest::newRow("mostly digits") << QByteArray("AB123456") << QByteArray("AC123456") << false;
        QTest::newRow("compact code") << QByteArray("FLANGE-20A") << QByteArray("FLANCE-20A") << false;
        QTest::newRow("32-byte keys two slips") << QByteArray("GENERAL TOLERANCES APPLY TO ALL PARTS")
                                                << QByteArray("GENERAL TOLERANGES APPLY TO ALL PARIS") << true;
    }
    void nearMatch()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, near);
        const std::string a = bytes(first);
        const std::string b = bytes(second);
        QCOMPARE(ocr_readings_near_match(a, ocr_match_key(a), b,
                                         ocr_match_key(b)),
                 near);
    }

    // Readings pooled per candidate: counts, score, best confidences and the shown text.
    void pooling_data()
    {
        QTest::addColumn<QList<QByteArray>>("texts");
        QTest::addColumn<QList<double>>("confidences");
        // Numbers cast to VoteSource in pooling(). Going by the expected counts, 0 adds a general
        // vote, 1 an english, 3 a contextual and 4 an advisor vote, while 5 is a retry and adds an
        // independent one.
        QTest::addColumn<QList<int>>("sources");
        QTest::addColumn<QByteArray>("expected"); // "display|key|g e i a c|score" per candidate, ';'-joined
        // The score sums confidence times a weight per source. The rows imply 1 for source 0, 1.05
        // for 1, 1.25 for 3, 1.1 for 4 and 1.2 for 5; here 0.9 + 0.95 * 1.05 = 1.8975. The spaced
        // text stays on display although the unspaced one is surer.
        QTest::newRow("spaces lose to the first")
            << QList<QByteArray>{"ABC 1", "ABC1"} << QList<double>{0.9, 0.95} << QList<int>{0, 1}
            << QByteArray("ABC 1|ABC1|1 1 0 0 0|1.8975");
        QTest::newRow("more spaces win when near as sure")
            << QList<QByteArray>{"ABC1", "ABC 1"} << QList<double>{0.95, 0.9} << QList<int>{1, 0}
            << QByteArray("ABC 1|ABC1|1 1 0 0 0|1.8975");
        // The candidate keeps the key of its first reading even when the displayed text moves to
        // the longer one. A confidence gap of 0.3 still lets the longer text win; the next row has
        // a gap of 0.4 and does not. Both readings count towards the score either way: 0.9 + 0.6 *
        // 1.25 = 1.65.
        QTest::newRow("longer key taken")
            << QList<QByteArray>{"BEARING HOUSING", "BEARING HOUSINGS"} << QList<double>{0.9, 0.6}
            << QList<int>{0, 3} << QByteArray("BEARING HOUSINGS|BEARINGHOUSING|1 0 0 0 1|1.65");
        QTest::newRow("longer key much less sure")
            << QList<QByteArray>{"BEARING HOUSING", "BEARING HOUSINGS"} << QList<double>{0.9, 0.5}
            << QList<int>{0, 3} << QByteArray("BEARING HOUSING|BEARINGHOUSING|1 0 0 0 1|1.525");
        // Two extra letters are too many for a near match, so each reading forms its own candidate
        // with its own score, the second 0.9 * 1.05 = 0.945.
        QTest::newRow("apart by two edits")
            << QList<QByteArray>{"BEARING HOUSING", "BEARING HOUSINGSX"} << QList<double>{0.9, 0.9}
            << QList<int>{0, 1} << QByteArray("BEARING HOUSING|BEARINGHOUSING|1 0 0 0 0|0.9;"
                                              "BEARING HOUSINGSX|BEARINGHOUSINGSX|0 1 0 0 0|0.945");
        QTest::newRow("empty and punctuation add nothing")
            << QList<QByteArray>{"  ", "--", "OK"} << QList<double>{0.9, 0.9, 0.5} << QList<int>{0, 0, 4}
            << QByteArray("OK|OK|0 0 0 1 0|0.55");
        // A retry can only support a candidate that already exists. VALVE has none, so it leaves
        // neither a candidate nor a vote, however sure it is.
        QTest::newRow("unsupported retry dropped")
            << QList<QByteArray>{"NOTES", "VALVE"} << QList<double>{0.9, 0.9} << QList<int>{0, 5}
            << QByteArray("NOTES|NOTES|1 0 0 0 0|0.9");
        // The matching retry counts at its own weight, 0.9 * 1.05 + 0.5 * 1.2 = 1.545; the other
        // one is dropped.
        QTest::newRow("retry joins its primary reading")
            << QList<QByteArray>{"NOTES", "NOTES", "VALVE"} << QList<double>{0.9, 0.5, 0.9} << QList<int>{1, 5, 5}
            << QByteArray("NOTES|NOTES|0 1 1 0 0|1.545");
        // Support need not be exact: one wrong letter in a 14-byte key still joins, and the
        // displayed text stays that of the primary reading.
        QTest::newRow("retry near a primary reading")
            << QList<QByteArray>{"BEARING HOUSING", "BEARING HOUSLNG"} << QList<double>{0.9, 0.8}
            << QList<int>{0, 5} << QByteArray("BEARING HOUSING|BEARINGHOUSING|1 0 1 0 0|1.86");
    }
    void pooling()
    {
        QFETCH(QList<QByteArray>, texts);
        QFETCH(QList<double>, confidences);
        QFETCH(QList<int>, sources);
        QFETCH(QByteArray, expected);
        VoteCandidateMap map;
        // Order matters: the first reading fixes the key of a candidate, and a retry needs its
        // primary reading to be in the map already.
        for (qsizetype i = 0; i < texts.size(); ++i)
            add_region_vote_reading(map, false, RecognizedText{bytes(texts[i]), confidences[i]},
                                    static_cast<VoteSource>(sources[i]));
        QByteArrayList got;
        // number() prints six significant digits by default, so scores compare as short text
        // without floating-point noise.
        for (const auto &[key, c] : map)
            got << QByteArray::fromStdString(c.display_text + "|" + c.match_key + "|")
                       + QByteArray::number(c.general_votes) + ' ' + QByteArray::number(c.english_votes) + ' '
                       + QByteArray::number(c.independent_votes) + ' ' + QByteArray::number(c.advisor_votes) + ' '
                       + QByteArray::number(c.contextual_votes) + '|' + QByteArray::number(c.vote_score);
        QCOMPARE(got.join(';'), expected);
    }

    void bestConfidences()
    {
        // All five readings share one key and so land in one candidate. The overall best is the
        // maximum over all sources, here 0.95 from the english reading, while the per-source
        // fields keep the value of their own source.
        VoteCandidateMap map;
        add_region_vote_reading(map, false, {"NOTES", 0.7}, VoteSource::general);
        add_region_vote_reading(map, false, {"NOTES", 0.95}, VoteSource::english);
        add_region_vote_reading(map, false, {"NOTES", 0.6}, VoteSource::independent);
        add_region_vote_reading(map, false, {"NOTES", 0.8}, VoteSource::advisor);
        add_region_vote_reading(map, false, {"NOTES", 0.75}, VoteSource::contextual);
        const VoteCandidate &c = map.at("NOTES");
        QCOMPARE(c.best_confidence, 0.95);
        QCOMPARE(c.best_general_confidence, 0.7);
        QCOMPARE(c.best_independent_confidence, 0.6);
        QCOMPARE(c.best_advisor_confidence, 0.8);
        QCOMPARE(c.best_contextual_confidence, 0.75);
        QCOMPARE(c.display_confidence, 0.95);
    }

    void cropsFindTheirRegion()
    {
        VoteContext context;
        context.candidates.resize(2);
        // Each list maps a crop number to its region. General crop 1 and independent crop 0 both
        // lead to region 1, so that region collects both votes and region 0 stays empty. A crop
        // number beyond its list is ignored without any error.
        context.primary_regions = {0, 1};
        context.independent_regions = {1};
        add_vote_reading(context, 1, {"VALVE", 0.9}, VoteSource::general);
        add_vote_reading(context, 0, {"VALVE", 0.9}, VoteSource::independent);
        add_vote_reading(context, 1, {"VALVE", 0.9}, VoteSource::independent); // no such crop
        add_vote_reading(context, 0, {"VALVE", 0.9}, VoteSource::advisor);     // no advisory crops
        QVERIFY(context.candidates[0].empty());
        QCOMPARE(context.candidates[1].at("VALVE").general_votes, 1);
        QCOMPARE(context.candidates[1].at("VALVE").independent_votes, 1);
    }

    void russianAgreementPools()
    {
        VoteCandidateMap map;
        add_region_vote_reading(map, true, {"Технические требования", 0.8}, VoteSource::general);
        // One letter differs from the reading above. The readings pool only when the second
        // argument is true; the same pair with false gives two candidates.
        add_region_vote_reading(map, true, {"Техничоские требования", 0.7}, VoteSource::independent);
        QCOMPARE(map.size(), std::size_t(1));
        VoteCandidateMap apart;
        add_region_vote_reading(apart, false, {"Технические требования", 0.8}, VoteSource::general);
        add_region_vote_reading(apart, false, {"Техничоские требования", 0.7}, VoteSource::independent);
        QCOMPARE(apart.size(), std::size_t(2));
    }

    void ranking_data()
    {
        QTest::addColumn<QList<double>>("scores"); // candidates "A", "B", ... in key order
        QTest::addColumn<QByteArray>("expected"); // winner, runner-up ('-' for none)
        QTest::newRow("single") << QList<double>{0.9} << QByteArray("A-");
        QTest::newRow("tie keeps key order") << QList<double>{1.0, 1.0} << QByteArray("AB");
        QTest::newRow("later beats") << QList<double>{1.0, 2.0} << QByteArray("BA");
        // C replaces B as runner-up with 2 against 1, but D only equals C and does not replace it.
        QTest::newRow("runner-up strictly higher") << QList<double>{3.0, 1.0, 2.0, 2.0} << QByteArray("AC");
        // B leads until C arrives with 3, then drops to second place and pushes out A.
        QTest::newRow("former winner kept as runner") << QList<double>{1.0, 2.5, 3.0} << QByteArray("CB");
    }
    void ranking()
    {
        QFETCH(QList<double>, scores);
        QFETCH(QByteArray, expected);
        VoteCandidateMap map;
        for (qsizetype i = 0; i < scores.size(); ++i)
            map[std::string(1, char('A' + i))].vote_score = scores[i];
        // The ranking holds iterators into the map, so the map must outlive it and stay unchanged.
        // A missing place is end(), shown as '-'.
        const VoteRanking r = rank_vote_candidates(map);
        QByteArray got;
        got += r.winner == map.end() ? '-' : r.winner->first[0];
        got += r.runner_up == map.end() ? '-' : r.runner_up->first[0];
        QCOMPARE(got, expected);
        VoteCandidateMap empty;
        QVERIFY(rank_vote_candidates(empty).winner == empty.end());
    }

    // Bytes of a UTF-8 sequence are never letters, whatever the process locale.
    void classesIgnoreTheLocale()
    {
        const char *previous = std::setlocale(LC_ALL, nullptr);
        // Copied at once, because the next setlocale call may overwrite the buffer behind the
        // returned pointer. The locale belongs to the whole process, so it is put back for the
        // tests that follow.
        const std::string saved = previous ? previous : "C";
        std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");
        // Twelve key bytes, six of them ASCII letters: below 60% letters, so never near.
        const std::string a = "\xC3\xA9\xC3\xA9\xC3\xA9" "ABCDEF";
        const std::string b = "\xC3\xA9\xC3\xA9\xC3\xA9" "ABCDEG";
        // In Latin-1 the byte C3 is a letter. Counting it would raise the share from 6 of 12 to 9
        // of 12, or 75%, and take the pair over the 60% bound.
        QVERIFY(!ocr_readings_near_match(a, a, b, b));
        std::setlocale(LC_ALL, saved.c_str());
    }
};

} // namespace

std::unique_ptr<QObject> makeCandidatesTest()
{
    return std::make_unique<CandidatesTest>();
}

#include "tst_Candidates.moc"
