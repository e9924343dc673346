/*
 * Tests which font families are chosen for translated text, and which notes explain a fallback.
 * For the table of cases, makeFontSet builds a temporary folder with links to a few font files and
 * a fontconfig file, and doctool runs as a child process under that environment. A probe program
 * first confirms that such a process sees the linked families and no others. The last test stays
 * in the test process and calls the font service and text rules from several threads, comparing
 * them with results computed beforehand on one thread.
 */
#include "OfficeTextTests.h"

#include "office/DocumentFontService.h"
#include "office/DocumentMissedTranslationDetector.h"
#include "office/DocumentProtection.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <thread>
#include <vector>

namespace {

// Debian font files: DejaVu Sans lacks U+4E2D and U+FF0C; the Noto CJK
// collection holds the SC, TC, HK, JP and KR families, proportional and mono.
struct FontFile
{
    const char *key;
    const char *path;
    // Has to name every family in the file, because the probe test compares the linked families
    // with the seen ones as exact sets.
    QStringList families;
};

const QList<FontFile> &fontFiles()
{
    static const QList<FontFile> files = {
        {"dejavu", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", {QStringLiteral("DejaVu Sans")}},
        {"liberation", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
         {QStringLiteral("Liberation Sans")}},
        {"cjk", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
         {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Noto Sans CJK HK"),
          QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans CJK KR"), QStringLiteral("Noto Sans Mono CJK SC"),
          QStringLiteral("Noto Sans Mono CJK TC"), QStringLiteral("Noto Sans Mono CJK HK"),
          QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("Noto Sans Mono CJK KR")}},
    };
    return files;
}

// A fontconfig file that knows only links to the chosen font files, with a
// cache of its own. Qt reads the font list once per process, so every case
// runs in a process of its own under such a file.
struct FontSet
{
    // Owns the folder with the links, the configuration and the cache. They are deleted together
    // with the FontSet, so it must outlive the child process that uses them.
    std::unique_ptr<QTemporaryDir> dir;
    QStringList families;
    // Empty on success. When it is set, fonts.conf has not been written, so callers check it
    // before they use environment().
    QString error;

    QStringList environment() const
    {
        return {QStringLiteral("FONTCONFIG_FILE=") + dir->filePath(QStringLiteral("fonts.conf")),
                QStringLiteral("QT_QPA_PLATFORM=offscreen")};
    }
};

// Links the files named by keys into a new folder and collects their families in the same order. A
// key that matches no entry adds nothing and sets no error, so a misspelt key shows up as a
// smaller font set.
FontSet makeFontSet(const QStringList &keys)
{
    FontSet set;
    set.dir = TestSupport::makeTempDir();
    const QDir root(set.dir->path());
    root.mkpath(QStringLiteral("fonts"));
    root.mkpath(QStringLiteral("cache"));
    for (const QString &key : keys) {
        for (const FontFile &file : fontFiles()) {
            if (key != QLatin1String(file.key))
                continue;
            const QString target = QString::fromLatin1(file.path);
            // Checked first because a symbolic link can be created to a file that does not exist;
            // the gap would then appear later as a puzzling font choice.
            if (!QFile::exists(target)) {
                set.error = QStringLiteral("font file missing: ") + target + QStringLiteral(" (scripts/install-deps)");
                return set;
            }
            QFile::link(target, root.filePath(QStringLiteral("fonts/") + QFileInfo(target).fileName()));
            set.families += file.families;
        }
    }
    // The configuration includes no other file, which keeps the system's font folders and
    // substitution rules out. Both paths are filled in by one arg call, so a percent sign in the
    // first path is not taken for a placeholder.
    const QString conf = QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                        "<fontconfig>\n  <dir>%1</dir>\n  <cachedir>%2</cachedir>\n</fontconfig>\n")
                             .arg(root.filePath(QStringLiteral("fonts")), root.filePath(QStringLiteral("cache")));
    TestSupport::writeFile(root.filePath(QStringLiteral("fonts.conf")), conf.toUtf8());
    return set;
}

// The expected note is spelled out in full and compared exactly, so a change of its wording in the
// service has to be repeated here. The same holds for the East Asian note.
QString latinNote()
{
    return QStringLiteral("No installed portable font covered every translated Latin/Cyrillic character; Arial was "
                          "written as the cross-platform Office fallback");
}

QString eastAsianNote(const QString &font)
{
    return QStringLiteral("No installed East Asian font covered every translated character; %1 was written as the "
                          "target-language Office fallback")
        .arg(font);
}

class DocumentFontTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What the cases below rely on: a fresh process sees only the linked
    // families, and a family that is not installed still yields a valid raw
    // font (of another family), so installation must be tested first.
    void privateFontSetIsAllAProcessSees()
    {
        const FontSet set = makeFontSet({QStringLiteral("dejavu"), QStringLiteral("liberation"), QStringLiteral("cjk")});
        QVERIFY2(set.error.isEmpty(), qPrintable(set.error));
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/office_text_font_probe"), {QStringLiteral("Arial")}, {}, 120000,
            set.environment());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonObject probe = QJsonDocument::fromJson(run.out).object();
        QSet<QString> seen;
        for (const QJsonValue &family : probe.value(QStringLiteral("families")).toArray())
            seen.insert(family.toString());
        // Generic names that may be listed although no linked file carries them. They are
        // subtracted from the seen families, so they are allowed but not required.
        const QSet<QString> aliases{QStringLiteral("Sans Serif"), QStringLiteral("Serif"), QStringLiteral("Monospace")};
        const QSet<QString> linked(set.families.cbegin(), set.families.cend());
        QCOMPARE(seen - aliases, linked);
        QVERIFY(probe.value(QStringLiteral("rawValid")).toBool());
        QVERIFY(!probe.value(QStringLiteral("rawFamily")).toString().isEmpty());
        // Arial is not among the linked families, so a valid raw font for it must report some
        // other family. Validity alone therefore says nothing about whether a font is installed.
        QVERIFY(probe.value(QStringLiteral("rawFamily")).toString() != QStringLiteral("Arial"));
    }

    // The first four columns are the input of a case: font files, target language, requested font
    // and texts. The last three are the expected Latin font, East Asian font and notes.
    void resolve_data()
    {
        QTest::addColumn<QStringList>("fonts");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("latin");
        QTest::addColumn<QString>("eastAsian");
        QTest::addColumn<QStringList>("notes");

        const QStringList all{QStringLiteral("dejavu"), QStringLiteral("liberation"), QStringLiteral("cjk")};
        const QStringList western{QStringLiteral("dejavu"), QStringLiteral("liberation")};
        const QString sc = QStringLiteral("Noto Sans CJK SC");
        const QString liberation = QStringLiteral("Liberation Sans");
        // The request has spaces around it and mixed case, yet the result carries the installed
        // spelling. An East Asian font is named even though the text has no such characters.
        QTest::newRow("requested font, any letter case") << all << QStringLiteral("en") << QStringLiteral(" liberation SANS ")
                                                         << QStringList{QStringLiteral("Hello, world")} << liberation << sc
                                                         << QStringList();
        // Other rows with the same fonts and no usable request end at Liberation Sans, so DejaVu
        // Sans here shows that the request wins.
        QTest::newRow("requested DejaVu before the list") << all << QStringLiteral("en") << QStringLiteral("DejaVu Sans")
                                                          << QStringList{QStringLiteral("Hello")}
                                                          << QStringLiteral("DejaVu Sans") << sc << QStringList();
        // Were the dot merely stripped, DejaVu Sans would be the result. The row also shows that
        // the Chinese characters are not demanded of the Latin font.
        QTest::newRow("name beginning with a dot is ignored") << all << QStringLiteral("zh-CN")
                                                              << QStringLiteral(".DejaVu Sans")
                                                              << QStringList{QStringLiteral("中文 text")} << liberation << sc
                                                              << QStringList();
        // Yu Gothic is not installed; its name is written anyway, and the note says so.
        QTest::newRow("no Japanese font") << western << QStringLiteral("ja") << QString()
                                          << QStringList{QStringLiteral("日本語のテキスト")} << liberation
                                          << QStringLiteral("Yu Gothic") << QStringList{eastAsianNote(QStringLiteral("Yu Gothic"))};
        QTest::newRow("Japanese font installed") << all << QStringLiteral("ja-JP") << QString()
                                                 << QStringList{QStringLiteral("日本語のテキスト")} << liberation
                                                 << QStringLiteral("Noto Sans CJK JP") << QStringList();
        // The fullwidth comma does count for the Latin font, unlike the characters around it.
        // Neither Western font has it, so Arial is written with a note, while the East Asian
        // choice succeeds without one.
        QTest::newRow("fullwidth commas no Latin font has")
            << all << QStringLiteral("zh-CN") << QString() << QStringList{QStringLiteral("中文，测试")}
            << QStringLiteral("Arial") << sc << QStringList{latinNote()};
        // With no characters to cover, the preferred installed fonts stand and no note is due.
        QTest::newRow("no texts") << QStringList{QStringLiteral("liberation"), QStringLiteral("cjk")} << QStringLiteral("ko")
                                  << QString() << QStringList() << liberation << QStringLiteral("Noto Sans CJK KR")
                                  << QStringList();
        // For a Chinese target the requested font fills both slots, even though it is the Japanese
        // family.
        QTest::newRow("requested font for East Asian text in zh")
            << all << QStringLiteral("zh-TW") << QStringLiteral("Noto Sans CJK JP") << QStringList{QStringLiteral("中文")}
            << QStringLiteral("Noto Sans CJK JP") << QStringLiteral("Noto Sans CJK JP") << QStringList();
        // Same request and same text as the row before, but for French the request reaches just
        // the Latin slot, and the East Asian one goes to the SC family.
        QTest::newRow("requested font not for East Asian text in fr")
            << all << QStringLiteral("fr") << QStringLiteral("Noto Sans CJK JP") << QStringList{QStringLiteral("中文")}
            << QStringLiteral("Noto Sans CJK JP") << sc << QStringList();
        QTest::newRow("no East Asian font, Chinese") << QStringList{QStringLiteral("dejavu")} << QStringLiteral("zh-CN")
                                                     << QString() << QStringList{QStringLiteral("中文 text")}
                                                     << QStringLiteral("DejaVu Sans") << QStringLiteral("Microsoft YaHei")
                                                     << QStringList{eastAsianNote(QStringLiteral("Microsoft YaHei"))};
        // The East Asian fallback name follows the target language: Malgun Gothic for ko,
        // Microsoft YaHei for zh-CN and Yu Gothic for ja.
        QTest::newRow("no East Asian font, Korean") << QStringList{QStringLiteral("dejavu")} << QStringLiteral("ko")
                                                    << QString() << QStringList{QStringLiteral("한국어")}
                                                    << QStringLiteral("DejaVu Sans") << QStringLiteral("Malgun Gothic")
                                                    << QStringList{eastAsianNote(QStringLiteral("Malgun Gothic"))};
        // Notes are compared in order, the Latin one before the East Asian one. The comma after
        // the Japanese word is what rules out DejaVu Sans for the Latin slot.
        QTest::newRow("both fallbacks") << QStringList{QStringLiteral("dejavu")} << QStringLiteral("ja") << QString()
                                        << QStringList{QStringLiteral("テスト，"), QStringLiteral("ok")}
                                        << QStringLiteral("Arial") << QStringLiteral("Yu Gothic")
                                        << QStringList{latinNote(), eastAsianNote(QStringLiteral("Yu Gothic"))};
        // The texts need no East Asian font and none is installed, so that slot repeats the Latin
        // font without a note. The Japanese row on the same two fonts gets a fallback name and a
        // note instead.
        QTest::newRow("Cyrillic, no East Asian text") << western << QStringLiteral("ru") << QString()
                                                      << QStringList{QStringLiteral("Привет, мир")} << liberation
                                                      << liberation << QStringList();
    }

    void resolve()
    {
        QFETCH(QStringList, fonts);
        QFETCH(QString, to);
        QFETCH(QString, requested);
        QFETCH(QStringList, texts);
        // Kept in a local for the whole test, since the environment passed to doctool points into
        // its folder.
        const FontSet set = makeFontSet(fonts);
        QVERIFY2(set.error.isEmpty(), qPrintable(set.error));
        QStringList args{QStringLiteral("office"), QStringLiteral("fonts"), QStringLiteral("--to"), to};
        // An empty request means that the option is left out, not passed with an empty value.
        if (!requested.isEmpty())
            args << QStringLiteral("--font") << requested;
        QByteArray input;
        // One JSON object per line. The compact form escapes line breaks inside a text, so a text
        // cannot spread over two lines. The row without texts sends empty input.
        for (const QString &text : texts)
            input += QJsonDocument(QJsonObject{{QStringLiteral("text"), text}}).toJson(QJsonDocument::Compact) + '\n';
        const TestSupport::ProcessResult run =
            TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args, input, 120000, set.environment());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonObject profile = QJsonDocument::fromJson(run.out).object();
        QTEST(profile.value(QStringLiteral("latinFont")).toString(), "latin");
        QTEST(profile.value(QStringLiteral("eastAsianFont")).toString(), "eastAsian");
        // There is no column for the complex script font, because it has to equal the Latin font
        // in every row.
        QCOMPARE(profile.value(QStringLiteral("complexScriptFont")), profile.value(QStringLiteral("latinFont")));
        QStringList notes;
        for (const QJsonValue &note : profile.value(QStringLiteral("notes")).toArray())
            notes.append(note.toString());
        QTEST(notes, "notes");
        QCOMPARE(profile.value(QStringLiteral("ok")).toBool(), true);
    }

    // Engine worker threads resolve fonts and run the text rules at once.
    void rulesFromSeveralThreads()
    {
        const QStringList texts{QStringLiteral("中文，测试"), QStringLiteral("Hello ГОСТ-2.307"), QStringLiteral("日本語")};
        // This runs with whatever fonts the test process itself sees, so the profile is compared
        // with this first result and not with a fixed family name.
        const DocumentFontProfile expected = DocumentFontService::resolve(QStringLiteral("zh-CN"), QString(), texts);
        const QStringList corpus = OfficeTextCorpus::examples();
        std::vector<ProtectedDocumentText> protectedExpected;
        for (const QString &text : corpus)
            protectedExpected.push_back(DocumentProtection::protect(text, true));

        constexpr int kThreads = 6;
        // Each thread writes to its own element, so no lock is needed. The workers count failures
        // because QCOMPARE in the lambda would return from the lambda alone, not from the test.
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference and stays alive until the threads are joined.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 4; ++round) {
                    if (!(DocumentFontService::resolve(QStringLiteral("zh-CN"), QString(), texts) == expected))
                        ++failures[size_t(t)];
                    for (qsizetype i = 0; i < corpus.size(); ++i) {
                        const ProtectedDocumentText p = DocumentProtection::protect(corpus.at(i), true);
                        // The protected text must equal the single-threaded result, and restoring
                        // it with its own data must succeed.
                        if (p.text != protectedExpected[size_t(i)].text
                            || !DocumentProtection::restore(p.text, p).ok)
                            ++failures[size_t(t)];
                        // The result is dropped; the call is there to run the detector at the same
                        // time as the other rules.
                        DocumentMissedTranslationDetector::review(corpus.at(i), corpus.at(i), QStringLiteral("auto"),
                                                                  QStringLiteral("en"),
                                                                  DocumentProtection::reviewProtectedFragments(corpus.at(i), true));
                    }
                }
            });
        }
        // Joining must come before the counters are read and before the captured locals go away.
        // Destroying a thread that is still joinable would end the program.
        for (std::thread &thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            QCOMPARE(failures[size_t(t)], 0);
    }
};

} // namespace

std::unique_ptr<QObject> makeDocumentFontTest()
{
    return std::make_unique<DocumentFontTest>();
}

#include "tst_fonts.moc"
