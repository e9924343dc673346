/*
 * Checks the Tesseract-based OCR code from its text and pixel helpers, through the plain and
 * structured engines, up to runs of the doctool program. Most cases render known text to an image,
 * turn it into a crop, read it and compare the reading with the printed text; the threading case
 * swaps in a recording reader instead, so it can see who reads what. The setup slot finds the
 * model folder and builds a second folder with one language, and the later cases depend on both
 * paths. Qt Test runs each slot once per row of its matching data slot, and a failed check returns
 * from the slot at once.
 */
#include "OcrTests.h"

#include "pdf/ocr/engines/CropImage_p.h"
#include "pdf/ocr/engines/PageOrientation.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr_p.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <tesseract/baseapi.h>

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QFile>
#include <QTransform>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

using namespace plexa::ocr;
using namespace OcrTests;
using plexa::scan_pdf::create_structured_tesseract_ocr_engine;
using plexa::scan_pdf::IStructuredOcrEngine;
using plexa::scan_pdf::IWordLexicon;
using plexa::scan_pdf::StructuredOcrLayout;
using plexa::scan_pdf::StructuredOcrWord;

namespace {

// Trims the ends and turns each run of white space into one space, so that comparisons ignore how
// wide a gap Tesseract saw between words.
QString folded(const QString &text)
{
    return text.simplified();
}

// Shared area divided by joint area: 1 for equal boxes, 0 for boxes that do not touch, because the
// intersection is then empty. Two 10 x 10 boxes shifted by 2 share 80 of 120, which gives 0.67 and
// would miss the 0.7 asked for in structuredItems.
double iou(const QRectF &a, const QRectF &b)
{
    const QRectF common = a.intersected(b);
    const double inter = common.width() * common.height();
    return inter / (a.width() * a.height() + b.width() * b.height() - inter);
}

// What the recording reader in workerThreads notes for one crop. A mode of -1 and a null api mean
// that the crop was not read.
struct Read
{
    tesseract::TessBaseAPI *api = nullptr;
    std::thread::id thread;
    int mode = -1;
};

// A type of its own, so the threading case can tell an exception passed on unchanged from one
// rebuilt as a plain runtime_error on the way between threads.
class WorkerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Qt Test calls the private slots in the order of declaration, with initTestCase first; if that
// fails, the test slots do not run. The class is declared in a .cpp file, so the moc output has to
// be included at the end of the same file.
class TesseractTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The macro introduces dir, the model folder used on the next line.
        ZVK_REQUIRE_OCR_MODELS(dir);
        m_dir = dir.toStdString();
        m_tessdata = m_dir + "/tessdata";
        QVERIFY2(QFile::exists(QString::fromStdString(m_tessdata + "/rus.traineddata")),
                 "tessdata/rus.traineddata missing: install tesseract-ocr-rus, then cmake");
        // A model folder with Russian data only.
        QVERIFY(QDir(m_russianOnly.path()).mkdir(QStringLiteral("tessdata")));
        // A link is enough, since the models are only read. With no eng file beside it, a list
        // that asks for rus+eng has to fail in this folder.
        QVERIFY(QFile::link(QString::fromStdString(m_tessdata + "/rus.traineddata"),
                            m_russianOnly.filePath(QStringLiteral("tessdata/rus.traineddata"))));
    }

    // Each row gives the verdict of both factories on one language list. They differ only for a
    // single trailing plus. A list with one language that has no data is refused as a whole, not
    // cut down to the languages that are there.
    void languageLists_data()
    {
        QTest::addColumn<QString>("languages");
        QTest::addColumn<bool>("russianOnlyFolder");
        QTest::addColumn<bool>("recogniser");
        QTest::addColumn<bool>("structured");
        QTest::newRow("eng") << "eng" << false << true << true;
        QTest::newRow("rus+eng") << "rus+eng" << false << true << true;
        // One trailing '+' ends the recogniser's list; the structured engine refuses the empty part.
        QTest::newRow("trailing plus") << "rus+" << false << true << false;
        QTest::newRow("leading plus") << "+rus" << false << false << false;
        QTest::newRow("empty part") << "rus++eng" << false << false << false;
        QTest::newRow("space") << "ru s" << false << false << false;
        QTest::newRow("dot") << "rus.eng" << false << false << false;
        QTest::newRow("empty") << "" << false << false << false;
        QTest::newRow("plus only") << "+" << false << false << false;
        QTest::newRow("no data") << "deu" << false << false << false;
        // This path leads to a model file that exists, as the eng row shows, so the refusal has to
        // come from a check of the name and not from a failed load.
        QTest::newRow("path") << "../tessdata/eng" << false << false << false;
        QTest::newRow("rus without eng") << "rus+eng" << true << false << false;
        QTest::newRow("rus alone") << "rus" << true << true << true;
    }

    void languageLists()
    {
        QFETCH(QString, languages);
        QFETCH(bool, russianOnlyFolder);
        QFETCH(bool, recogniser);
        QFETCH(bool, structured);
        const std::string dir = russianOnlyFolder ? m_russianOnly.path().toStdString() : m_dir;
        // The factories report a refused list by returning a null pointer, which the conversion to
        // bool turns into false.
        QCOMPARE(bool(create_tesseract_ocr_engine(dir, languages.toStdString())), recogniser);
        QCOMPARE(bool(create_structured_tesseract_ocr_engine(dir, languages.toStdString())), structured);
    }

    // Pins the steps of the factor by line height in pixels: 79 is still doubled while 80 is left
    // alone, and 50 and 60 fall on either side of the step from 3 to 2. A height of 1 still gives
    // 4, so tiny crops do not blow up without bound.
    void enlargement_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("factor");
        QTest::newRow("1") << 1 << 4;
        QTest::newRow("20") << 20 << 4;
        QTest::newRow("50") << 50 << 3;
        QTest::newRow("60") << 60 << 2;
        QTest::newRow("79") << 79 << 2;
        QTest::newRow("80") << 80 << 1;
    }

    void enlargement()
    {
        QFETCH(int, height);
        QFETCH(int, factor);
        QCOMPARE(detail::tesseract_enlargement_factor(height), factor);
    }

    void textCleanup()
    {
        QCOMPARE(detail::trim_recognized_text("  Текст\r\n"), std::string("Текст"));
        // The carriage return goes even from the middle of the text, while the inner space stays.
        // Vertical tab and form feed count as white space at the ends.
        QCOMPARE(detail::trim_recognized_text("\t a\r b \v\f"), std::string("a b"));
        // A no-break space is no ASCII white space.
        QCOMPARE(detail::trim_recognized_text("\xC2\xA0x\xC2\xA0"), std::string("\xC2\xA0x\xC2\xA0"));
        QCOMPARE(detail::trim_recognized_text(" \r\n "), std::string());
    }

    // Agreement is not equality: two identical strings still fail when they hold too few Cyrillic
    // letters. The longer rows fit an allowance of one slip per twelve letters: 21 letters pass
    // with one slip, 25 with two, and 36 against 39 with three, while a gap of two letters in 21
    // fails. Digits get no allowance. Some slips are Latin letters that look just like the
    // Cyrillic ones, so check the code points before retyping a row.
    void russianAgreement_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("agree");
        QTest::newRow("case") << "ЧЕРТЕЖ 12" << "Чертеж 12" << true;
        QTest::newRow("yo") << "ЧЕРТЁЖ 12" << "ЧЕРТЕЖ 12" << true;
        QTest::newRow("digits differ") << "ЧЕРТЕЖ 12" << "ЧЕРТЕЖ 13" << false;
        QTest::newRow("short key") << "ВИД 1" << "ВИД 1" << false;
        QTest::newRow("no cyrillic") << "ABCDEF" << "ABCDEF" << false;
        QTest::newRow("two slips in 12") << "ТЕХНИЧЕСКИЕ" << "ТЕХНИЧЕСКИИИ" << false;
        QTest::newRow("punctuation ignored") << "Общий вид, изделия." << "ОБЩИЙ ВИД ИЗДЕЛИЯ" << true;
        QTest::newRow("one slip in 21") << "Технические требования" << "Техничeские требования" << true;
        QTest::newRow("two slips in 25") << "Неуказанные предельные откл" << "Неуказанные предельние откп" << true;
        QTest::newRow("four slips in 21") << "Технические требования" << "Тexничecкие требования" << false;
        QTest::newRow("length gap") << "Технические требования" << "Технические требован" << false;
        QTest::newRow("three in 36") << "Неуказанные предельные отклонения размеров"
                                     << "Неуказанные предельные отклонения разме" << true;
    }

    void russianAgreement()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, agree);
        QCOMPARE(russian_ocr_readings_agree(a.toStdString(), b.toStdString()), agree);
        // The rule must not depend on which reading comes first, so each row is also tried the
        // other way round.
        QCOMPARE(russian_ocr_readings_agree(b.toStdString(), a.toStdString()), agree);
    }

    // The key holds upper-case letters and digits; the hyphen, the spaces and the bad byte FF drop
    // out. The Cyrillic count is 4 because Ѓ and Ӂ count along with Ё and Ж, though they are not
    // in the Russian alphabet. The digit is kept in the key and also listed on its own. Ё stays
    // distinct from Е here, even though the agreement rule accepts one for the other.
    void russianKeyAndDecoder()
    {
        const detail::RussianReadingKey key = detail::russian_reading_key("Ёж-1 ab ѓ Ӂ\xFF");
        QCOMPARE(key.key, std::u32string(U"ЁЖ1ABЃӁ"));
        QCOMPARE(key.cyrillic, 4);
        QCOMPARE(key.digits, std::string("1"));
        // Only the bad first byte goes: a cut-off lead keeps the ASCII after it.
        // A lead before ASCII, an overlong '/', a surrogate: each loses its first byte,
        // and the stray continuation bytes after it go one by one.
        QCOMPARE(detail::decode_utf8_strict("\xD0" "a\xC0\xAF\xED\xA0\x80Ж\xE6\x8A"), std::u32string(U"aЖ"));
    }

    // Rows come in pairs that differ in one trait. A space turns the refused ГОСТ2789-73 into an
    // accepted text; lower case makes a dashed word acceptable where capitals are not; and a
    // single long word in capitals passes while the short "Вид А" fails in spite of its space.
    void proseSignal_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("prose");
        QTest::newRow("prose") << "Общий вид изделия" << true;
        QTest::newRow("designation") << "ГОСТ2789-73" << false;
        QTest::newRow("dashed code") << "АБВ-ГДЕ" << false;
        QTest::newRow("one word") << "ПРИМЕЧАНИЕ" << true;
        QTest::newRow("lower case with dash") << "северо-запад" << true;
        QTest::newRow("too short") << "Вид А" << false;
        QTest::newRow("spaced designation") << "ГОСТ 2789-73" << true;
    }

    void proseSignal()
    {
        QFETCH(QString, text);
        QFETCH(bool, prose);
        QCOMPARE(has_russian_ocr_prose_signal(text.toStdString()), prose);
    }

    // The engine takes a factory for its Tesseract instances and a reader that is called per crop.
    // An empty factory leaves the engine to make real instances, while the reader given here only
    // notes its arguments, so the crops need no pixels.
    void workerThreads()
    {
        // Real instances, a recording reader: which instance and thread read each crop.
        std::mutex mutex;
        // Indexed by crop number. It is read without the lock once recognize has returned, because
        // the workers have ended by then.
        std::vector<Read> reads;
        const auto recorder = [&](tesseract::TessBaseAPI &api, const TextCrop &crop) {
            const std::lock_guard lock(mutex);
            // The crop's width carries its number, so a record lands in the right slot whichever
            // thread makes it. The slot exists only if crops() was called with a large enough
            // count before the reading.
            reads[std::size_t(crop.width)] = {&api, std::this_thread::get_id(), int(api.GetPageSegMode())};
            return RecognizedText{std::to_string(crop.width), 0.5};
        };
        // Also wipes the records of the previous run. As an argument of recognize it is evaluated
        // before the reading starts, so each check below sees only its own run.
        const auto crops = [&](int n) {
            reads.assign(std::size_t(n), Read{});
            std::vector<TextCrop> out;
            for (int i = 0; i < n; ++i)
                out.push_back(TextCrop{{}, i, 0});
            return out;
        };
        detail::TesseractOcrEngine eng(m_tessdata, "eng", {}, recorder);
        QVERIFY(eng.ready());
        // Seven crops are one too few for a second instance: they are read on the first, in the
        // caller's own thread.
        QCOMPARE(eng.recognize(crops(7), OcrOptions{}).size(), std::size_t(7));
        QCOMPARE(eng.instance_count(), std::size_t(1));
        for (const Read &r : reads) {
            QCOMPARE(r.thread, std::this_thread::get_id());
            QCOMPARE(r.mode, int(tesseract::PSM_SINGLE_LINE));
        }
        OcrOptions block;
        block.granularity = OcrGranularity::block;
        // The eighth crop brings in the second instance. The reading at index 5 must be "5", which
        // shows that results are put back in input order although two threads made them.
        const auto readings = eng.recognize(crops(8), block);
        QCOMPARE(readings[5].text, std::string("5"));
        QCOMPARE(eng.instance_count(), std::size_t(2));
        // Crops are dealt out by parity: 0, 2, 4 and 6 go to one instance and thread, 1, 3, 5 and
        // 7 to the other. Both instances must also have been switched to block mode, the second
        // one included.
        for (std::size_t i = 0; i < reads.size(); ++i) {
            QCOMPARE(reads[i].api, reads[i % 2].api);
            QCOMPARE(reads[i].thread, reads[i % 2].thread);
            QCOMPARE(reads[i].mode, int(tesseract::PSM_SINGLE_BLOCK));
        }
        QVERIFY(reads[0].api != reads[1].api);
        QVERIFY(reads[0].thread != reads[1].thread && reads[0].thread != std::this_thread::get_id());

        // The Russian lane always reads on one instance.
        detail::TesseractOcrEngine russian(m_tessdata, "rus+eng", {}, recorder);
        // Nine crops would be enough for two instances with eng, so the single instance here
        // follows from the language list and not from the number of crops.
        russian.recognize(crops(9), OcrOptions{});
        QCOMPARE(russian.instance_count(), std::size_t(1));
        QCOMPARE(reads[8].thread, std::this_thread::get_id());

        // A second instance that fails to start leaves the call on the first.
        int made = 0;
        detail::TesseractOcrEngine single(
            m_tessdata, "eng",
            [&]() -> detail::TessApi {
                // The first call gives a working instance and later calls give none, which
                // imitates a second start that fails.
                return made++ == 0 ? detail::create_tesseract_api(m_tessdata, "eng") : nullptr;
            },
            recorder);
        single.recognize(crops(8), OcrOptions{});
        // Two calls of the factory show that the second instance really was tried. The last crop
        // still gets read, on the calling thread.
        QCOMPARE(made, 2);
        QCOMPARE(single.instance_count(), std::size_t(1));
        QCOMPARE(reads[7].thread, std::this_thread::get_id());

        // A worker's exception comes back as it was thrown, after both workers end.
        std::vector<int> done(8, 0);
        detail::TesseractOcrEngine failing(m_tessdata, "eng", {}, [&](tesseract::TessBaseAPI &, const TextCrop &crop) {
            if (crop.width == 3)
                throw WorkerError("crop 3 failed");
            // Two workers write to this vector without a lock. That is allowed because they touch
            // different int elements; a vector of bool packs its elements into shared words, so
            // there it would be a data race.
            done[std::size_t(crop.width)] = 1;
            return RecognizedText{};
        });
        QVERIFY_THROWS_EXCEPTION(WorkerError, failing.recognize(crops(8), OcrOptions{}));
        // The odd worker reads crop 1, throws at 3 and leaves 5 and 7 unread, while the even
        // worker still finishes 0, 2, 4 and 6. The vector can be compared here because both have
        // ended before the exception reaches the caller.
        QCOMPARE(done, (std::vector<int>{1, 1, 1, 0, 1, 0, 1, 0}));
    }

    // Runs each reader on a thread with a name of its own and then counts the threads with that
    // name: one means that the reading left no OpenMP team behind.
    void openmpStaysOnCallingThread()
    {
        // The ctest environment sets no OMP_THREAD_LIMIT here: the engines must
        // keep Tesseract's OpenMP regions on the reading thread by themselves.
        // A runtime's team threads live as long as the thread that started
        // them and are born with its name, so the reading runs on a thread of
        // a name no other thread has, which stays alive while the threads of
        // that name are counted. Threads of the rest of the process (pools
        // and lent sessions of other cases) may come and go meanwhile.
        QVERIFY(!qEnvironmentVariableIsSet("OMP_THREAD_LIMIT"));
        // Linux limits a thread name to 15 characters and refuses a longer one. This has 13; a
        // name over the limit would not be set and the count would stay at 0.
        const QByteArray probeName("tessomp-probe");
        const auto threadsNamedProbe = [&probeName] {
            int named = 0;
            const QDir tasks(QStringLiteral("/proc/self/task"));
            for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
                // The kernel ends the name with a newline, hence the trimming. A thread that exits
                // between the listing and the opening has no file left and is simply not counted.
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == probeName)
                    ++named;
            }
            return named;
        };
        // The count below means something only if the name is not in use beforehand.
        QCOMPARE(threadsNamedProbe(), 0);
        const QStringList lines{QStringLiteral("Material: Q235 steel, thickness 12 mm"),
                                QStringLiteral("Surface roughness Ra 3.2 unless noted"),
                                QStringLiteral("Check flange alignment before welding")};
        const TextCrop page = cropFromImage(printedLines(lines, 1000, 36, 90));
        auto engine = create_tesseract_ocr_engine(m_dir);
        auto structured = create_structured_tesseract_ocr_engine(m_dir);
        QVERIFY(engine && structured);
        OcrOptions block;
        block.granularity = OcrGranularity::block;
        // The calls are wrapped in functions so that they run on the named thread; the engines
        // themselves are made before it starts.
        const std::vector<std::pair<const char *, std::function<std::string()>>> readers{
            {"crop reader", [&] { return engine->recognize({page}, block)[0].text; }},
            {"layout reader",
             [&] {
                 const StructuredOcrLayout layout =
                     dynamic_cast<IStructuredOcrEngine &>(*structured).recognize_structured_layout(page, OcrOptions{});
                 // A page with no lines gives an empty text, which then fails the text check
                 // below; front() on an empty vector would be undefined.
                 return layout.lines.empty() ? std::string() : layout.lines.front().text;
             }},
        };
        for (const auto &[name, read] : readers) {
            std::string text;
            std::mutex mutex;
            std::condition_variable changed;
            bool readDone = false;
            bool counted = false;
            std::thread reader([&] {
                ::pthread_setname_np(::pthread_self(), probeName.constData());
                text = read();
                // The text is written before the lock is taken and the flag is set under it, so
                // the test thread sees the finished text once it sees the flag. The thread then
                // waits here, because its team threads could go away with it before they are
                // counted.
                std::unique_lock<std::mutex> lock(mutex);
                readDone = true;
                changed.notify_all();
                changed.wait(lock, [&] { return counted; });
            });
            // The checks below return from the slot when they fail. Without this guard the thread
            // would then be destroyed while still joinable, which ends the whole process. It is
            // declared after the mutex, the condition and the thread, so it runs before they are
            // destroyed.
            const auto release = qScopeGuard([&] {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    counted = true;
                }
                changed.notify_all();
                reader.join();
            });
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Testing the flag covers a reader that finishes before this wait begins, as well
                // as spurious wake-ups.
                changed.wait(lock, [&] { return readDone; });
            }
            // The reader alone: helper threads it joined may take a moment to
            // leave the task list, a team thread never does while it lives.
            QTRY_COMPARE_WITH_TIMEOUT(threadsNamedProbe(), 1, 30000);
            // Makes sure that the page was really read; a reader that gave up early would also
            // leave no extra threads.
            QVERIFY2(QString::fromStdString(text).contains(QStringLiteral("Q235")), name);
        }
    }

    // A crop that cannot be read gives an empty reading with confidence 0 and not an error, so a
    // caller can still match readings to crops by index.
    void unusableCrops()
    {
        auto engine = create_tesseract_ocr_engine(m_dir);
        auto structured = create_structured_tesseract_ocr_engine(m_dir);
        QVERIFY(engine && structured);
        TextCrop shortBuffer = cropFromImage(printedLines({QStringLiteral("steel")}, 200, 40, 60));
        // One byte less than the width and height call for. An engine that trusted the dimensions
        // would read past the end of the buffer.
        shortBuffer.pixels.pop_back();
        for (IOcrEngine *e : {engine.get(), structured.get()}) {
            QVERIFY(e->recognize({}, OcrOptions{}).empty());
            // The second crop is default constructed, with no pixels at all. It must still get an
            // entry, hence the size of 2.
            const auto readings = e->recognize({shortBuffer, TextCrop{}}, OcrOptions{});
            QCOMPARE(readings.size(), std::size_t(2));
            QCOMPARE(readings[0].text, std::string());
            QCOMPARE(readings[0].confidence, 0.0);
        }
        QVERIFY(dynamic_cast<IStructuredOcrEngine &>(*structured).recognize_structured(shortBuffer, OcrOptions{}).empty());
        const StructuredOcrLayout none =
            dynamic_cast<IStructuredOcrEngine &>(*structured).recognize_structured_layout(shortBuffer, OcrOptions{});
        QVERIFY(none.lines.empty() && none.words.empty());
        // Only the structured engine has the optional capabilities.
        QVERIFY(!dynamic_cast<IStructuredOcrEngine *>(engine.get()));
        QVERIFY(!dynamic_cast<IWordLexicon *>(engine.get()));
    }

    // Readings are judged by russian_ocr_readings_agree and not by equality, so a stray slip in a
    // long line passes while a wrong digit in the steel or standard number does not.
    void russianLines()
    {
        const QStringList truth{QStringLiteral("Технические требования"), QStringLiteral("Общий вид изделия"),
                                QStringLiteral("Сталь 45 ГОСТ 1050-88"),
                                QStringLiteral("Неуказанные предельные отклонения")};
        auto engine = create_tesseract_ocr_engine(m_dir, "rus+eng");
        QVERIFY(engine);
        std::vector<TextCrop> lines;
        for (const QString &line : truth)
            lines.push_back(cropFromImage(printedLines({line}, 900, 44, 90)));
        const auto readings = engine->recognize(lines, OcrOptions{});
        for (qsizetype i = 0; i < truth.size(); ++i) {
            const std::string read = readings[std::size_t(i)].text;
            QVERIFY2(russian_ocr_readings_agree(read, truth[i].toStdString()), read.c_str());
            QVERIFY(readings[std::size_t(i)].confidence > 0.5);
        }
        // The same lines as one block.
        OcrOptions block;
        block.granularity = OcrGranularity::block;
        const auto page = engine->recognize({cropFromImage(printedLines(truth, 900, 44, 90))}, block);
        const QStringList blockLines = QString::fromStdString(page[0].text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Has to come before the loop: it returns on a mismatch, so the index below stays inside
        // blockLines.
        QCOMPARE(blockLines.size(), truth.size());
        for (qsizetype i = 0; i < truth.size(); ++i)
            QVERIFY2(russian_ocr_readings_agree(blockLines[i].toStdString(), truth[i].toStdString()),
                     qPrintable(blockLines[i]));
    }

    // A crop with R = G = B everywhere goes to Tesseract as its one channel;
    // any other pixel keeps the crop RGB.
    void greyChannel()
    {
        TextCrop crop = cropFromImage(printedLines({QStringLiteral("Flange DN50")}, 300, 30, 50));
        const std::vector<std::uint8_t> grey = detail::grey_channel(crop);
        // One byte per pixel, where the crop has three.
        QCOMPARE(grey.size(), crop.pixels.size() / 3);
        for (std::size_t i = 0; i < grey.size(); ++i)
            QCOMPARE(grey[i], crop.pixels[i * 3]);
        // A change by a single level in the very last byte has to be noticed, so the scan may
        // neither stop early nor allow for near-grey pixels.
        crop.pixels[crop.pixels.size() - 1] ^= 1; // the last pixel's blue
        QVERIFY(detail::grey_channel(crop).empty());
        QVERIFY(detail::grey_channel(TextCrop{{0, 0}, 1, 1}).empty());
    }

    // Tesseract reads a grey crop given as one channel exactly as it reads
    // it in RGB: every level's boxes, confidences and texts, in each mode the
    // readers use, on clean print, small print enlarged, grain and grey paper.
    void greyReadsAsRgb_data()
    {
        // The paper column is the level that white is scaled to, grain is the spread of the noise
        // added to each pixel, and a factor above 1 prints the line small and enlarges it before
        // reading.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("grain");
        QTest::addColumn<int>("paper");
        QTest::addColumn<int>("factor");
        QTest::newRow("line") << int(tesseract::PSM_SINGLE_LINE) << 0 << 255 << 1;
        QTest::newRow("small line enlarged") << int(tesseract::PSM_SINGLE_LINE) << 0 << 255 << 3;
        QTest::newRow("grainy line") << int(tesseract::PSM_SINGLE_LINE) << 40 << 230 << 1;
        QTest::newRow("block on grey paper") << int(tesseract::PSM_SINGLE_BLOCK) << 12 << 182 << 1;
        QTest::newRow("sparse page") << int(tesseract::PSM_SPARSE_TEXT) << 24 << 240 << 1;
    }
    void greyReadsAsRgb()
    {
        QFETCH(int, mode);
        QFETCH(int, grain);
        QFETCH(int, paper);
        QFETCH(int, factor);
        const QStringList lines{QStringLiteral("Material: Q235 steel, thickness 12 mm"),
                                QStringLiteral("BOLT M12-30A DN50MM 2024-02-29")};
        TextCrop crop = cropFromImage(printedLines(mode == tesseract::PSM_SINGLE_LINE ? lines.mid(0, 1) : lines, 900,
                                                   factor > 1 ? 12 : 36, factor > 1 ? 20 : 60));
        // A fixed seed with a simple generator gives the same grain on each run. The
        // multiplication is meant to overflow: unsigned arithmetic wraps by definition.
        std::uint32_t noise = 12345;
        for (std::size_t i = 0; i < crop.pixels.size(); i += 3) {
            noise = noise * 1103515245u + 12345u;
            // With paper 230 and grain 40, a white pixel becomes 230 plus 0 to 39 minus 20, so 210
            // to 249. The clamp keeps dark ink from going below 0.
            const int v = std::clamp(crop.pixels[i] * paper / 255 + int((noise >> 16) % 256) * grain / 256 - grain / 2,
                                     0, 255);
            // The same value goes into the three channels, so the crop stays grey despite the
            // noise.
            crop.pixels[i] = crop.pixels[i + 1] = crop.pixels[i + 2] = std::uint8_t(v);
        }
        if (factor > 1)
            crop = detail::enlarge_crop(crop, factor);
        // Without a grey channel the second reading would also be made in RGB, and the comparison
        // would prove nothing.
        QVERIFY(!detail::grey_channel(crop).empty());
        detail::TessApi api = detail::create_tesseract_api(m_tessdata, "eng");
        QVERIFY(api);
        api->SetPageSegMode(tesseract::PageSegMode(mode));
        const auto tsv = [&] {
            // The resolution belongs to the image that is set, so it has to be given again after
            // each SetImage. A fixed value keeps Tesseract from estimating one.
            api->SetSourceResolution(300);
            // Tesseract hands over an array allocated with new[], which the caller must free with
            // delete[]; the pointer is null when recognition fails.
            const std::unique_ptr<char[]> text(api->GetTSVText(0));
            const std::string out = std::string(text ? text.get() : "") + "mean " + std::to_string(api->MeanTextConf());
            // Drops the results and the image, so the next reading on the same instance starts
            // afresh.
            api->Clear();
            return out;
        };
        api->SetImage(crop.pixels.data(), crop.width, crop.height, 3, crop.width * 3);
        const std::string rgb = tsv();
        detail::set_tesseract_image(*api, crop);
        const std::string grey = tsv();
        // Two empty readings would also be equal, so a known word must have been found. The
        // single-line rows print only the Q235 line.
        QVERIFY(rgb.find("Q235") != std::string::npos || rgb.find("M12") != std::string::npos);
        QCOMPARE(grey, rgb);
    }

    // Small print is enlarged before Tesseract reads it: a grey line enlarged
    // as one channel gives the bytes of the RGB enlargement's channels and
    // the same reading; a coloured line is enlarged and read in RGB.
    void enlargedGreyReadsAsEnlargedRgb_data()
    {
        QTest::addColumn<bool>("colour");
        QTest::addColumn<int>("factor");
        QTest::newRow("grey, twice") << false << 2;
        QTest::newRow("grey, four times") << false << 4;
        QTest::newRow("red ink, three times") << true << 3;
    }
    void enlargedGreyReadsAsEnlargedRgb()
    {
        QFETCH(bool, colour);
        QFETCH(int, factor);
        TextCrop crop = cropFromImage(printedLines({QStringLiteral("Flange DN50 PN16, bolts M16x65")}, 420, 14, 24));
        // Raises red by 120 with a cap at 255: black ink becomes 120, 0, 0 and white paper stays
        // white, so only the ink has colour.
        if (colour)
            for (std::size_t i = 0; i < crop.pixels.size(); i += 3)
                crop.pixels[i] = std::uint8_t(std::min(255, crop.pixels[i] + 120));
        const TextCrop large = detail::enlarge_crop(crop, factor);
        const std::vector<std::uint8_t> grey = detail::grey_channel(crop);
        QCOMPARE(grey.empty(), colour);
        if (!colour) {
            // The one-channel enlargement must match the RGB one sample by sample. The loop
            // compares with the first and third channels and stops at the first difference, naming
            // its position and both values.
            const std::vector<std::uint8_t> plane = detail::enlarge_pixels(grey.data(), crop.width, crop.height, 1, factor);
            QCOMPARE(plane.size(), large.pixels.size() / 3);
            for (std::size_t i = 0; i < plane.size(); ++i)
                if (plane[i] != large.pixels[i * 3] || plane[i] != large.pixels[i * 3 + 2])
                    QFAIL(qPrintable(QStringLiteral("sample %1: %2, not %3").arg(i).arg(plane[i]).arg(large.pixels[i * 3])));
        }
        detail::TessApi api = detail::create_tesseract_api(m_tessdata, "eng");
        QVERIFY(api);
        api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
        // The reference is read from the enlargement's three channels, past
        // any one-channel path.
        api->SetImage(large.pixels.data(), large.width, large.height, 3, large.width * 3);
        api->SetSourceResolution(300);
        const std::unique_ptr<char[]> text(api->GetUTF8Text());
        QVERIFY(text);
        const std::string rgb = detail::trim_recognized_text(text.get());
        // Tesseract gives the mean confidence as a whole number from 0 to 100, so 93 becomes 0.93.
        // The clamp keeps the result between 0 and 1.
        const double rgbConfidence = std::clamp(api->MeanTextConf() / 100.0, 0.0, 1.0);
        api->Clear();
        // Gets the small crop and not the enlarged one: enlarging is part of what this function
        // does. It runs on the same instance as the reference, so both readings share the model
        // and the page mode.
        const RecognizedText read = detail::recognize_enlarged_with_api(*api, crop, factor);
        QVERIFY2(rgb.find("DN50") != std::string::npos, rgb.c_str());
        QCOMPARE(read.text, rgb);
        QCOMPARE(read.confidence, rgbConfidence);
    }

    // Reads one page in several ways and checks them against the print and against each other. The
    // Chinese line at the top is part of the page, but the loops over the printed lines start at
    // 1, so no check asks for its text.
    void structuredItems()
    {
        const QStringList lines{QStringLiteral("技术要求"), QStringLiteral("Material: Q235 steel, thickness 12 mm"),
                                QStringLiteral("BOLT M12-30A DN50MM 2024-02-29"),
                                QStringLiteral("Surface roughness of the flange")};
        std::vector<PrintedLine> printed;
        // Also fills printed with the text and the ink box of each line, which are the truth for
        // the checks below.
        const TextCrop page = cropFromImage(printedLines(lines, 1000, 36, 90, &printed));
        auto engine = create_structured_tesseract_ocr_engine(m_dir);
        auto *structured = dynamic_cast<IStructuredOcrEngine *>(engine.get());
        QVERIFY(structured);

        const auto items = structured->recognize_structured(page, OcrOptions{});
        QStringList seen;
        for (const auto &item : items) {
            seen << QString::fromStdString(item.text);
            QVERIFY(item.x1 > item.x0 && item.y1 > item.y0 && item.confidence >= 0 && item.confidence <= 1);
        }
        for (std::size_t l = 1; l < printed.size(); ++l) {
            const auto found = std::find_if(items.begin(), items.end(), [&](const auto &item) {
                return folded(QString::fromStdString(item.text)) == folded(printed[l].text);
            });
            QVERIFY2(found != items.end(), qPrintable(seen.join(QLatin1Char('|'))));
            const QRectF box(QPointF(found->x0, found->y0), QPointF(found->x1, found->y1));
            // The overlap allows for a few pixels of difference at the edges but fails a box that
            // takes in a neighbouring line.
            QVERIFY2(iou(box, QRectF(printed[l].inkBox)) >= 0.7, qPrintable(printed[l].text));
        }

        OcrOptions words;
        words.granularity = OcrGranularity::word;
        QStringList wordTexts;
        for (const auto &item : structured->recognize_structured(page, words))
            wordTexts << QString::fromStdString(item.text);
        const QString joined = wordTexts.join(QLatin1Char(' '));
        // A substring test, so whatever was read from the Chinese line may stand before the
        // expected words. It still requires the words of a line to come out together and in order.
        for (std::size_t l = 1; l < printed.size(); ++l)
            QVERIFY2(joined.contains(folded(printed[l].text)), qPrintable(joined));

        // One reading of the page gives the lines and the words the two granularities give.
        const StructuredOcrLayout both = structured->recognize_structured_layout(page, OcrOptions{});
        // Confidences and corners are compared exactly, because the values should come from the
        // same kind of reading. With both end iterators given, std::equal also returns false when
        // the lengths differ.
        const auto same = [](const std::vector<StructuredOcrWord> &a, const std::vector<StructuredOcrWord> &b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
                return x.text == y.text && x.confidence == y.confidence && x.x0 == y.x0 && x.y0 == y.y0
                       && x.x1 == y.x1 && x.y1 == y.y1;
            });
        };
        QVERIFY(same(both.lines, items));
        QVERIFY(same(both.words, structured->recognize_structured(page, words)));

        // A line crop read with the crop interface keeps Tesseract's spaces.
        const auto read = engine->recognize({cropFromImage(printedLines({lines[2]}, 1000, 36, 60))}, OcrOptions{});
        QCOMPARE(folded(QString::fromStdString(read[0].text)), folded(lines[2]));
    }

    // Case does not matter for a word that is known. A digit, a hyphen or a letter outside ASCII
    // makes the answer false, even where the rest is a proper word, as in steel2.
    void lexicon_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("known");
        QTest::newRow("lower") << "steel" << true;
        QTest::newRow("mixed case") << "Flange" << true;
        QTest::newRow("upper") << "BOLT" << true;
        QTest::newRow("misspelt") << "bollt" << false;
        QTest::newRow("nonsense") << "Xyzzyq" << false;
        QTest::newRow("digit") << "steel2" << false;
        QTest::newRow("hyphen") << "anti-rust" << false;
        QTest::newRow("non-ascii") << "stéel" << false;
        QTest::newRow("cyrillic") << "сталь" << false;
        QTest::newRow("empty") << "" << false;
    }

    void lexicon()
    {
        QFETCH(QString, word);
        QFETCH(bool, known);
        // The slot runs once per row, so the engine is kept in a member and its model is loaded
        // only once. If the creation fails, the cast of the null pointer gives null and the check
        // below reports it.
        if (!m_structured)
            m_structured = create_structured_tesseract_ocr_engine(m_dir);
        auto *lexicon = dynamic_cast<IWordLexicon *>(m_structured.get());
        QVERIFY(lexicon);
        QCOMPARE(lexicon->is_dictionary_word(word.toStdString()), known);
    }

    // A page fed in each way round is turned upright by the clockwise
    // quarter turns that undo it; a blank or tiny page, or a folder without
    // the orientation data, is left as it is.
    void pageOrientation_data()
    {
        // A page turned a quarter to the left needs one clockwise turn to stand upright again, so
        // turns is the angle divided by 90. The last row is turned as well, yet must give 0,
        // because its folder has no orientation data.
        QTest::addColumn<int>("counterClockwise");
        QTest::addColumn<bool>("withData");
        QTest::addColumn<int>("turns");
        QTest::newRow("upright") << 0 << true << 0;
        QTest::newRow("quarter left") << 90 << true << 1;
        QTest::newRow("upside down") << 180 << true << 2;
        QTest::newRow("quarter right") << 270 << true << 3;
        QTest::newRow("no orientation data") << 90 << false << 0;
    }
    void pageOrientation()
    {
        QFETCH(int, counterClockwise);
        QFETCH(bool, withData);
        QFETCH(int, turns);
        QVERIFY2(QFile::exists(QString::fromStdString(m_tessdata + "/osd.traineddata")),
                 "tessdata/osd.traineddata missing: install tesseract-ocr-osd, then cmake");
        const QStringList lines{QStringLiteral("General Notes"), QStringLiteral("Remove all burrs and sharp edges"),
                                QStringLiteral("Surface roughness Ra 3.2 unless noted"),
                                QStringLiteral("Tighten bolts in a cross pattern"),
                                QStringLiteral("Hydrostatic test pressure 1.6 MPa"),
                                QStringLiteral("Paint with two coats of primer"),
                                QStringLiteral("All dimensions are in millimetres"),
                                QStringLiteral("Check flange alignment before welding")};
        const QImage upright = printedLines(lines, 1240, 40, 80).convertToFormat(QImage::Format_Grayscale8);
        // QTransform turns clockwise on screen for a positive angle.
        QImage page = upright.transformed(QTransform().rotate(-counterClockwise)).convertToFormat(
            QImage::Format_Grayscale8);
        std::vector<std::uint8_t> gray;
        // Copied row by row because QImage pads each row to a multiple of 4 bytes, while the
        // detector is given only a width and a height. A row of 1001 pixels takes 1004 bytes in
        // the image; copying the whole block would shift each following row by 3.
        for (int y = 0; y < page.height(); ++y)
            gray.insert(gray.end(), page.constScanLine(y), page.constScanLine(y) + page.width());
        // The folder with only Russian data also lacks osd.traineddata, so it serves for the row
        // without orientation data.
        const std::string tessdata = withData ? m_tessdata : m_russianOnly.filePath(QStringLiteral("tessdata")).toStdString();
        QCOMPARE(detect_upright_quarter_turns(tessdata, gray.data(), page.width(), page.height(), 300), turns);
        if (!withData)
            return;
        const std::vector<std::uint8_t> blank(gray.size(), 255);
        QCOMPARE(detect_upright_quarter_turns(tessdata, blank.data(), page.width(), page.height(), 300), 0);
        // The same buffer, declared as 16 x 16: only its first 256 bytes count as the page, which
        // is too little to judge.
        QCOMPARE(detect_upright_quarter_turns(tessdata, gray.data(), 16, 16, 300), 0);
        QCOMPARE(detect_upright_quarter_turns(tessdata, nullptr, page.width(), page.height(), 300), 0);
    }

    // Runs the built program as a separate process, so the argument parsing, the output format and
    // the exit codes are covered along with the engines.
    void toolRuns()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString page = tmp->filePath(QStringLiteral("page.png"));
        const QString russian = tmp->filePath(QStringLiteral("russian.png"));
        QVERIFY(printedLines({QStringLiteral("Material: Q235 steel, thickness 12 mm"), QStringLiteral("Surface roughness")},
                             900, 36, 90)
                    .save(page));
        QVERIFY(printedLines({QStringLiteral("Общий вид изделия")}, 700, 44, 90).save(russian));
        const QString doctool = TestSupport::binDir() + QStringLiteral("/doctool");

        auto result = TestSupport::run(doctool, {"ocr", "words", page});
        QCOMPARE(result.exitCode, 0);
        QStringList words;
        for (const QString &line : QString::fromUtf8(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            // Each word is one line of six fields separated by tabs. The check returns on another
            // count, so the indexes 4 and 5 below exist; they hold the confidence with three
            // decimals and the word.
            QCOMPARE(fields.size(), 6);
            QVERIFY(fields[4].contains(QRegularExpression(QStringLiteral("^[01]\\.\\d{3}$"))));
            words << fields[5];
        }
        QCOMPARE(words.join(QLatin1Char(' ')), QStringLiteral("Material: Q235 steel, thickness 12 mm Surface roughness"));

        // The second input is a 10 x 10 corner of the page. It still has to give its own line of
        // output, so two inputs make two lines. The Russian text is taken from after the first
        // tab.
        result = TestSupport::run(doctool, {"ocr", "read", "--engine", "tesseract:rus+eng", russian,
                                            "--granularity", "line", page + "@0,0,10,10"});
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = QString::fromUtf8(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(russian_ocr_readings_agree(lines[0].section(QLatin1Char('\t'), 1).toStdString(), "Общий вид изделия"),
                 qPrintable(lines[0]));

        result = TestSupport::run(doctool, {"ocr", "lexicon", "steel", "bollt"});
        // An unknown word is an answer and not a failure, so the exit code stays 0 and the verdict
        // is the 0 in the output.
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QByteArray("steel\t1\nbollt\t0\n"));
        // The structured engine refuses the trailing plus, as languageLists shows; here the
        // refusal must come out as exit code 2 and a message. Only the end of the error output is
        // compared, so other messages may come before it.
        result = TestSupport::run(doctool, {"ocr", "read", "--engine", "structured:rus+", page});
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.endsWith("doctool: engine unavailable: structured:rus+\n"));
    }

private:
    // Set once by initTestCase and only read afterwards. The factories take this folder, while the
    // detail functions and the orientation detector take the tessdata folder inside it.
    std::string m_dir;
    std::string m_tessdata;
    // Deleted with the test object. That removes the link inside it and not the model file the
    // link points to.
    QTemporaryDir m_russianOnly;
    // Filled by the first row of lexicon and used again by the rows after it.
    std::unique_ptr<IOcrEngine> m_structured;
};

} // namespace

// The class sits in an unnamed namespace, so code elsewhere gets the test only through this
// function and sees it as a plain QObject.
std::unique_ptr<QObject> makeTesseractTest()
{
    return std::make_unique<TesseractTest>();
}

#include "tst_Tesseract.moc"
