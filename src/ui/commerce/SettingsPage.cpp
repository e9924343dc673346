/*
 * Builds the settings page from two cards, one for the DWG converter and its cache, one for the
 * invoice profile. The constructor creates the widgets, fills them from the stored settings and
 * only then connects the controls that save on change. Measuring and clearing the cache run on
 * worker threads, whose results return to the page through a future watcher; one counter tracks
 * running jobs and another tells which result is the newest. The invoice card stores nothing
 * itself: it emits requests, remembers which one is open and takes the answer through
 * setInvoiceProfile() or setInvoiceServiceMessage().
 */
#include "ui/commerce/SettingsPage.h"

#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaFileConverterLocator.h"
#include "ui/commerce/CommerceWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace TelvoCommerce {

namespace {

// These keys name values in the user's stored settings, so renaming one would lose what was saved
// under it. The install path is only written here; reading goes through
// resolveOdaFileConverterPath().
const QString kInstallPathKey = QStringLiteral("oda/installPath");
const QString kCleanupKey = QStringLiteral("oda/cleanupEnabled");
const QString kConverterTutorialPath = QStringLiteral("/oda.html");

QLineEdit *settingsFieldEdit(const QString &objectName, const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setProperty("commerceField", true);
    edit->setPlaceholderText(placeholder);
    return edit;
}

// Puts a caption above a field and returns the holder, which the caller places in its layout. The
// field moves from its first parent to the holder and is deleted with it.
QWidget *captionedField(const QString &caption, QWidget *field, QWidget *parent)
{
    auto *holder = new QWidget(parent);
    auto *column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    QLabel *label = plainTextLabel(caption, holder);
    label->setProperty("commerceSettingsFieldLabel", true);
    column->addWidget(label);
    field->setParent(holder);
    column->addWidget(field);
    return holder;
}

// What one worker run of the cache hands back to the page.
struct CacheJobResult
{
    OdaCacheStatistics statistics;
    // Tells a clearing run from one that only measured; the two fields below mean something only
    // when this is true.
    bool cleared = false;
    OdaCacheClearResult clearResult;
    // Empty when the clearing reported no error, which is how the page decides between its two
    // messages.
    QString clearError;
};

// Runs on a worker thread, so it must not touch widgets; everything it learns goes back by value.
CacheJobResult collectStatistics()
{
    CacheJobResult result;
    result.statistics = OdaCacheStorage(QString(), -1).statistics();
    return result;
}

// Also runs on a worker thread. It clears first and measures afterwards, so the figures describe
// what is left, and it measures even when the clearing reported an error.
CacheJobResult clearAndCollect()
{
    CacheJobResult result;
    result.cleared = true;
    result.clearResult = OdaCacheStorage::clearConfiguredStorage(&result.clearError);
    result.statistics = OdaCacheStorage(QString(), -1).statistics();
    return result;
}

} // namespace

