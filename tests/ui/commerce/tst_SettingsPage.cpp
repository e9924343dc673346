/*
 * Tests the settings page: the path of the drawing converter, its cache, and the invoice profile.
 * Cases fill in fields and press buttons, then compare the status lines with what was stored in
 * QSettings, on disk or in the keyring. The page counts its cache on a worker from the moment it
 * is built, so cases that depend on the figures wait for it to become idle. Invoice requests leave
 * as signals, and the answer returns through setInvoiceProfile or setInvoiceServiceMessage, given
 * by the test itself or by a connected service. QSettings and the converter variable are reset
 * before each case.
 */
#include "UiCommerceTests.h"

#include "cad/dwg/OdaCacheStorage.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "tst_AccountStandin.h"
#include "ui/commerce/SettingsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

using namespace TelvoCommerce;
using CommerceUiTest::child;

namespace {

QString odaStatus(QWidget *page) { return child<QLabel>(page, "commerceOdaStatus")->text(); }
// The error state is a dynamic property on the status label, so it can be checked apart from the
// wording.
bool odaError(QWidget *page) { return child<QLabel>(page, "commerceOdaStatus")->property("commerceError").toBool(); }
QString invoiceStatus(QWidget *page) { return child<QLabel>(page, "commerceInvoiceProfileStatus")->text(); }

// Creates a file along with any missing parent folders. Returns false if it cannot be opened or is
// not written in full. The owner's execute permission is added only on request, which is what
// separates a usable converter from a plain file.
bool writeModeFile(const QString &path, const QByteArray &data, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

// QTRY_VERIFY keeps the event loop running so the worker's result can arrive. On a timeout it
// records a failure and returns from this helper only, and because it expands to a bare return the
// helper has to be void.
void waitForCache(SettingsPage &page)
{
    QTRY_VERIFY(!page.isOdaCacheBusy());
}

} // namespace

// Holds the temporary cache tree shared by all cases. Cases that change the cache settings or its
// files have to leave them fit for the next one.
class SettingsPageTest : public QObject
{
    Q_OBJECT

private:
    // Removed together with its contents when the test object is destroyed, so it has to outlive
    // every page that counts files in it.
    QTemporaryDir m_root;
    QString m_cacheBase;

    // Replaces the product site with a fixed address, so that the tutorial link can be compared
    // exactly.
    BuildSettings settings() const
    {
        BuildSettings s = BuildSettings::defaults();
        s.productWebSite = QUrl(QStringLiteral("https://docs.example.org"));
        return s;
    }

private Q_SLOTS:
    // Runs once before all cases. The default cache base has to be in the environment before the
    // first page is built, because a page starts counting in its constructor.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_cacheBase = m_root.filePath(QStringLiteral("oda-default"));
        QVERIFY(QDir().mkpath(m_cacheBase));
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", m_cacheBase.toLocal8Bit());
    }

    // QtTest calls this before every case and every data row. A converter path, switch or variable
    // left by one case would otherwise change the defaults that the next one expects.
    void init()
    {
        QSettings().clear();
        qunsetenv("ZVK_ODA_FILE_CONVERTER");
    }

