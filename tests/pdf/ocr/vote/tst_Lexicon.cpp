/*
 * Tests two repairs of misread words that rely on a dictionary. One works on a single text and
 * drops a surplus letter; the other takes a near spelling from elsewhere on the same page. The
 * data-driven slots use a scripted lexicon that knows just the words of the row, so each rule
 * shows on its own, and realLexicon repeats the main cases with the dictionary of the Tesseract
 * engine that initTestCase creates.
 */
#include "ScriptedOcrEngine.h"
#include "VoteTests.h"

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/LexiconRepair.h"
#include "support/OcrModels.h"

#include <QTest>

#include <clocale>

using namespace plexa::scan_pdf;

namespace {

std::vector<std::string> split(const QString &list)
{
    std::vector<std::string> out;
    for (const QString &w : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.push_back(w.toStdString());
    return out;
}

// Page texts from "TEXT|*EVIDENCE TEXT|..." ('*' marks embedded evidence).
std::vector<ReconstructedText> pageTexts(const QString &spec)
{
    std::vector<ReconstructedText> texts;
    // Empty items are kept, so each position in the spec stays a text of its own.
    for (QString item : spec.split(QLatin1Char('|'))) {
        ReconstructedText t;
        t.from_embedded_evidence = item.startsWith(QLatin1Char('*'));
        if (t.from_embedded_evidence)
            item.remove(0, 1);
        t.text = item.toStdString();
        texts.push_back(t);
    }
    return texts;
}

// The inverse of pageTexts, star included, so one string comparison covers both the texts and
// their evidence flags.
QString joined(const std::vector<ReconstructedText> &texts)
{
    QStringList out;
    for (const ReconstructedText &t : texts)
        out << (t.from_embedded_evidence ? QStringLiteral("*") : QString()) + QString::fromStdString(t.text);
    return out.join(QLatin1Char('|'));
}

class LexiconTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ZVK_REQUIRE_OCR_MODELS(dir);
        m_engine = create_structured_tesseract_ocr_engine(dir.toStdString());
        // The factory's result is held as an OCR engine; the dictionary is a second interface of
        // the same object, and the cast gives null if the engine lacks it.
        m_english = dynamic_cast<IWordLexicon *>(m_engine.get());
        QVERIFY(m_english);
    }

