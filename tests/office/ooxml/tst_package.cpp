/*
 * Runs OoxmlPackage against fixture archives through three kinds of use: opening and listing,
 * reading single parts under size limits, and writing a new archive with some parts replaced. A
 * package is built from a path, and its constructor stores the outcome, so a test asks
 * isReadable() first and then reads or writes. Results are checked by reopening the output with
 * OoxmlPackage or by listing its entries through a Python helper, which doesn't depend on the code
 * under test. Writes go to a temporary folder of the test's own, and many tests list that folder
 * afterwards to show that no stray file stayed behind.
 */
#include "OfficeTests.h"

#include "office/OoxmlPackage.h"
#include "office/OoxmlSpool_p.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTest>

#include <unistd.h>

namespace {

// These texts are compared word for word with errorMessage(), so rewording one in the package code
// fails tests here. This one is expected when nothing can be opened as an archive at all, such as
// a missing path or a folder.
const QString notReadableZip = QStringLiteral("The Office package is not a readable ZIP archive.");
// Expected for the whole list of broken fixtures in refusesBadInput_data(), from a plain text file
// to an archive with a duplicate name.
const QString notOfficePackage = QStringLiteral("The archive is not a valid Office Open XML package.");
// Expected even when overwriting is allowed: the identity of the two files is a separate rule from
// the overwrite flag.
const QString sameFileMessage
    = QStringLiteral("The Office output path must be different from the source file.");

// A digest taken before a refused write and again after it shows whether the source's bytes
// changed, and a mismatch prints as a short hex string instead of a whole archive.
QByteArray sha256Of(const QString &path)
{
    return QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256).toHex();
}

// What a copy must keep of each file entry: everything but the folder entries.
QList<QJsonObject> fileEntries(const QList<QJsonObject> &entries)
{
    // Folder entries are told by their trailing slash alone: "word/" is dropped,
    // "word/document.xml" stays. The order of the kept entries is unchanged, which the callers
    // rely on when they compare lists.
    QList<QJsonObject> files;
    for (const QJsonObject &entry : entries) {
        if (!entry.value(QStringLiteral("name")).toString().endsWith(QLatin1Char('/')))
            files.append(entry);
    }
    return files;
}