    // Units step by 1024 and end at GB. KB and MB have one decimal and GB has two, so 1536 bytes
    // is 1.5 KB and 2 TiB stays 2048.00 GB.
    void formatsByteSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // The unit is chosen before rounding. One byte short of a megabyte is still counted in KB,
        // and 1023.999 rounds up to 1024.0.
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.00 GB";
        QTest::newRow("20 GiB") << qint64(21474836480ll) << "20.00 GB";
        QTest::newRow("2 TiB") << qint64(2199023255552ll) << "2048.00 GB";
    }
    void formatsByteSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatByteSize(bytes), text);
    }

    // The path edit's text decides the badge and the status; "保存" stores only a usable path.
    void checksAndSavesConverterPath_data()
    {
        // The rows cover a file with and without execute permission, an application bundle given
        // by its folder, and a path that does not exist.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("usable");
        QTest::newRow("executable file") << "exe" << true;
        QTest::newRow("plain file") << "plain" << false;
        QTest::newRow("app bundle") << "bundle" << true;
        QTest::newRow("missing") << "missing" << false;
    }
    void checksAndSavesConverterPath()
    {
        QFETCH(QString, kind);
        QFETCH(bool, usable);
        QTemporaryDir dir;
        QString typed;
        QString expected;
        if (kind == QLatin1String("exe")) {
            typed = dir.filePath(QStringLiteral("ODAFileConverter"));
            QVERIFY(writeModeFile(typed, "#!/bin/sh\n", true));
            expected = typed;
        } else if (kind == QLatin1String("plain")) {
            typed = dir.filePath(QStringLiteral("notes.txt"));
            QVERIFY(writeModeFile(typed, "text", false));
        } else if (kind == QLatin1String("bundle")) {
            // The user names the bundle folder, but the path to be saved is the program inside it.
            typed = dir.filePath(QStringLiteral("X.app"));
            expected = dir.filePath(QStringLiteral("X.app/Contents/MacOS/ODAFileConverter"));
            QVERIFY(writeModeFile(expected, "#!/bin/sh\n", true));
        } else {
            typed = dir.filePath(QStringLiteral("absent"));
        }

        SettingsPage page(settings());
        auto *edit = child<QLineEdit>(&page, "commerceOdaInstallPath");
        // The surrounding spaces check that the path is trimmed before it is examined and stored.
        edit->setText(QStringLiteral("  ") + typed + QStringLiteral(" "));
        // setText() does not emit editingFinished, so the end of typing has to be signalled by
        // hand.
        Q_EMIT edit->editingFinished();
        QCOMPARE(odaStatus(&page), usable ? QStringLiteral("ODA 程序文件已验证。") : QStringLiteral("未配置有效的 ODA 程序文件。"));
        QCOMPARE(odaError(&page), !usable);
        // The page is never shown, so isVisible() would be false in any case. isVisibleTo() tells
        // whether the badge would appear if the page did.
        QCOMPARE(child<QLabel>(&page, "commerceOdaBadge")->isVisibleTo(&page), usable);

        QTest::mouseClick(child<QPushButton>(&page, "commerceOdaSave"), Qt::LeftButton);
        if (usable) {
            QCOMPARE(odaStatus(&page), QStringLiteral("ODA 程序文件已验证并保存。"));
            // Saving also rewrites the edit, so it shows the resolved path without the spaces, and
            // for a bundle the inner program.
            QCOMPARE(edit->text(), expected);
            QCOMPARE(QSettings().value(QStringLiteral("oda/installPath")).toString(), expected);
        } else {
            QCOMPARE(odaStatus(&page), QStringLiteral("ODA 程序文件无效，请重新选择。"));
            QVERIFY(odaError(&page));
            // A rejected path must not create the key at all. This holds only because init()
            // emptied the settings first.
            QVERIFY(!QSettings().contains(QStringLiteral("oda/installPath")));
        }
    }

    // Tries the search without a converter first, then with one named in the environment variable
    // that init() unsets.
    void autoFindsConverterFromEnvironment()
    {
        {
            SettingsPage page(settings());
            child<QLineEdit>(&page, "commerceOdaInstallPath")->clear();
            QTest::mouseClick(child<QPushButton>(&page, "commerceOdaAutoFind"), Qt::LeftButton);
            // Checked after the click: where a converter is really installed, the "not found"
            // outcome cannot be produced. The skip also ends the rest of this case.
            if (resolveOk())
                QSKIP("a converter is installed on this machine");
            QCOMPARE(odaStatus(&page), QStringLiteral("未自动找到 ODA File Converter，请手动选择程序。"));
            QVERIFY(odaError(&page));
        }
        const QString standin = QStringLiteral(ZVK_ODAFC_STANDIN);
        // Set only after the first page is gone, so the failed search above cannot have seen it.
        qputenv("ZVK_ODA_FILE_CONVERTER", standin.toLocal8Bit());
        SettingsPage page(settings());
        auto *edit = child<QLineEdit>(&page, "commerceOdaInstallPath");
        edit->clear();
        QTest::mouseClick(child<QPushButton>(&page, "commerceOdaAutoFind"), Qt::LeftButton);
        // The path in the build definition may contain redundant parts, so it is normalised before
        // being compared with what the page shows.
        QCOMPARE(edit->text(), QDir::cleanPath(standin));
        QCOMPARE(odaStatus(&page), QStringLiteral("ODA 程序文件已验证。"));
        QVERIFY(child<QLabel>(&page, "commerceOdaBadge")->isVisibleTo(&page));
    }

    // With empty settings the switch starts on. Each click is stored at once, with no save button
    // involved, and is confirmed in the status line.
    void storesCleanupSwitch()
    {
        SettingsPage page(settings());
        auto *box = child<QCheckBox>(&page, "commerceOdaCleanup");
        QVERIFY(box->isChecked());
        box->click();
        QCOMPARE(QSettings().value(QStringLiteral("oda/cleanupEnabled")).toBool(), false);
        QCOMPARE(odaStatus(&page), QStringLiteral("已关闭 ODA 临时文件自动清理。"));
        box->click();
        QCOMPARE(QSettings().value(QStringLiteral("oda/cleanupEnabled")).toBool(), true);
        QCOMPARE(odaStatus(&page), QStringLiteral("已开启 ODA 临时文件自动清理。"));
        QVERIFY(!odaError(&page));
    }

    // A custom location and a limit saved, then the default again: the
    // statistics follow the configured tree, counted on the worker.
    void savesCacheLocationAndLimit()
    {
        // Declared before the page so that it is destroyed after it. The folder must still exist
        // while the page may be counting in it.
        QTemporaryDir custom;
        SettingsPage page(settings());
        waitForCache(page);
        auto *location = child<QComboBox>(&page, "commerceOdaCacheLocation");
        auto *editor = child<QLineEdit>(&page, "commerceOdaCachePathEditor");
        auto *limit = child<QComboBox>(&page, "commerceOdaCacheLimit");
        QCOMPARE(location->currentIndex(), 0);
        QVERIFY(!editor->isEnabled());
        QCOMPARE(limit->currentData().toLongLong(), OdaCacheStorage::defaultLimitBytes);

        location->setCurrentIndex(1);
        // The path editor is usable only for the custom location. Under the system default it
        // stays disabled, as checked above.
        QVERIFY(editor->isEnabled());
        editor->setText(custom.path());
        QTest::mouseClick(child<QPushButton>(&page, "commerceOdaCacheConfirm"), Qt::LeftButton);
        QCOMPARE(odaStatus(&page), QStringLiteral("缓存位置和容量上限已保存。"));
        waitForCache(page);
        // The page stores the resolved path, and a temporary directory may be reached through a
        // symbolic link, so the comparison uses the canonical form.
        QCOMPARE(QDir::cleanPath(OdaCacheStorage::configuredBasePath()), QDir(custom.path()).canonicalPath());
        QVERIFY(child<QLabel>(&page, "commerceOdaCachePath")->text().startsWith(QStringLiteral("当前缓存目录：")));

        // The limit saves at once; with "系统默认" it drops the custom folder.
        location->setCurrentIndex(0);
        // Index 1 is the medium limit, shown below as 50.00 GB. setCurrentIndex() emits the change
        // signal just as a user's choice does, so the confirm button is not needed.
        limit->setCurrentIndex(1);
        QCOMPARE(OdaCacheStorage::configuredLimitBytes(), OdaCacheStorage::mediumLimitBytes);
        QCOMPARE(QDir::cleanPath(OdaCacheStorage::configuredBasePath()), QDir::cleanPath(OdaCacheStorage::defaultBasePath()));
        waitForCache(page);
        QVERIFY(child<QLabel>(&page, "commerceOdaCacheSize")->text().contains(QStringLiteral("上限 50.00 GB")));

        // A new page reads back what was stored.
        SettingsPage again(settings());
        QCOMPARE(child<QComboBox>(&again, "commerceOdaCacheLimit")->currentIndex(), 1);
        QCOMPARE(child<QComboBox>(&again, "commerceOdaCacheLocation")->currentIndex(), 0);
        waitForCache(again);
        // Puts the default location and limit back explicitly, since the cache case that follows
        // expects a limit of 20.00 GB.
        OdaCacheStorage::saveConfiguration(QString(), OdaCacheStorage::defaultLimitBytes, nullptr);
    }

    // Statistics count the cached drawings; clearing asks first, runs on the
    // worker with the buttons disabled, and reports what went.
    void countsAndClearsCache()
    {
        // The directory is taken from the storage class instead of being assembled here, so the
        // files land where the page will count them.
        const QString cacheDir = OdaCacheStorage(QString(), -1).cachePath();
        QVERIFY(QDir().mkpath(cacheDir));
        QFile fixture(QStringLiteral("/work/shared/fixtures/cad/2000_Leader.dxf"));
        // If the sample drawing cannot be read, a minimal six-byte one replaces it. Only the size
        // matters to this case, and the expected text is computed from it.
        QByteArray dxf = fixture.open(QIODevice::ReadOnly) ? fixture.readAll() : QByteArray("0\nEOF\n");
        const int files = 3;
        // The names consist of one letter repeated 64 times, a different letter for each file, so
        // the three do not overwrite each other.
        for (int i = 0; i < files; ++i)
            QVERIFY(writeModeFile(QStringLiteral("%1/%2.dxf").arg(cacheDir).arg(QString(64, QLatin1Char('a' + i))), dxf, false));

        SettingsPage page(settings());
        auto *size = child<QLabel>(&page, "commerceOdaCacheSize");
        auto *refresh = child<QPushButton>(&page, "commerceOdaCacheRefresh");
        auto *clear = child<QPushButton>(&page, "commerceOdaCacheClear");
        // These checks have to come before waitForCache(). No events have been processed yet, so
        // the page still shows the pending state with both buttons disabled.
        QVERIFY(page.isOdaCacheBusy());
        QCOMPARE(size->text(), QStringLiteral("计算中"));
        QVERIFY(!refresh->isEnabled());
        QVERIFY(!clear->isEnabled());
        waitForCache(page);
        QVERIFY(refresh->isEnabled());
        // The total is three times the size of one file. With the six-byte replacement the text
        // begins "18 B / 上限 20.00 GB · 3 个缓存文件". Only the beginning is compared, so the label may
        // go on after it.
        const QString expected = QStringLiteral("%1 / 上限 20.00 GB · 3 个缓存文件").arg(formatByteSize(qint64(dxf.size()) * files));
        QVERIFY2(size->text().startsWith(expected), qPrintable(size->text()));

        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("&No"));
        QTest::mouseClick(clear, Qt::LeftButton);
        // Declining leaves every file in place. No waiting is needed, because no clearing was
        // started.
        QCOMPARE(QDir(cacheDir).entryList(QDir::Files).size(), files);

        answerer.answer(QStringLiteral("&Yes"));
        QTest::mouseClick(clear, Qt::LeftButton);
        QVERIFY(answerer.failures().isEmpty());
        // The last record is taken because the declined question was recorded before it.
        QCOMPARE(answerer.records().last().title, QStringLiteral("清理 ODA 缓存"));
        // The files are deleted on the worker, so the directory may be inspected only after the
        // page is idle again.
        waitForCache(page);
        QCOMPARE(QDir(cacheDir).entryList(QDir::Files).size(), 0);
        QVERIFY2(odaStatus(&page).startsWith(QStringLiteral("已清理 ")), qPrintable(odaStatus(&page)));
        QVERIFY(odaStatus(&page).endsWith(QStringLiteral("共 %1。").arg(formatByteSize(qint64(dxf.size()) * files))));
        QVERIFY(size->text().contains(QStringLiteral(" 0 个缓存文件")) || size->text().contains(QStringLiteral("· 0 个")));

        // The page is told from outside when clearing is not allowed. The button then explains why
        // in its tooltip, and the tooltip has to disappear once clearing is allowed again.
        page.setOdaCacheCleanupAvailable(false);
        QVERIFY(!clear->isEnabled());
        QCOMPARE(clear->toolTip(), QStringLiteral("当前翻译任务结束后即可清理缓存"));
        page.setOdaCacheCleanupAvailable(true);
        QVERIFY(clear->isEnabled());
        QVERIFY(clear->toolTip().isEmpty());
    }

    // The summary names the company and the email but mentions the tax number only as a word,
    // without its digits. An address and phone alone still count as nothing saved.
    void showsInvoiceProfileSummary_data()
    {
        QTest::addColumn<InvoiceProfile>("profile");
        QTest::addColumn<QString>("summary");
        InvoiceProfile full;
        full.companyName = QStringLiteral("<b>甲公司</b>");
        full.taxNo = QStringLiteral("91310000XXXX");
        full.email = QStringLiteral("a@b.cn");
        InvoiceProfile contact;
        contact.address = QStringLiteral("上海");
        contact.phone = QStringLiteral("021-1234");
        QTest::newRow("company, tax, mail") << full << QStringLiteral("已保存：<b>甲公司</b>、税号、a@b.cn");
        QTest::newRow("address and phone") << contact << QStringLiteral("未保存开票信息");
        QTest::newRow("empty") << InvoiceProfile() << QStringLiteral("未保存开票信息");
    }
    // A profile loaded at sign-in: the summary shows it, the status line
    // claims no save or clear nobody asked for.
    void showsInvoiceProfileSummary()
    {
        QFETCH(InvoiceProfile, profile);
        QFETCH(QString, summary);
        SettingsPage page(settings());
        page.setInvoiceProfile(profile);
        auto *label = child<QLabel>(&page, "commerceInvoiceProfileSummary");
        QCOMPARE(label->text(), summary);
        // With plain text format the tags in the company name appear as typed and are not
        // rendered.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(invoiceStatus(&page), QString());
        QCOMPARE(child<QLineEdit>(&page, "commerceSettingsInvoiceAddress")->text(), profile.address);
        // The clear button follows the whole profile, not the summary. The address-and-phone row
        // reads as unsaved, yet there is something to clear, so the button is enabled.
        QCOMPARE(child<QPushButton>(&page, "commerceInvoiceProfileClear")->isEnabled(), !(profile == InvoiceProfile()));
    }

    // The status line states what the answered request did.
    void statesSaveAndClearOnlyWhenDone()
    {
        SettingsPage page(settings());
        QSignalSpy clears(&page, &SettingsPage::invoiceProfileClearRequested);
        auto *clear = child<QPushButton>(&page, "commerceInvoiceProfileClear");
        // A new page has no profile, so its clear button is disabled and the click must produce
        // neither a request nor a status text.
        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(clears.size(), 0);
        QCOMPARE(invoiceStatus(&page), QString());

        InvoiceProfile saved;
        saved.companyName = QStringLiteral("甲公司");
        child<QLineEdit>(&page, "commerceSettingsInvoiceCompany")->setText(saved.companyName);
        QTest::mouseClick(child<QPushButton>(&page, "commerceInvoiceProfileSave"), Qt::LeftButton);
        // The test plays the service here: a profile that arrives while a save is pending counts
        // as its confirmation.
        page.setInvoiceProfile(saved);
        QCOMPARE(invoiceStatus(&page), QStringLiteral("开票信息已保存。"));

        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(clears.size(), 1);
        // An empty profile answers the pending clear in the same way.
        page.setInvoiceProfile(InvoiceProfile());
        QCOMPARE(invoiceStatus(&page), QStringLiteral("开票信息已清除。"));
        QVERIFY(!clear->isEnabled());

        // Signed out and in again: the profile comes back without a word.
        page.setInvoiceProfile(saved);
        // The earlier answers used up their requests, so the same two calls now change the status
        // to empty instead of reporting a save or a clear.
        QCOMPARE(invoiceStatus(&page), QString());
        page.setInvoiceProfile(InvoiceProfile());
        QCOMPARE(invoiceStatus(&page), QString());
    }

    void validatesAndRequestsInvoiceProfile()
    {
        SettingsPage page(settings());
        QSignalSpy saves(&page, &SettingsPage::invoiceProfileSaveRequested);
        QSignalSpy clears(&page, &SettingsPage::invoiceProfileClearRequested);
        auto *save = child<QPushButton>(&page, "commerceInvoiceProfileSave");
        auto *email = child<QLineEdit>(&page, "commerceSettingsInvoiceEmail");

        // Nothing has been filled in, so the form refuses before checking any single field.
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(invoiceStatus(&page), QStringLiteral("请至少填写一项开票信息。"));
        email->setText(QStringLiteral("a@b"));
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(invoiceStatus(&page), QStringLiteral("请输入有效的电子邮箱。"));
        QCOMPARE(saves.size(), 0);

        email->setText(QStringLiteral(" a@b.cn "));
        child<QLineEdit>(&page, "commerceSettingsInvoiceCompany")->setText(QStringLiteral(" 甲公司 "));
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(saves.size(), 1);
        // The profile in the signal is already trimmed, so a receiver does not have to remove the
        // spaces typed here.
        const auto sent = saves.first().first().value<InvoiceProfile>();
        QCOMPARE(sent.companyName, QStringLiteral("甲公司"));
        QCOMPARE(sent.email, QStringLiteral("a@b.cn"));
        QCOMPARE(invoiceStatus(&page), QStringLiteral("正在保存开票信息..."));
        // The summary waits for the service's answer.
        QCOMPARE(child<QLabel>(&page, "commerceInvoiceProfileSummary")->text(), QStringLiteral("未保存开票信息"));

        // A refusal replaces the pending text; later messages leave the status alone.
        page.setInvoiceServiceMessage(QStringLiteral("请先登录"));
        QCOMPARE(invoiceStatus(&page), QStringLiteral("请先登录"));
        QVERIFY(child<QLabel>(&page, "commerceInvoiceProfileStatus")->property("commerceError").toBool());
        // The refusal ended the pending request, so this message belongs to some other action and
        // must not overwrite the status.
        page.setInvoiceServiceMessage(QStringLiteral("另一条"));
        QCOMPARE(invoiceStatus(&page), QStringLiteral("请先登录"));

        InvoiceProfile saved;
        saved.companyName = QStringLiteral("甲公司");
        // Gives the page a profile first, because the clear button does nothing without one.
        page.setInvoiceProfile(saved);
        QTest::mouseClick(child<QPushButton>(&page, "commerceInvoiceProfileClear"), Qt::LeftButton);
        QCOMPARE(clears.size(), 1);
        QCOMPARE(invoiceStatus(&page), QStringLiteral("正在清除开票信息..."));
    }

    // Wired to the real invoice service while signed out: the service refuses
    // the save and its message replaces the pending text.
    void showsRefusalOfInvoiceService()
    {
        // The account is never authenticated, and that is what makes the service refuse.
        FakeCommerceBackend backend;
        AccountService account(&backend);
        InvoiceService invoices(&account, &backend, nullptr);
        SettingsPage page(settings());
        connect(&page, &SettingsPage::invoiceProfileSaveRequested, &invoices, &InvoiceService::saveProfile);
        // The service also sends a flag with its message, which the lambda drops because the
        // page's setter takes only the text.
        connect(&invoices, &InvoiceService::invoiceMessageChanged, &page,
                [&page](const QString &message, bool) { page.setInvoiceServiceMessage(message); });
        child<QLineEdit>(&page, "commerceSettingsInvoiceCompany")->setText(QStringLiteral("甲公司"));
        QTest::mouseClick(child<QPushButton>(&page, "commerceInvoiceProfileSave"), Qt::LeftButton);
        QTRY_COMPARE(invoiceStatus(&page), QStringLiteral("请先登录账号后再保存开票信息"));
        QVERIFY(child<QLabel>(&page, "commerceInvoiceProfileStatus")->property("commerceError").toBool());
        // Lets the count started by the page finish before the page is destroyed.
        waitForCache(page);
    }

    // Through the invoice service into the session's keyring, where
    // secret-tool finds the profile; cleared, it is gone.
    void savesInvoiceProfileInKeyring()
    {
        PlatformSecretStore keyring;
        // The external tool reads the keyring independently of the service, so the check does not
        // depend on the code that wrote the entry.
        const QString secretTool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
        if (!keyring.isAvailable() || secretTool.isEmpty())
            QSKIP("No Secret Service on the session bus: run through scripts/test");
        // A random identifier for each run keeps the entries apart from those of a real
        // installation or an earlier run. It must be set before the service stores anything.
        setApplicationSecretIdentifier(
            QStringLiteral("org.zvk-test.settings.%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
        // Restores the identifier on every way out, including the early return of a failed check.
        const auto restore = qScopeGuard([] { setApplicationSecretIdentifier(QString()); });
        // Holds the signed-in account and its backend. It is declared before the service, which
        // keeps plain pointers from it, so it is destroyed after the service.
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        InvoiceService invoices(f.account.get(), f.backend.get(), &keyring);
        SettingsPage page(settings());
        connect(&page, &SettingsPage::invoiceProfileSaveRequested, &invoices, &InvoiceService::saveProfile);
        connect(&page, &SettingsPage::invoiceProfileClearRequested, &invoices, &InvoiceService::clearProfile);
        connect(&invoices, &InvoiceService::profileChanged, &page, &SettingsPage::setInvoiceProfile);
        connect(&invoices, &InvoiceService::invoiceMessageChanged, &page,
                [&page](const QString &message, bool) { page.setInvoiceServiceMessage(message); });
        // Looks the entry up by server name and account scope, the latter read from the account at
        // the time of the call. It runs twice: after saving and after clearing.
        const auto lookup = [&] {
            return TestSupport::run(secretTool,
                                    {QStringLiteral("lookup"), QStringLiteral("server"), invoiceProfileSecretService(),
                                     QStringLiteral("user"), f.account->accountScopeForBackendService()},
                                    {}, 30000);
        };

        child<QLineEdit>(&page, "commerceSettingsInvoiceCompany")->setText(QStringLiteral(" 甲公司 "));
        child<QLineEdit>(&page, "commerceSettingsInvoiceTaxNo")->setText(QStringLiteral("91310000X"));
        child<QLineEdit>(&page, "commerceSettingsInvoiceEmail")->setText(QStringLiteral("a@b.cn"));
        QTest::mouseClick(child<QPushButton>(&page, "commerceInvoiceProfileSave"), Qt::LeftButton);
        // The summary changes only when the service reports the profile back, so waiting for it
        // also means the save has been answered.
        QTRY_COMPARE(child<QLabel>(&page, "commerceInvoiceProfileSummary")->text(),
                     QStringLiteral("已保存：甲公司、税号、a@b.cn"));
        QCOMPARE(invoiceStatus(&page), QStringLiteral("开票信息已保存。"));
        const TestSupport::ProcessResult found = lookup();
        QCOMPARE(found.exitCode, 0);
        // The stored secret is a JSON object in base64. The tool's output is trimmed first to
        // remove surrounding white space such as a line end.
        const QJsonObject stored = QJsonDocument::fromJson(QByteArray::fromBase64(found.out.trimmed())).object();
        QCOMPARE(stored.value(QStringLiteral("companyName")).toString(), QStringLiteral("甲公司"));
        QCOMPARE(stored.value(QStringLiteral("taxNo")).toString(), QStringLiteral("91310000X"));
        QCOMPARE(stored.value(QStringLiteral("email")).toString(), QStringLiteral("a@b.cn"));

        QTest::mouseClick(child<QPushButton>(&page, "commerceInvoiceProfileClear"), Qt::LeftButton);
        QTRY_COMPARE(child<QLabel>(&page, "commerceInvoiceProfileSummary")->text(), QStringLiteral("未保存开票信息"));
        // The lookup fails once the entry is gone, so a non-zero exit code is the expected result
        // here.
        QVERIFY(lookup().exitCode != 0);
        waitForCache(page);
    }

    void opensConverterTutorial()
    {
        // The list of opened addresses is shared between cases, so it is emptied first to make the
        // exact comparison below valid. The expected address is the configured site with the page
        // name added.
        UiTest::clearOpenedUrls();
        SettingsPage page(settings());
        QTest::mouseClick(child<QPushButton>(&page, "commerceOdaTutorial"), Qt::LeftButton);
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://docs.example.org/oda.html"))});
        waitForCache(page);
    }

private:
    // Only declared here, because the header that its definition needs is included after the
    // class.
    static bool resolveOk();
};

#include "cad/dwg/OdaFileConverterLocator.h"

// An empty path from the locator means that no converter was found.
bool SettingsPageTest::resolveOk() { return !resolveOdaFileConverterPath().isEmpty(); }

// Returns the test as a QObject owned by the caller, since the class is not declared in a header.
std::unique_ptr<QObject> makeSettingsPageTest() { return std::make_unique<SettingsPageTest>(); }

#include "tst_SettingsPage.moc"