    void singleText_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("repaired");
        QTest::newRow("doubled letter") << "BOLT" << "BOLLT M12" << "BOLT M12";
        // The repair deletes a letter from the text itself and does not copy the dictionary's
        // spelling, so lower case survives.
        QTest::newRow("case kept") << "BOLT" << "bollt" << "bolt";
        QTest::newRow("each word") << "BOLT,NUTS" << "BOLLT, NUTTS" << "BOLT, NUTS";
        // Dropping a B gives ABCC and dropping a C gives ABBC. Both are known here, so the choice
        // is ambiguous and the word stays; in the next row only ABBC is known and is taken.
        QTest::newRow("two doubled pairs, two words") << "ABCC,ABBC" << "ABBCC" << "ABBCC";
        QTest::newRow("two doubled pairs, one word") << "ABBC" << "ABBCC" << "ABBC";
        QTest::newRow("three letters") << "BO" << "BOO" << "BOO";
        // Up to this length only a letter of a doubled pair may go, so the X stays although
        // HOUSING is known. With nine letters, as in the next row, any single letter may be
        // dropped.
        QTest::newRow("eight letters, no double") << "HOUSING" << "HOUSXING" << "HOUSXING";
        QTest::newRow("nine letters, any letter") << "HOUSINGS" << "HOUSXINGS" << "HOUSINGS";
        // A word the dictionary knows is left alone, even if dropping a letter would give another
        // known word.
        QTest::newRow("known word") << "BOLLT,BOLT" << "BOLLT" << "BOLLT";
        QTest::newRow("utf-8 around") << "BOLT" << QStringLiteral("螺栓BOLLT螺母") << QStringLiteral("螺栓BOLT螺母");
    }
    void singleText()
    {
        QFETCH(QString, words);
        QFETCH(QString, text);
        QFETCH(QString, repaired);
        ScriptedLexiconEngine lexicon({}, split(words));
        QCOMPARE(QString::fromStdString(repair_words_with_lexicon(text.toStdString(), lexicon)), repaired);
        if (text.size() < 4)
            QVERIFY(lexicon.lookups.empty()); // short words are never looked up
    }

    void pageVocabulary_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("texts");
        QTest::addColumn<QString>("repaired");
        // FLANCE is unknown and one letter away from FLANGE, which is on the page and in the
        // dictionary. The page's spelling is copied with its case, so "flance" becomes "FLANGE".
        QTest::newRow("one neighbour") << "FLANGE" << "FLANGE DN50|WELD FLANCE|flance face"
                                       << "FLANGE DN50|WELD FLANGE|FLANGE face";
        // BOLX is one letter away from both BOLT and BOLD, so neither is chosen.
        QTest::newRow("two neighbours") << "BOLT,BOLD" << "BOLT|BOLD|BOLX" << "BOLT|BOLD|BOLX";
        // Embedded evidence stays out of the exchange both ways: its words are not offered to
        // other texts, and the next row shows that it is not repaired itself.
        QTest::newRow("evidence gives nothing") << "FLANGE" << "*FLANGE|FLANCE" << "*FLANGE|FLANCE";
        QTest::newRow("evidence takes nothing") << "FLANGE" << "FLANGE|*FLANCE" << "FLANGE|*FLANCE";
        QTest::newRow("short words") << "BOL" << "BOL|BOX" << "BOL|BOX";
        QTest::newRow("insertion") << "FLANGE" << "FLANGE|FLANGES" << "FLANGE|FLANGE";
    }
    void pageVocabulary()
    {
        QFETCH(QString, words);
        QFETCH(QString, texts);
        QFETCH(QString, repaired);
        ScriptedLexiconEngine lexicon({}, split(words));
        auto page = pageTexts(texts);
        repair_words_from_page_vocabulary(page, lexicon);
        QCOMPARE(joined(page), repaired);
    }

    // A Latin-1 letter byte is no letter of a word, whatever the locale.
    void wordsAreAscii()
    {
        const char *previous = std::setlocale(LC_ALL, nullptr);
        const std::string saved = previous ? previous : "C";
        std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");
        ScriptedLexiconEngine lexicon({}, {"BOLT"});
        // The two bytes before the word come back unchanged, and only BOLLT loses a letter. The
        // literal is split because B would otherwise extend the hex escape.
        QCOMPARE(repair_words_with_lexicon("\xC3\xA9" "BOLLT", lexicon), std::string("\xC3\xA9" "BOLT"));
        std::setlocale(LC_ALL, saved.c_str());
    }

    // The English dictionary of the structured engine.
    void realLexicon()
    {
        QCOMPARE(repair_words_with_lexicon("BOLLT", *m_english), std::string("BOLT"));
        // STEEX stays because STEEL occurs only as evidence, and BOLX because it has two
        // neighbours.
        auto page = pageTexts(QStringLiteral("FLANGE DN50|WELD FLANCE|flance|BOLT|BOLD|BOLX|*STEEL|STEEX"));
        repair_words_from_page_vocabulary(page, *m_english);
        QCOMPARE(joined(page), QStringLiteral("FLANGE DN50|WELD FLANGE|FLANGE|BOLT|BOLD|BOLX|*STEEL|STEEX"));
    }

private:
    std::unique_ptr<plexa::ocr::IOcrEngine> m_engine;
    // Points into the object owned by m_engine and is valid only as long as that engine lives.
    IWordLexicon *m_english = nullptr;
};

} // namespace

std::unique_ptr<QObject> makeLexiconTest()
{
    return std::make_unique<LexiconTest>();
}

#include "tst_Lexicon.moc"
