/*
 * Checks what the other tests lean on: the fixtures folder, temporary folders, python with ezdxf,
 * a keyring that stores secrets, and a font with Chinese glyphs. The slots share no state and can
 * run singly. The last one draws widgets, which is why QTEST_MAIN has to supply a QApplication
 * here.
 */
#include "support/TestSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <qt6keychain/keychain.h>

class SupportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void fixturesAreFound()
    {
        // On a missing folder the macro's QFAIL returns from this slot, so the path below is never
        // built from an empty string.
        ZVK_REQUIRE_FIXTURES(fixtures);
        QVERIFY(QFileInfo(fixtures + QStringLiteral("/cad/example_2000.dxf")).isFile());
    }

    void tempDirIsFreshAndRemoved()
    {
        // Declared outside the inner scope because it is needed after the folder's owner is gone.
        QString path;
        {
            auto dir = TestSupport::makeTempDir();
            QVERIFY(dir);
            path = dir->path();
            // The subfolder "a" does not exist yet, so this also requires writeFile() to create
            // parent folders.
            QVERIFY(TestSupport::writeFile(path + QStringLiteral("/a/b.txt"), "x"));
            QCOMPARE(TestSupport::readFile(path + QStringLiteral("/a/b.txt")), QByteArray("x"));
        }
        QVERIFY(!QFileInfo::exists(path));
    }

    void pythonHasEzdxf()
    {
        auto dir = TestSupport::makeTempDir();
        const QString out = dir->path() + QStringLiteral("/gen.dxf");
        // The script saves to the path in sys.argv[1] and prints the text it reads back, so the
        // Chinese characters must survive the script source, the DXF file and stdout.
        const auto r = TestSupport::runPython(QStringLiteral(
            "import sys, ezdxf\n"
            "doc = ezdxf.new('R2010')\n"
            "doc.modelspace().add_text('图纸 drawing', dxfattribs={'height': 2.5})\n"
            "doc.saveas(sys.argv[1])\n"
            "print(ezdxf.readfile(sys.argv[1]).modelspace()[0].dxf.text)\n"), {out});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(QString::fromUtf8(r.out).trimmed(), QStringLiteral("图纸 drawing"));
    }

    void keychainRoundTrip()
    {
        const QString service = QStringLiteral("zvk-support-test");
        const QString key = QStringLiteral("session");
        const QString secret = QStringLiteral("s3cret-令牌");

        auto runJob = [](QKeychain::Job *job) {
            QEventLoop loop;
            QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
            // Bounds the wait at 20 seconds when the keyring does not answer.
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            job->start();
            loop.exec();
        };

        QKeychain::WritePasswordJob write(service);
        // The job lives on the stack; with auto-delete on, the library would delete it as well.
        write.setAutoDelete(false);
        // Without a keyring the job must report an error instead of storing the secret in plain
        // text.
        write.setInsecureFallback(false);
        write.setKey(key);
        write.setTextData(secret);
        runJob(&write);
        QVERIFY2(write.error() == QKeychain::NoError, qPrintable(write.errorString()));

        QKeychain::ReadPasswordJob read(service);
        read.setAutoDelete(false);
        read.setInsecureFallback(false);
        read.setKey(key);
        runJob(&read);
        QVERIFY2(read.error() == QKeychain::NoError, qPrintable(read.errorString()));
        QCOMPARE(read.textData(), secret);

        QKeychain::DeletePasswordJob remove(service);
        remove.setAutoDelete(false);
        remove.setKey(key);
        runJob(&remove);
        QCOMPARE(remove.error(), QKeychain::NoError);
    }

    // Without a CJK font, Chinese renders as identical boxes (or nothing):
    // two different characters must give two different, non-empty images.
    void chineseGlyphsRenderOffscreen()
    {
        auto grab = [](const QString &text) {
            QLabel label(text);
            QFont font = label.font();
            font.setPixelSize(48);
            label.setFont(font);
            // The label is never shown, so it has to be sized by hand before grab().
            label.adjustSize();
            return label.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
        };
        auto inkPixels = [](const QImage &image) {
            int dark = 0;
            for (int y = 0; y < image.height(); ++y) {
                const uchar *row = image.constScanLine(y);
                for (int x = 0; x < image.width(); ++x)
                    dark += row[x] < 128 ? 1 : 0;
            }
            return dark;
        };
        const QImage a = grab(QStringLiteral("图"));
        const QImage b = grab(QStringLiteral("纸"));
        // The threshold rules out a blank image; a placeholder box could still pass it, which the
        // comparison of both images catches.
        QVERIFY(inkPixels(a) > 30);
        QVERIFY(inkPixels(b) > 30);
        QVERIFY(a != b);
    }
};

QTEST_MAIN(SupportTest)
#include "tst_support.moc"