class OoxmlPackageTest : public QObject
{
    Q_OBJECT

private:
    // Gives the path of a fixture in the folder of bad packages. It returns a value and is also
    // used while data rows are built, so it can't use QVERIFY, whose failure is a bare return; a
    // missing fixture folder ends the whole run through qFatal instead.
    QString bad(const QString &name)
    {
        QString error;
        const QString dir = OfficeTestFiles::badPackagesDir(&error);
        if (dir.isEmpty())
            qFatal("%s", qPrintable(error));
        return dir + QLatin1Char('/') + name;
    }

private Q_SLOTS:
    void listsFilesInArchiveOrder()
    {
        // The fixture holds two parts whose names differ only in case, word/document.xml and
        // Word/document.xml, so a lookup that ignored case would mix them up.
        const OoxmlPackage package(OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx"));
        QVERIFY2(package.isReadable(), qPrintable(package.errorMessage()));
        const QStringList paths = package.filePaths();
        // Folder entries ("word/", "word/media/") are not files.
        QCOMPARE(paths.first(), QStringLiteral("[Content_Types].xml"));
        QVERIFY(!paths.contains(QStringLiteral("word/")) && !paths.contains(QStringLiteral("word/media/")));
        // The index counts files alone: the content types part is 0 and the document 1, wherever
        // folder entries stand in the archive.
        QCOMPARE(paths.indexOf(QStringLiteral("word/document.xml")), 1);
        QVERIFY(paths.contains(QStringLiteral("Word/document.xml")));
        QVERIFY(package.fileData(QStringLiteral("word/document.xml")).startsWith("<?xml"));
        QVERIFY(package.fileData(QStringLiteral("Word/document.xml")).contains("Wrong case"));
        // A third spelling that matches neither name must find nothing; fileData() then gives
        // empty bytes.
        QVERIFY(package.fileData(QStringLiteral("WORD/DOCUMENT.XML")).isEmpty());
        // readPart() is the call that tells why there is no data; fileData() gives the same empty
        // result for an absent part and for a refused one.
        QCOMPARE(package.readPart(QStringLiteral("nope.xml")).kind, OoxmlPartRead::Kind::NoSuchPart);
    }

    void refusesBadInput_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << QStringLiteral("does-not-exist.docx") << notReadableZip;
        // The name "." makes bad() return the fixture folder itself, so the path exists but is no
        // file.
        QTest::newRow("folder") << QStringLiteral(".") << notReadableZip;
        const QStringList invalid = { QStringLiteral("text.docx"), QStringLiteral("ole.docx"),
            QStringLiteral("empty-types.docx"), QStringLiteral("no-types.docx"),
            QStringLiteral("encrypted.docx"), QStringLiteral("bzip2.docx"), QStringLiteral("duplicate.docx"),
            QStringLiteral("overlap.docx"), QStringLiteral("overlap-trailing.docx"),
            QStringLiteral("descriptor-wrong.docx"), QStringLiteral("name-traversal.docx"),
            QStringLiteral("name-absolute.docx"), QStringLiteral("name-drive.docx"),
            QStringLiteral("name-backslash.docx"), QStringLiteral("name-dot.docx"),
            QStringLiteral("name-dotdot.docx"), QStringLiteral("name-empty-segment.docx"),
            QStringLiteral("name-control.docx"), QStringLiteral("name-nul.docx") };
        // The file name doubles as the row's tag, so a failure names the fixture that caused it.
        for (const QString &file : invalid)
            QTest::newRow(qPrintable(file)) << file << notOfficePackage;
        // Not broken: told for what they are.
        QTest::newRow("password-protected") << QStringLiteral("password.docx")
                                            << QStringLiteral("The Office document is protected by a password; "
                                                              "remove the password in Office and try again.");
        QTest::newRow("Word 97-2003 named .docx")
            << QStringLiteral("binary-word.docx")
            << QStringLiteral("The file is a Word 97-2003 document (.doc) named as .docx; save it as .docx in "
                              "Office and try again.");
        QTest::newRow("Excel 97-2003 named .xlsx")
            << QStringLiteral("binary-excel.xlsx")
            << QStringLiteral("The file is an Excel 97-2003 workbook (.xls) named as .xlsx; save it as .xlsx in "
                              "Office and try again.");
    }

