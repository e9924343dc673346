#pragma once

#include "product/BuildSettings.h"
#include "commerce/services/InvoiceService.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace TelvoCommerce {

// "1023 B", "1.0 KB", "1024.0 MB", "1.00 GB": the sizes the settings page shows.
QString formatByteSize(qint64 bytes);

// The "设置" page: the external DWG converter (its executable, the clean-up
// switch, the snapshot cache) and the one saved invoice profile.
class SettingsPage : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsPage(const BuildSettings &settings, QWidget *parent = nullptr);

    // True while the cache statistics or a clearing run on the worker.
    bool isOdaCacheBusy() const { return m_cacheJobs > 0; }

public Q_SLOTS:
    void setInvoiceProfile(const TelvoCommerce::InvoiceProfile &profile);
    void setOdaCacheCleanupAvailable(bool available);
    void setInvoiceStatus(const QString &text, bool error);
    void setOdaStatus(const QString &text, bool error);
    // The invoice service's messages; shown only while a save or clear of the
    // profile waits for its answer, so a refusal does not leave "正在保存..." for good.
    void setInvoiceServiceMessage(const QString &message);

Q_SIGNALS:
    void invoiceProfileSaveRequested(const TelvoCommerce::InvoiceProfile &profile);
    void invoiceProfileClearRequested();
    // A statistics or clearing run of the cache has finished and its texts are shown.
    void odaCacheJobFinished();

private Q_SLOTS:
    void refreshOdaStatus();
    void chooseOdaExecutable();
    void autoFindOdaExecutable();
    void saveOdaExecutable();
    void updateOdaCacheControls();
    void chooseOdaCacheLocation();
    void saveOdaCacheSettings();
    void refreshOdaCache();
    void clearOdaCache();
    void saveInvoiceProfile();
    void updateInvoiceSummary();

private:
    QWidget *buildConverterCard(QWidget *parent);
    QWidget *buildInvoiceCard(QWidget *parent);
    void loadSettings();
    void storeCleanupSwitch(bool enabled);
    void openTutorial();
    void requestInvoiceClear();
    void runCacheJob(bool clear);
    void beginCacheJob();
    void endCacheJob();
    void updateCacheButtons();

    BuildSettings m_settings;
    InvoiceProfile m_profile;
    // The request whose answer the status line waits for.
    enum class InvoiceRequest { None, Save, Clear };
    InvoiceRequest m_invoiceRequest = InvoiceRequest::None;
    bool m_cleanupAvailable = true;
    int m_cacheJobs = 0;
    int m_statisticsGeneration = 0;

    QLineEdit *m_pathEdit = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_odaStatus = nullptr;
    QCheckBox *m_cleanup = nullptr;
    QComboBox *m_location = nullptr;
    QLineEdit *m_cachePathEditor = nullptr;
    QPushButton *m_cacheBrowse = nullptr;
    QLabel *m_cachePath = nullptr;
    QComboBox *m_limit = nullptr;
    QLabel *m_cacheSize = nullptr;
    QPushButton *m_cacheRefresh = nullptr;
    QPushButton *m_cacheClear = nullptr;

    QLineEdit *m_company = nullptr;
    QLineEdit *m_taxNo = nullptr;
    QLineEdit *m_address = nullptr;
    QLineEdit *m_phone = nullptr;
    QLineEdit *m_bank = nullptr;
    QLineEdit *m_bankAccount = nullptr;
    QLineEdit *m_email = nullptr;
    QLabel *m_summary = nullptr;
    QLabel *m_invoiceStatus = nullptr;
    QPushButton *m_invoiceClear = nullptr;
};

} // namespace TelvoCommerce