// Uses steps of 1024, with one decimal for KB and MB and two for GB: 1023 gives "1023 B", 1536
// gives "1.5 KB" and 1610612736 gives "1.50 GB". A negative size would fall into the first branch
// and show as negative bytes, so callers clamp or test before calling.
QString formatByteSize(qint64 bytes)
{
    if (bytes < 1024)
        return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1048576)
        return QObject::tr("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    if (bytes < 1073741824)
        return QObject::tr("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
    return QObject::tr("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 2);
}

SettingsPage::SettingsPage(const BuildSettings &settings, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
{
    setObjectName(QStringLiteral("commerceSettingsPage"));
    // A QWidget subclass doesn't paint a style sheet background by itself; this attribute makes it
    // do so.
    setAttribute(Qt::WA_StyledBackground, true);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("commerceAuxiliaryScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("commerceSettingsBody"));
    body->setAttribute(Qt::WA_StyledBackground, true);
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(28, 28, 28, 28);
    row->setSpacing(20);
    // The stretch factors share the width 3 to 2 between converter and invoice card.
    row->addWidget(buildConverterCard(body), 3);
    row->addWidget(buildInvoiceCard(body), 2);
    scroll->setWidget(body);

    // Must come after both cards are built, because it writes to their widgets.
    loadSettings();
}

// Creates the converter card and keeps pointers to the widgets that change later. Only the buttons
// are connected here; the path field, the check box and the two combo boxes wait for
// loadSettings().
QWidget *SettingsPage::buildConverterCard(QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("commerceOdaSettingsCard"));
    card->setProperty("commerceCard", true);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(12);

    QLabel *eyebrow = plainTextLabel(tr("DWG 外挂"), card);
    eyebrow->setProperty("commerceSettingsEyebrow", true);
    column->addWidget(eyebrow);

    auto *headingRow = new QHBoxLayout;
    QLabel *heading = plainTextLabel(tr("ODA File Converter"), card);
    heading->setProperty("commerceSettingsHeading", true);
    headingRow->addWidget(heading);
    headingRow->addStretch();
    // The badge's text never changes; refreshOdaStatus() and saveOdaExecutable() show or hide it
    // as a whole.
    m_badge = plainTextLabel(tr("ODA配置OK"), card);
    m_badge->setObjectName(QStringLiteral("commerceOdaBadge"));
    headingRow->addWidget(m_badge);
    column->addLayout(headingRow);

    m_pathEdit = settingsFieldEdit(QStringLiteral("commerceOdaInstallPath"),
                                   tr("选择 ODAFileConverter 程序文件"), card);
    column->addWidget(captionedField(tr("ODA 程序文件"), m_pathEdit, card));

    m_odaStatus = plainTextLabel(tr("未配置 ODA 程序文件"), card);
    m_odaStatus->setObjectName(QStringLiteral("commerceOdaStatus"));
    m_odaStatus->setWordWrap(true);
    column->addWidget(m_odaStatus);

    auto *pathButtons = new QHBoxLayout;
    QPushButton *choose = secondaryCompactButton(tr("选择程序"), card);
    choose->setObjectName(QStringLiteral("commerceOdaChoose"));
    QPushButton *autoFind = secondaryCompactButton(tr("自动查找"), card);
    autoFind->setObjectName(QStringLiteral("commerceOdaAutoFind"));
    QPushButton *save = primaryCompactButton(tr("保存"), card);
    save->setObjectName(QStringLiteral("commerceOdaSave"));
    pathButtons->addWidget(choose);
    pathButtons->addWidget(autoFind);
    pathButtons->addWidget(save);
    pathButtons->addStretch();
    column->addLayout(pathButtons);

    auto *divider = new QFrame(card);
    divider->setObjectName(QStringLiteral("commerceSettingsDivider"));
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    m_cleanup = new QCheckBox(tr("自动清理 ODA 临时文件"), card);
    m_cleanup->setObjectName(QStringLiteral("commerceOdaCleanup"));
    column->addWidget(m_cleanup);

    column->addWidget(plainTextLabel(tr("缓存位置"), card));
    auto *locationRow = new QHBoxLayout;
    m_location = new QComboBox(card);
    m_location->setObjectName(QStringLiteral("commerceOdaCacheLocation"));
    m_location->setProperty("commerceField", true);
    // The item data answers "is it custom?" and is what the saving code reads. loadSettings() and
    // chooseOdaCacheLocation() select by index, so the default must stay at 0 and custom at 1.
    m_location->addItem(tr("系统默认"), false);
    m_location->addItem(tr("自定义"), true);
    m_cachePathEditor = settingsFieldEdit(QStringLiteral("commerceOdaCachePathEditor"),
                                          tr("选择本地缓存目录"), card);
    m_cacheBrowse = secondaryCompactButton(tr("浏览"), card);
    m_cacheBrowse->setObjectName(QStringLiteral("commerceOdaCacheBrowse"));
    QPushButton *confirm = secondaryCompactButton(tr("确定"), card);
    confirm->setObjectName(QStringLiteral("commerceOdaCacheConfirm"));
    locationRow->addWidget(m_location);
    locationRow->addWidget(m_cachePathEditor, 1);
    locationRow->addWidget(m_cacheBrowse);
    locationRow->addWidget(confirm);
    column->addLayout(locationRow);
    m_cachePath = plainTextLabel(QString(), card);
    m_cachePath->setObjectName(QStringLiteral("commerceOdaCachePath"));
    m_cachePath->setWordWrap(true);
    column->addWidget(m_cachePath);

    auto *limitRow = new QHBoxLayout;
    limitRow->addWidget(plainTextLabel(tr("缓存上限"), card));
    m_limit = new QComboBox(card);
    m_limit->setObjectName(QStringLiteral("commerceOdaCacheLimit"));
    m_limit->setProperty("commerceField", true);
    // Each entry carries its limit in bytes as data and shows it shifted down by 30 bits, so
    // 2147483648 reads "2 GB". A limit that is not a whole number of GB would lose its fraction in
    // the label.
    for (const qint64 limit : {OdaCacheStorage::defaultLimitBytes, OdaCacheStorage::mediumLimitBytes,
                               OdaCacheStorage::largeLimitBytes})
        m_limit->addItem(tr("%1 GB").arg(limit >> 30), limit);
    limitRow->addWidget(m_limit);
    limitRow->addStretch();
    column->addLayout(limitRow);

    auto *sizeRow = new QHBoxLayout;
    sizeRow->setSpacing(20);
    QLabel *sizeCaption = plainTextLabel(tr("当前缓存"), card);
    sizeCaption->setObjectName(QStringLiteral("commerceOdaCacheSummaryLabel"));
    sizeRow->addWidget(sizeCaption);
    m_cacheSize = plainTextLabel(tr("计算中"), card);
    m_cacheSize->setObjectName(QStringLiteral("commerceOdaCacheSize"));
    sizeRow->addWidget(m_cacheSize);
    sizeRow->addStretch();
    column->addLayout(sizeRow);

    auto *cacheButtons = new QHBoxLayout;
    m_cacheRefresh = secondaryCompactButton(tr("刷新缓存"), card);
    m_cacheRefresh->setObjectName(QStringLiteral("commerceOdaCacheRefresh"));
    m_cacheClear = secondaryCompactButton(tr("清理 ODA 缓存"), card);
    m_cacheClear->setObjectName(QStringLiteral("commerceOdaCacheClear"));
    cacheButtons->addWidget(m_cacheRefresh);
    cacheButtons->addWidget(m_cacheClear);
    cacheButtons->addStretch();
    column->addLayout(cacheButtons);

    QPushButton *tutorial = textButton(tr("ODA教程"), card);
    tutorial->setObjectName(QStringLiteral("commerceOdaTutorial"));
    column->addWidget(tutorial, 0, Qt::AlignLeft);
    column->addStretch();

    connect(choose, &QPushButton::clicked, this, &SettingsPage::chooseOdaExecutable);
    connect(autoFind, &QPushButton::clicked, this, &SettingsPage::autoFindOdaExecutable);
    connect(save, &QPushButton::clicked, this, &SettingsPage::saveOdaExecutable);
    connect(m_cacheBrowse, &QPushButton::clicked, this, &SettingsPage::chooseOdaCacheLocation);
    connect(confirm, &QPushButton::clicked, this, &SettingsPage::saveOdaCacheSettings);
    connect(m_cacheRefresh, &QPushButton::clicked, this, &SettingsPage::refreshOdaCache);
    connect(m_cacheClear, &QPushButton::clicked, this, &SettingsPage::clearOdaCache);
    connect(tutorial, &QPushButton::clicked, this, &SettingsPage::openTutorial);
    return card;
}

// The fields start empty and are filled by setInvoiceProfile(). Typing in them changes nothing
// until the save button is pressed.
QWidget *SettingsPage::buildInvoiceCard(QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("commerceInvoiceSettingsCard"));
    card->setProperty("commerceCard", true);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(11);

    QLabel *eyebrow = plainTextLabel(tr("开票选项"), card);
    eyebrow->setProperty("commerceSettingsEyebrow", true);
    column->addWidget(eyebrow);
    QLabel *heading = plainTextLabel(tr("开票信息"), card);
    heading->setProperty("commerceSettingsHeading", true);
    column->addWidget(heading);
    QLabel *hint = mutedLabel(tr("保存一份常用开票资料，申请发票时可一键填入。"), card);
    hint->setWordWrap(true);
    column->addWidget(hint);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    m_company = settingsFieldEdit(QStringLiteral("commerceSettingsInvoiceCompany"), tr("公司或发票抬头"), card);
    m_taxNo = settingsFieldEdit(QStringLiteral("commerceSettingsInvoiceTaxNo"), tr("企业发票税号"), card);
    m_address = settingsFieldEdit(QStringLiteral("commerceSettingsInvoiceAddress"), tr("注册地址或联系地址"), card);
    m_phone = settingsFieldEdit(QStringLiteral("commerceSettingsInvoicePhone"), tr("开票联系电话"), card);
    m_bank = settingsFieldEdit(QStringLiteral("commerceSettingsInvoiceBank"), tr("开户银行"), card);
    m_bankAccount = settingsFieldEdit(QStringLiteral("commerceSettingsInvoiceBankAccount"), tr("银行账号"), card);
    m_email = settingsFieldEdit(QStringLiteral("commerceSettingsInvoiceEmail"), tr("接收电子发票的邮箱"), card);
    grid->addWidget(captionedField(tr("公司名"), m_company, card), 0, 0);
    grid->addWidget(captionedField(tr("纳税人识别号"), m_taxNo, card), 0, 1);
    grid->addWidget(captionedField(tr("地址"), m_address, card), 1, 0);
    grid->addWidget(captionedField(tr("电话"), m_phone, card), 1, 1);
    grid->addWidget(captionedField(tr("开户行"), m_bank, card), 2, 0);
    grid->addWidget(captionedField(tr("银行账号"), m_bankAccount, card), 2, 1);
    // The e-mail field spans both columns of the last row.
    grid->addWidget(captionedField(tr("邮箱"), m_email, card), 3, 0, 1, 2);
    column->addLayout(grid);

    m_summary = plainTextLabel(tr("未保存开票信息"), card);
    m_summary->setObjectName(QStringLiteral("commerceInvoiceProfileSummary"));
    column->addWidget(m_summary);

    auto *statusRow = new QHBoxLayout;
    m_invoiceStatus = plainTextLabel(QString(), card);
    m_invoiceStatus->setObjectName(QStringLiteral("commerceInvoiceProfileStatus"));
    m_invoiceStatus->setWordWrap(true);
    statusRow->addWidget(m_invoiceStatus, 1);
    QPushButton *clear = secondaryCompactButton(tr("清除"), card);
    clear->setObjectName(QStringLiteral("commerceInvoiceProfileClear"));
    // Nothing saved, nothing to clear.
    clear->setEnabled(false);
    // Kept as a member because setInvoiceProfile() switches the button with the presence of a
    // saved profile.
    m_invoiceClear = clear;
    QPushButton *save = primaryCompactButton(tr("保存开票信息"), card);
    save->setObjectName(QStringLiteral("commerceInvoiceProfileSave"));
    statusRow->addWidget(clear);
    statusRow->addWidget(save);
    column->addLayout(statusRow);
    column->addStretch();

    connect(save, &QPushButton::clicked, this, &SettingsPage::saveInvoiceProfile);
    connect(clear, &QPushButton::clicked, this, &SettingsPage::requestInvoiceClear);
    return card;
}

// Meant to run once, from the constructor: a second call would connect the signals again, and each
// change would then be handled twice.
void SettingsPage::loadSettings()
{
    m_pathEdit->setText(resolveOdaFileConverterPath());

    // Both paths are cleaned before the comparison, so a trailing or doubled slash doesn't make
    // the default folder look custom: "D:/cache/" and "D:/cache" count as equal.
    const QString configured = QDir::cleanPath(OdaCacheStorage::configuredBasePath());
    const bool custom = configured != QDir::cleanPath(OdaCacheStorage::defaultBasePath());
    m_location->setCurrentIndex(custom ? 1 : 0);
    if (custom)
        m_cachePathEditor->setText(OdaCacheStorage::configuredBasePath());

    // findData() gives -1 for a stored limit that is not in the list. The first entry is then
    // shown, while the stored value stays until the next save.
    const int limitIndex = m_limit->findData(OdaCacheStorage::configuredLimitBytes());
    m_limit->setCurrentIndex(limitIndex < 0 ? 0 : limitIndex);

    // Cleanup counts as on for a user who has never touched the switch.
    m_cleanup->setChecked(QSettings().value(kCleanupKey, true).toBool());
    updateOdaCacheControls();

    // Connected only now, so that loading saves nothing.
    connect(m_pathEdit, &QLineEdit::editingFinished, this, &SettingsPage::refreshOdaStatus);
    connect(m_cleanup, &QCheckBox::toggled, this, &SettingsPage::storeCleanupSwitch);
    connect(m_location, &QComboBox::currentIndexChanged, this, &SettingsPage::updateOdaCacheControls);
    connect(m_limit, &QComboBox::currentIndexChanged, this, &SettingsPage::saveOdaCacheSettings);

    refreshOdaStatus();
    refreshOdaCache();
    updateInvoiceSummary();
}

// Judges the text now in the field, which need not be saved yet. Badge and status line are set
// together so that they agree.
void SettingsPage::refreshOdaStatus()
{
    const bool usable = isUsableOdaFileConverter(m_pathEdit->text());
    m_badge->setVisible(usable);
    setOdaStatus(usable ? tr("ODA 程序文件已验证。") : tr("未配置有效的 ODA 程序文件。"), !usable);
}

void SettingsPage::chooseOdaExecutable()
{
    const QString current = m_pathEdit->text().trimmed();
    // The dialog opens in the folder of the current program, or in the home folder when the field
    // is blank.
    const QString start = current.isEmpty() ? QDir::homePath() : QFileInfo(current).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(this, tr("选择 ODA File Converter 程序"), start);
    if (chosen.isEmpty())
        return;
    m_pathEdit->setText(normalizeOdaFileConverterPath(chosen));
    // setText() doesn't emit editingFinished, so the status has to be refreshed by hand. The
    // choice is stored only when the user saves it.
    refreshOdaStatus();
}

// A failed search changes only the status line and leaves the path in the field alone. A found
// path is shown and checked but not saved.
void SettingsPage::autoFindOdaExecutable()
{
    const QString found = resolveOdaFileConverterPath();
    if (found.isEmpty()) {
        setOdaStatus(tr("未自动找到 ODA File Converter，请手动选择程序。"), true);
        return;
    }
    m_pathEdit->setText(found);
    refreshOdaStatus();
}

// Normalizes first and checks the result, so the path that was tested is exactly the one stored
// and shown. An unusable path returns before the settings are opened, which keeps the earlier
// saved value.
void SettingsPage::saveOdaExecutable()
{
    const QString path = normalizeOdaFileConverterPath(m_pathEdit->text());
    if (!isUsableOdaFileConverter(path)) {
        setOdaStatus(tr("ODA 程序文件无效，请重新选择。"), true);
        return;
    }
    QSettings settings;
    settings.setValue(kInstallPathKey, path);
    settings.sync();
    m_pathEdit->setText(path);
    // Set directly, because refreshOdaStatus() would replace the words about saving with its plain
    // "verified" text.
    setOdaStatus(tr("ODA 程序文件已验证并保存。"), false);
    m_badge->setVisible(true);
}

// Stores the switch as soon as it is toggled, without the save button. It records the choice and
// starts no cleaning.
void SettingsPage::storeCleanupSwitch(bool enabled)
{
    QSettings settings;
    settings.setValue(kCleanupKey, enabled);
    settings.sync();
    setOdaStatus(enabled ? tr("已开启 ODA 临时文件自动清理。") : tr("已关闭 ODA 临时文件自动清理。"), false);
}

// Only enables or disables the path controls. A typed path stays in the field when the default is
// chosen, so switching back brings it up again.
void SettingsPage::updateOdaCacheControls()
{
    const bool custom = m_location->currentData().toBool();
    m_cachePathEditor->setEnabled(custom);
    m_cacheBrowse->setEnabled(custom);
}

void SettingsPage::chooseOdaCacheLocation()
{
    const QString typed = m_cachePathEditor->text().trimmed();
    const QString start = typed.isEmpty() ? OdaCacheStorage::configuredBasePath() : typed;
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("选择 ODA 缓存目录"), start,
                                                             QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return;
    // Selecting the entry runs updateOdaCacheControls() only if the index changes; the call below
    // covers the case where custom was already selected. Nothing is saved until the settings are
    // confirmed or the limit changes.
    m_location->setCurrentIndex(1);
    m_cachePathEditor->setText(QDir::toNativeSeparators(chosen));
    updateOdaCacheControls();
}

// Runs for the confirm button and for each change of the limit. Location and limit are saved
// together, so picking a new limit also stores the location and path as they stand in the
// controls.
void SettingsPage::saveOdaCacheSettings()
{
    const bool custom = m_location->currentData().toBool();
    // The system default is passed as an empty path, whatever text the disabled field still holds.
    const QString path = custom ? m_cachePathEditor->text().trimmed() : QString();
    const qint64 limit = m_limit->currentData().toLongLong();
    QString error;
    if (!OdaCacheStorage::saveConfiguration(path, limit, &error)) {
        setOdaStatus(tr("无法保存缓存设置：%1").arg(error), true);
        return;
    }
    // Shows the path as the storage now reports it, rather than the text that was typed.
    if (custom)
        m_cachePathEditor->setText(QDir::toNativeSeparators(OdaCacheStorage::configuredBasePath()));
    // Location or limit may have changed, so the figures are taken again. A measuring run writes
    // no status, so the message set next stays visible.
    refreshOdaCache();
    setOdaStatus(tr("缓存位置和容量上限已保存。"), false);
}

// The walk over the cache folder and the clearing (which may wait for another
// process's cache lock) run on the worker pool; the page stays responsive and
// shows "计算中" meanwhile.
void SettingsPage::refreshOdaCache()
{
    runCacheJob(false);
}

void SettingsPage::clearOdaCache()
{
    // The button is normally disabled in these cases; the test covers a call that doesn't come
    // from it.
    if (m_cacheJobs > 0 || !m_cleanupAvailable)
        return;
    // "No" is the default button, so pressing Enter by reflex clears nothing.
    const auto answer = QMessageBox::question(
        this, tr("清理 ODA 缓存"), tr("将清理转换缓存和已结束任务留下的临时文件。是否继续？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    runCacheJob(true);
}

// Starts one worker run and shows its result when it finishes. Runs may overlap, for example when
// settings are saved while the first measurement still works: the runs get numbers 1 and 2, and
// only number 2 fills the labels, whichever ends first.
void SettingsPage::runCacheJob(bool clear)
{
    // Only the newest run's statistics are shown; an older one saw an older cache.
    const int generation = ++m_statisticsGeneration;
    beginCacheJob();
    // The watcher belongs to the page, so if the page is destroyed during a run, the handler is
    // not called. The worker functions use no page members and can finish on their own.
    auto *watcher = new QFutureWatcher<CacheJobResult>(this);
    connect(watcher, &QFutureWatcher<CacheJobResult>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        const CacheJobResult result = watcher->result();
        // Guards the figures only. The outcome of a clearing below is reported even when a newer
        // run exists, since it answers something the user asked for.
        if (generation == m_statisticsGeneration) {
            const OdaCacheStatistics &stats = result.statistics;
            m_cachePath->setText(tr("当前缓存目录：%1").arg(stats.cachePath));
            // Negative sizes are shown as 0. With 1610612736 of 2147483648 bytes in 12 files the
            // text begins "1.50 GB / 上限 2.00 GB" and ends with the 12.
            QString text = tr("%1 / 上限 %2 · %3 个缓存文件")
                               .arg(formatByteSize(qMax<qint64>(0, stats.totalBytes)),
                                    formatByteSize(qMax<qint64>(0, stats.limitBytes)))
                               .arg(stats.fileCount);
            // A negative value means that the free space is not known here, and the part about the
            // disk is left out.
            if (stats.availableBytes >= 0)
                text += tr(" · 磁盘可用 %1").arg(formatByteSize(stats.availableBytes));
            m_cacheSize->setText(text);
        }
        if (result.cleared) {
            if (!result.clearError.isEmpty())
                setOdaStatus(tr("缓存清理未完全完成：%1").arg(result.clearError), true);
            else
                setOdaStatus(tr("已清理 %1 项，共 %2。")
                                 .arg(result.clearResult.removedItems)
                                 .arg(formatByteSize(qMax<qint64>(0, result.clearResult.removedBytes))),
                             false);
        }
        // Belongs to every run, outdated or not; otherwise the count would never return to 0 and
        // the buttons would stay disabled. It comes last so that listeners to the finished signal
        // find the labels up to date.
        endCacheJob();
    });
    // The future is set after the connection, so that even a run that ends at once is noticed.
    watcher->setFuture(clear ? QtConcurrent::run(clearAndCollect) : QtConcurrent::run(collectStatistics));
}

// Pairs with endCacheJob(), one call each per run. It counts instead of setting a flag because
// runs can overlap.
void SettingsPage::beginCacheJob()
{
    ++m_cacheJobs;
    m_cacheSize->setText(tr("计算中"));
    updateCacheButtons();
}

// With two runs open, the first end takes the count from 2 to 1 and stays silent; the second
// reaches 0, enables the buttons and emits the signal.
void SettingsPage::endCacheJob()
{
    --m_cacheJobs;
    updateCacheButtons();
    if (m_cacheJobs == 0)
        Q_EMIT odaCacheJobFinished();
}

// The one place that sets both buttons, from the job count and the cleanup permission. Refreshing
// only needs an idle cache; clearing needs the permission too.
void SettingsPage::updateCacheButtons()
{
    const bool idle = m_cacheJobs == 0;
    m_cacheRefresh->setEnabled(idle);
    m_cacheClear->setEnabled(idle && m_cleanupAvailable);
}

// Lets the owner block clearing while a translation task runs; the tooltip then tells the user
// why. Refreshing is not affected, and a job already started goes on.
void SettingsPage::setOdaCacheCleanupAvailable(bool available)
{
    m_cleanupAvailable = available;
    m_cacheClear->setToolTip(available ? QString() : tr("当前翻译任务结束后即可清理缓存"));
    updateCacheButtons();
}

void SettingsPage::openTutorial()
{
    // A false result means the link could not be handed to the system, and the user is told so.
    if (!QDesktopServices::openUrl(m_settings.productPage(kConverterTutorialPath)))
        setOdaStatus(tr("无法打开 ODA 教程，请稍后重试。"), true);
}

// Checks the fields and emits them as a trimmed profile. The saved copy in m_profile stays as it
// is until setInvoiceProfile() brings the answer.
void SettingsPage::saveInvoiceProfile()
{
    static const QRegularExpression emailPattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    const QString email = m_email->text().trimmed();
    if (!email.isEmpty() && !emailPattern.match(email).hasMatch()) {
        m_email->setFocus();
        setInvoiceStatus(tr("请输入有效的电子邮箱。"), true);
        return;
    }
    InvoiceProfile profile;
    profile.companyName = m_company->text().trimmed();
    profile.taxNo = m_taxNo->text().trimmed();
    profile.address = m_address->text().trimmed();
    profile.phone = m_phone->text().trimmed();
    profile.bankName = m_bank->text().trimmed();
    profile.bankAccount = m_bankAccount->text().trimmed();
    profile.email = email;
    // An entirely empty profile stands for "nothing saved" throughout this page, so it can't be
    // sent as a save.
    if (profile == InvoiceProfile()) {
        m_company->setFocus();
        setInvoiceStatus(tr("请至少填写一项开票信息。"), true);
        return;
    }
    // The pending text first: a service may refuse within the emit.
    m_invoiceRequest = InvoiceRequest::Save;
    setInvoiceStatus(tr("正在保存开票信息..."), false);
    Q_EMIT invoiceProfileSaveRequested(profile);
}

// Looks at the saved profile, not at the fields, so text that was typed but never saved doesn't
// trigger a request. The fields are emptied only when the answer arrives.
void SettingsPage::requestInvoiceClear()
{
    if (m_profile == InvoiceProfile())
        return;
    m_invoiceRequest = InvoiceRequest::Clear;
    setInvoiceStatus(tr("正在清除开票信息..."), false);
    Q_EMIT invoiceProfileClearRequested();
}

// Takes a failure text for the open request. Without an open request, or with a blank text, it
// does nothing, so messages about other matters don't appear on this card. Closing the request
// keeps a profile that arrives later from being announced as saved; the typed fields stay for
// another try.
void SettingsPage::setInvoiceServiceMessage(const QString &message)
{
    if (m_invoiceRequest == InvoiceRequest::None || message.trimmed().isEmpty())
        return;
    m_invoiceRequest = InvoiceRequest::None;
    setInvoiceStatus(message, true);
}

// Takes over the profile as the service now has it and replaces the text of all fields, including
// edits not yet saved. An empty profile blanks them and disables the clear button.
void SettingsPage::setInvoiceProfile(const InvoiceProfile &profile)
{
    // Reads the open request and closes it in one step. This and the test for an earlier profile
    // must come before m_profile is overwritten, as the status below depends on both.
    const InvoiceRequest answered = std::exchange(m_invoiceRequest, InvoiceRequest::None);
    const bool hadProfile = !(m_profile == InvoiceProfile());
    m_profile = profile;
    m_invoiceClear->setEnabled(!(profile == InvoiceProfile()));
    m_company->setText(profile.companyName);
    m_taxNo->setText(profile.taxNo);
    m_address->setText(profile.address);
    m_phone->setText(profile.phone);
    m_bank->setText(profile.bankName);
    m_bankAccount->setText(profile.bankAccount);
    m_email->setText(profile.email);
    updateInvoiceSummary();
    // Says only what the user's own request did: a profile loaded at sign-in
    // or gone with the account changes no status.
    QString status;
    if (answered == InvoiceRequest::Save && !(profile == InvoiceProfile()))
        status = tr("开票信息已保存。");
    else if (answered == InvoiceRequest::Clear && hadProfile && profile == InvoiceProfile())
        status = tr("开票信息已清除。");
    // When neither case applies the text is empty, which also wipes a line left from before.
    setInvoiceStatus(status, false);
}

// Names what is saved in a short list. Company and e-mail appear with their values, the tax number
// only as a word, so company "A" with a tax number reads "已保存：A、税号".
void SettingsPage::updateInvoiceSummary()
{
    QStringList items;
    if (!m_profile.companyName.isEmpty())
        items << m_profile.companyName;
    if (!m_profile.taxNo.isEmpty())
        items << tr("税号");
    if (!m_profile.email.isEmpty())
        items << m_profile.email;
    m_summary->setText(items.isEmpty() ? tr("未保存开票信息") : tr("已保存：%1").arg(items.join(tr("、"))));
}

void SettingsPage::setInvoiceStatus(const QString &text, bool error)
{
    m_invoiceStatus->setText(text);
    setErrorState(m_invoiceStatus, error);
}

// Converter, cleanup switch, cache and tutorial all report on this one line, so the last call
// decides what is seen.
void SettingsPage::setOdaStatus(const QString &text, bool error)
{
    m_odaStatus->setText(text);
    setErrorState(m_odaStatus, error);
}

} // namespace TelvoCommerce