    void refusesBadInput()
    {
        QFETCH(QString, file);
        QFETCH(QString, message);
        const QString path = bad(file);
        // Opening a bad file reports nothing by itself; the failure is kept in the object and
        // shows in isReadable(), errorMessage() and an empty path list.
        const OoxmlPackage package(path);
        QVERIFY(!package.isReadable());
        QCOMPARE(package.errorMessage(), message);
        QVERIFY(package.filePaths().isEmpty());

        auto out = TestSupport::makeTempDir();
        QString error;
        // Writing from an unreadable package must fail with the message from opening, not with a
        // second one about the output. Overwrite is on, so that rule can't be the cause of the
        // refusal.
        QVERIFY(!package.writeModified(out->filePath(QStringLiteral("out.docx")), {}, true, &error));
        QCOMPARE(error, message);
        // Hidden files and folders are listed too, so a temporary file or a folder created before
        // the refusal would show.
        QCOMPARE(QDir(out->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }

    // An honest 300 MiB entry: readable package, the part itself refused, the copy raw.
    void refusesOversizedPartButCopiesIt()
    {
        const QString source = bad(QStringLiteral("bomb.docx"));
        const OoxmlPackage package(source);
        QVERIFY2(package.isReadable(), qPrintable(package.errorMessage()));
        // 300 MiB is over the 256 MiB allowed for one part, so the read ends as TooLarge, while
        // the package stays usable.
        const OoxmlPartRead read = package.readPart(QStringLiteral("word/media/bomb.bin"));
        QCOMPARE(read.kind, OoxmlPartRead::Kind::TooLarge);
        QCOMPARE(read.message,
            QStringLiteral("Office package part exceeds the safe uncompressed size limit (256 MiB)"));
        QVERIFY(read.data.isEmpty());
        // Refusing one part must not spoil the object: a small part of the same package still
        // reads.
        QVERIFY(!package.fileData(QStringLiteral("customXml/item1.xml")).isEmpty());

        auto out = TestSupport::makeTempDir();
        const QString output = out->filePath(QStringLiteral("copy.docx"));
        QString error;
        // With no replacements the entries are carried over in compressed form, so the limit on
        // inflated size doesn't stand in the way of a copy.
        QVERIFY2(package.writeModified(output, {}, false, &error), qPrintable(error));
        QString pyError;
        QCOMPARE(OfficeTestFiles::pythonZipEntries(output, &pyError),
            OfficeTestFiles::pythonZipEntries(source, &pyError));
    }

    // The per-object budget counts every read, the first one at opening included.
    void packageReadBudget()
    {
        const QString path = OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx");
        // Each size is measured with a temporary package of its own, since reads are counted per
        // object and would otherwise use up the budget under test.
        const qint64 types = OoxmlPackage(path).fileData(QStringLiteral("[Content_Types].xml")).size();
        const qint64 document = OoxmlPackage(path).fileData(QStringLiteral("word/document.xml")).size();
        OoxmlPackageLimits limits;
        // Room for exactly two reads and 10 bytes more. With types at 1,000 and document at 2,000
        // bytes the budget is 3,010: opening leaves 2,010, reading the document leaves 10, and the
        // header, being longer than that, is refused.
        limits.packageBytes = types + document + 10;
        const OoxmlPackage package(path, limits);
        QVERIFY(package.readPart(QStringLiteral("word/document.xml")).ok());
        const OoxmlPartRead refused = package.readPart(QStringLiteral("word/header1.xml"));
        QCOMPARE(refused.kind, OoxmlPartRead::Kind::TooLarge);
        QVERIFY(refused.data.isEmpty());
        // The same refusal seen through fileData(), which has no way to report the kind and gives
        // empty bytes.
        QVERIFY(package.fileData(QStringLiteral("word/header1.xml")).isEmpty());

        // Back to the default limits, so the small package budget from above can't cause the
        // refusals below; from here only the limit for a single part is varied.
        limits = OoxmlPackageLimits();
        // One byte too few for the document, which pins the edge: a part must fit whole and isn't
        // cut to the limit.
        limits.partBytes = document - 1;
        QCOMPARE(OoxmlPackage(path, limits).readPart(QStringLiteral("word/document.xml")).kind,
            OoxmlPartRead::Kind::TooLarge);
        // 1 MiB, that is 1,048,576 bytes, is enough for this document, which shows that the
        // refusal above came from the limit and not from the part.
        limits.partBytes = qint64(1) << 20;
        QCOMPARE(OoxmlPackage(path, limits).readPart(QStringLiteral("word/document.xml")).kind,
            OoxmlPartRead::Kind::Ok);
    }

    // Size fields say 1,000 bytes; the data inflates to 50 MB.
    void refusesUnderstatedSize()
    {
        // The false size doesn't show at opening; it is found only when the part is inflated, so
        // the package itself counts as readable.
        const OoxmlPackage package(bad(QStringLiteral("understated.docx")));
        QVERIFY2(package.isReadable(), qPrintable(package.errorMessage()));
        const OoxmlPartRead read = package.readPart(QStringLiteral("word/document.xml"));
        // Damaged and not TooLarge: 50 MB would fit under the 256 MiB limit, so it is the mismatch
        // with the declared 1,000 bytes that ends the read.
        QCOMPARE(read.kind, OoxmlPartRead::Kind::Damaged);
        QCOMPARE(read.message,
            QStringLiteral("Could not read Office package part word/document.xml: "
                           "the data inflates past its declared size"));
        QVERIFY(read.data.isEmpty());
    }

    void copyKeepsEntries_data()
    {
        QTest::addColumn<QString>("source");
        // Rows come from the folder's content, so a document added to the fixtures is tested
        // without a change here. Sorting by name keeps the row order the same from run to run.
        for (const QString &name : QDir(OfficeTestFiles::dataDir()).entryList(QDir::Files, QDir::Name)) {
            // Binary .ppt files aren't ZIP archives and can't be copied this way. The test is on
            // the end of the name, so "a.pptx" still passes.
            if (!name.endsWith(QLatin1String(".ppt")))
                QTest::newRow(qPrintable(name)) << OfficeTestFiles::dataDir() + QLatin1Char('/') + name;
        }
        // These live among the bad packages but must open and copy: their layout is unusual, not
        // invalid. They mark the other side of the line drawn by refusesBadInput_data().
        for (const QString &name :
            { QStringLiteral("zip64.docx"), QStringLiteral("descriptor.docx"), QStringLiteral("many.docx"),
              QStringLiteral("trailing-byte.docx"), QStringLiteral("descriptor-sizes.docx"),
              QStringLiteral("descriptor-compressed.docx") })
            QTest::newRow(qPrintable(name)) << bad(name);
    }

    // No replacements: same file entries, order, method, compressed bytes and CRC.
    void copyKeepsEntries()
    {
        QFETCH(QString, source);
        const OoxmlPackage package(source);
        QVERIFY2(package.isReadable(), qPrintable(package.errorMessage()));
        auto out = TestSupport::makeTempDir();
        // Neither "sub" nor "sub/dir" exists yet, so the write must create the missing parent
        // folders. The suffix is taken from the source, so a workbook is copied as a workbook.
        const QString output = out->filePath(QStringLiteral("sub/dir/copy.") + QFileInfo(source).suffix());
        QString error;
        QVERIFY2(package.writeModified(output, {}, false, &error), qPrintable(error));
        QString pyError;
        // Only the source's list is filtered. The copy's list is taken as it is, so a folder entry
        // written to the output makes the two sizes differ and fails the test.
        const QList<QJsonObject> before = fileEntries(OfficeTestFiles::pythonZipEntries(source, &pyError));
        const QList<QJsonObject> after = OfficeTestFiles::pythonZipEntries(output, &pyError);
        QVERIFY2(pyError.isEmpty(), qPrintable(pyError));
        // Without this, two empty lists would compare equal and the test would pass without having
        // looked at an entry.
        QVERIFY(!before.isEmpty());
        // The sizes come first because a lost or extra entry is easier to read as two numbers than
        // as a difference between two long lists.
        QCOMPARE(after.size(), before.size());
        QCOMPARE(after, before);
        QCOMPARE(OoxmlPackage(output).filePaths(), package.filePaths());
        // Hidden files are included, so a temporary package left beside the copy would be caught.
        QCOMPARE(QDir(QFileInfo(output).path()).entryList(QDir::Files | QDir::Hidden),
            QStringList { QFileInfo(output).fileName() });
    }

    void replacesExactPathsOnly()
    {
        const QString source = OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx");
        const OoxmlPackage package(source);
        auto out = TestSupport::makeTempDir();
        const QString output = out->filePath(QStringLiteral("out.docx"));
        const QByteArray replacement = "<w:document xmlns:w=\"w\"><w:body/></w:document>";
        QString error;
        // Three replacements, of which one may take effect: the first differs from a real part in
        // case, the third names a part the source lacks. Neither is an error; the write succeeds
        // and passes over them.
        QVERIFY2(package.writeModified(output,
                     { { QStringLiteral("WORD/DOCUMENT.XML"), "case differs" },
                         { QStringLiteral("word/document.xml"), replacement },
                         { QStringLiteral("word/added.xml"), "not in the source" } },
                     false, &error),
            qPrintable(error));
        const OoxmlPackage written(output);
        // The same paths in the same order: word/added.xml wasn't appended, and the replaced part
        // kept its place.
        QCOMPARE(written.filePaths(), package.filePaths());
        QCOMPARE(written.fileData(QStringLiteral("word/document.xml")), replacement);
        // The part that differs from the replaced one only in case must come through untouched.
        QCOMPARE(written.fileData(QStringLiteral("Word/document.xml")),
            package.fileData(QStringLiteral("Word/document.xml")));
        QCOMPARE(written.fileData(QStringLiteral("word/styles.xml")),
            package.fileData(QStringLiteral("word/styles.xml")));
        // The output follows the umask as any new file does (the drawings' 0644), not 0600.
        const QString plain = out->filePath(QStringLiteral("plain.txt"));
        // An ordinary file made in the same folder by the same process serves as the measure, so
        // the test needs no assumption about the umask: with 022 both files get 0644, with 077
        // both get 0600.
        QVERIFY(TestSupport::writeFile(plain, "x"));
        QCOMPARE(QFile::permissions(output), QFile::permissions(plain));
    }

    // A part spooled past memory into a file, read back across the file's
    // blocks and the bytes still in memory, after a truncation, comes out
    // of the written package as it went in, and byte for byte as the same
    // part handed over in memory.
    void spooledPartsWriteAsInMemory()
    {
        const QString source = OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx");
        const OoxmlPackage package(source);
        auto out = TestSupport::makeTempDir();
        QByteArray expected;
        // Builds at least 3 MiB (3,145,728 bytes). The running number makes each paragraph
        // different, so a block that is lost, repeated or put in the wrong place changes the
        // content.
        for (int i = 0; expected.size() < (3 << 20); ++i)
            expected += "<w:p><w:r><w:t>" + QByteArray::number(i) + "</w:t></w:r></w:p>";
        auto spool = std::make_shared<OoxmlSpool>(out->path());
        // 64 KiB against 3 MiB of data, so the spool is forced out of memory early and inFile()
        // below holds.
        spool->setMemoryLimit(64 * 1024);
        // Pieces of 1,000 bytes don't divide 65,536 or 1,048,576 evenly, so writes straddle those
        // marks. The last piece is shorter, which is why the expected count is taken from mid()
        // and not fixed at 1,000.
        for (qsizetype at = 0; at < expected.size(); at += 1000)
            QCOMPARE(spool->write(expected.mid(at, 1000)), qint64(expected.mid(at, 1000).size()));
        QVERIFY(spool->inFile());
        // Ten bytes written only to be cut off again: after truncate() neither the size nor the
        // content may show them.
        QCOMPARE(spool->write("<dropped/>"), qint64(10));
        QVERIFY(spool->truncate(expected.size()));
        QCOMPARE(spool->size(), qint64(expected.size()));
        QCOMPARE(spool->readAll(0, spool->size()), expected);
        // Offset 1,048,571 is 5 bytes before the 1 MiB mark, so a read of 4,000 takes 5 bytes from
        // before it and 3,995 from after it.
        const qint64 across = (qint64(1) << 20) - 5;
        QCOMPARE(spool->readAll(across, 4000), expected.mid(across, 4000));
        // No file is left beside the output while the spool lives.
        QCOMPARE(QDir(out->path()).entryList(QDir::Files | QDir::Hidden), QStringList());

        const QString spooled = out->filePath(QStringLiteral("spooled.docx"));
        const QString inMemory = out->filePath(QStringLiteral("memory.docx"));
        QString error;
        // The spool is handed over through a shared pointer, so the test and the replacement refer
        // to the same data without a second copy of the 3 MiB.
        QVERIFY2(package.writeSpooled(spooled, {{QStringLiteral("word/document.xml"), spool}}, false, &error),
                 qPrintable(error));
        QVERIFY2(package.writeModified(inMemory, {{QStringLiteral("word/document.xml"), expected}}, false, &error),
                 qPrintable(error));
        QCOMPARE(OoxmlPackage(spooled).fileData(QStringLiteral("word/document.xml")), expected);
        // Whole archives are compared, not just the part: entry headers, compressed bytes and the
        // central directory must agree too, so the way a part is handed over may not show in the
        // output.
        QCOMPARE(TestSupport::readFile(spooled), TestSupport::readFile(inMemory));
    }

    void overwriteRules()
    {
        const OoxmlPackage package(OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx"));
        auto out = TestSupport::makeTempDir();
        const QString output = out->filePath(QStringLiteral("out.docx"));
        // The existing file isn't a package, which makes it plain later whether it was kept or
        // replaced.
        QVERIFY(TestSupport::writeFile(output, "previous output"));
        QString error;
        QVERIFY(!package.writeModified(output, {}, false, &error));
        QCOMPARE(error, QStringLiteral("The document output already exists; overwrite is disabled."));
        // A refused write must leave the old file's bytes alone, so the check for an existing
        // output has to come before anything is moved or truncated.
        QCOMPARE(TestSupport::readFile(output), QByteArray("previous output"));

        // The same package object writes again after a refusal; a failed write doesn't make it
        // unusable.
        QVERIFY2(package.writeModified(output, {}, true, &error), qPrintable(error));
        QVERIFY(OoxmlPackage(output).isReadable());
        // No backup and no temporary package left behind.
        QCOMPARE(QDir(out->path()).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("out.docx") });
    }

    // A write killed halfway leaves nothing beside the user's documents: the
    // package is written in a private folder on the same file system (or,
    // without one, under a name of this host and process that the next write
    // sweeps away once that process is gone).
    void killedWriteLeavesNothingBehind()
    {
        auto dir = TestSupport::makeTempDir();
        const QString docs = dir->filePath(QStringLiteral("docs"));
        QVERIFY(QDir().mkpath(docs));
        const QString input = docs + QStringLiteral("/heavy.docx");
        QVERIFY(QFile::copy(bad(QStringLiteral("heavy.docx")), input));
        const QString output = docs + QStringLiteral("/heavy_zh.docx");
        // A cache of its own: other tests' writes in flight in a shared one
        // would read as leftovers.
        const QString cache = dir->filePath(QStringLiteral("cache"));
        QVERIFY(QDir().mkpath(cache));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
        // Looks for temporary packages by name, hidden ones and those in subfolders included, in
        // both places where a write may put them. It reads the disk afresh on each call, so it can
        // be polled while the child runs.
        const auto leftovers = [&] {
            QStringList found;
            for (const QString &folder : {docs, cache}) {
                QDirIterator it(folder, {QStringLiteral("zvk-ooxml-*")}, QDir::Files | QDir::Hidden,
                                QDirIterator::Subdirectories);
                while (it.hasNext())
                    found.append(it.next());
            }
            return found;
        };
        // The same arguments serve the killed runs and the final one, so the last write meets just
        // the state the kills left. Overwriting is on, so an existing output isn't a reason to
        // refuse.
        const QStringList apply{QStringLiteral("office"), QStringLiteral("apply"), QStringLiteral("--fake"),
                                QStringLiteral("%s"), QStringLiteral("--to"), QStringLiteral("fr"),
                                QStringLiteral("--overwrite"), input, output};
        QStringList killed;
        // Killed once its temporary package is there, before it is complete.
        // The kill may land after the write got past its temporary package;
        // such an attempt shows nothing and is made again.
        for (int attempt = 0; attempt < 5 && killed.isEmpty(); ++attempt) {
            // An earlier attempt may have finished; its output has to go, or the existence check
            // below would speak of the wrong run.
            QFile::remove(output);
            QProcess child;
            child.setProcessEnvironment(env);
            child.start(TestSupport::binDir() + QStringLiteral("/doctool"), apply);
            QVERIFY(child.waitForStarted());
            QStringList seen;
            // Ends when a temporary package shows up or the child exits by itself. The wait of 1
            // ms keeps the loop from spinning and also lets QProcess notice the exit, as no event
            // loop runs here.
            while (child.state() == QProcess::Running && seen.isEmpty()) {
                seen = leftovers();
                child.waitForFinished(1);
            }
            // On Unix this is SIGKILL, which the child can't catch, so none of its own cleanup
            // runs. The wait that follows makes sure it is gone before the folders are listed
            // again.
            child.kill();
            child.waitForFinished(30000);
            // Both conditions are needed: a temporary package was seen, and no output exists, so
            // the write was cut short in between. The list is taken again after the kill, and if
            // it is empty the loop makes another attempt.
            if (!seen.isEmpty() && !QFileInfo::exists(output))
                killed = leftovers();
        }
        // Timing on a fast machine isn't a defect of the code, so the test is skipped and not
        // failed.
        if (killed.isEmpty())
            QSKIP("every write ended before it could be killed");
        QVERIFY(!QFileInfo::exists(output));
        for (const QString &path : killed) {
            const QString name = QFileInfo(path).fileName();
            QVERIFY2(name.startsWith(QStringLiteral("zvk-ooxml-") + QSysInfo::machineHostName()), qPrintable(name));
            // The output folder keeps none when a private folder shares its file system.
            QCOMPARE(QFileInfo(path).absolutePath() == QFileInfo(docs).absoluteFilePath(),
                     QStorageInfo(docs).rootPath() != QStorageInfo(cache).rootPath());
        }

        // The next write ends well and leaves nothing either.
        const TestSupport::ProcessResult next = TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), apply,
                                                                 {}, 120000, {QStringLiteral("XDG_CACHE_HOME=") + cache});
        QVERIFY2(next.exitCode == 0, next.out.constData());
        QVERIFY(OoxmlPackage(output).isReadable());
        // The list was not empty after the kill and is empty now, so the second run removed the
        // dead process's file as well as its own.
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(QDir(docs).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("heavy.docx"), QStringLiteral("heavy_zh.docx")}));
    }

    void refusesOutputNamingTheSource_data()
    {
        QTest::addColumn<QString>("how");
        // The rows give one file a second name in different ways. Comparing the path strings would
        // catch only the last row; the links need the file's identity to be looked at.
        QTest::newRow("dot-dot") << QStringLiteral("dotdot");
        QTest::newRow("symlinked folder") << QStringLiteral("symlink");
        QTest::newRow("hard link") << QStringLiteral("hardlink");
        QTest::newRow("same path") << QStringLiteral("same");
    }

    // Moving the source aside and deleting the backup would lose it.
    void refusesOutputNamingTheSource()
    {
        QFETCH(QString, how);
        auto dir = TestSupport::makeTempDir();
        // The "sub" folder must really exist, or the path docs/sub/../a.docx wouldn't resolve to
        // the source.
        QDir(dir->path()).mkpath(QStringLiteral("docs/sub"));
        const QString source = dir->filePath(QStringLiteral("docs/a.docx"));
        QVERIFY(QFile::copy(OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx"), source));
        const QByteArray before = sha256Of(source);
        QString output;
        if (how == QLatin1String("dotdot")) {
            output = dir->filePath(QStringLiteral("docs/sub/../a.docx"));
        } else if (how == QLatin1String("symlink")) {
            // Links the folder and not the file, so the last part of the output path is an
            // ordinary name and the symlink hides further up.
            QVERIFY(
                QFile::link(dir->filePath(QStringLiteral("docs")), dir->filePath(QStringLiteral("alias"))));
            output = dir->filePath(QStringLiteral("alias/a.docx"));
        } else if (how == QLatin1String("hardlink")) {
            output = dir->filePath(QStringLiteral("hard.docx"));
            // The POSIX call is used because QFile::link() makes a symbolic link on Unix. After
            // it, both names belong to one file, and resolving either path doesn't lead to the
            // other.
            QCOMPARE(::link(QFile::encodeName(source).constData(), QFile::encodeName(output).constData()), 0);
        } else {
            output = source;
        }
        const OoxmlPackage package(source);
        QString error;
        // Overwriting is allowed and there is a real replacement, so the write would go ahead if
        // the two paths weren't recognised as one file.
        QVERIFY(
            !package.writeModified(output, { { QStringLiteral("word/document.xml"), "x" } }, true, &error));
        QCOMPARE(error, sameFileMessage);
        QCOMPARE(sha256Of(source), before);
        // The links were made outside docs, so the expected list is the same in all four rows: the
        // source under its own name, with no backup beside it.
        QCOMPARE(QDir(dir->filePath(QStringLiteral("docs"))).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("a.docx") });
    }
};

} // namespace

// The class sits in an unnamed namespace, so other source files get an instance through this
// function; the caller owns it. The .moc include below is needed because a class with Q_OBJECT is
// defined in a .cpp file.
std::unique_ptr<QObject> makeOoxmlPackageTest()
{
    return std::make_unique<OoxmlPackageTest>();
}

#include "tst_package.moc"
