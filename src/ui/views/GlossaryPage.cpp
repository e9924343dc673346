/*
 * Shows the glossary as a filtered table beside an editor, with CSV import and export and a
 * migration of legacy terms. The repository holds the data: saving, deleting and importing write
 * to it, and its change signal queues a rebuild of the table from a fresh copy in m_terms.
 * Selecting a row copies that term into the editor, and m_currentId ties the editor to it; an
 * empty id means a new term. The migration is tried after the first show and after an account
 * change, first from a JSON file, then from a copy of the legacy web storage. That second way is
 * asynchronous, so a generation number and the account scope decide whether its answer still
 * counts.
 */
#include "ui/views/GlossaryPage.h"

#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/PlainText.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {

// The rules hang on the object name glossaryPage and on the dynamic properties glossaryCard and
// commerceCompactAction, so renaming one of these in the code silently drops its look. Input
// fields are 34 px of content plus a 1 px border above and below, which makes the 36 px that
// makeCaptionedField fixes.
const char pageStyle[] =
    "QWidget#glossaryPage{background:#ffffff;color:#151515;}"
    "QWidget#glossaryPage QLabel{background:transparent;}"
    "QFrame[glossaryCard=\"true\"]{background:transparent;border:0;border-radius:0;}"
    "QLineEdit,QComboBox,QSpinBox{min-height:34px;max-height:34px;border:1px solid #dfe3ea;border-radius:8px;"
    "padding:0 9px;background:white;}"
    "QComboBox{padding-left:9px;padding-right:32px;}"
    "QComboBox::drop-down{subcontrol-origin:padding;subcontrol-position:top right;width:30px;"
    "background:transparent;border:0;}"
    "QLineEdit:focus,QComboBox:focus,QSpinBox:focus{border-color:#5147e5;}"
    "QTableWidget{border:0;background:white;alternate-background-color:#fafbfc;gridline-color:#ededee;}"
    "QHeaderView::section{background:#f4f4f5;border:0;border-bottom:1px solid #e1e1e4;padding:8px;"
    "color:#444444;font-weight:600;}"
    "QTableWidget::item{padding:7px;}"
    "QTableWidget::item:selected{background:#eeecff;color:#151515;}"
    "QPushButton[commerceCompactAction=\"true\"]{min-width:0;min-height:28px;max-height:28px;padding:0 11px;"
    "border-radius:7px;font-size:12px;}";

// Role and size travel as dynamic properties for style sheets to select on. pageStyle has a rule
// for the compact size but none for the primary or secondary look. The Maximum width policy keeps
// the button at its text's width instead of letting a row stretch it.
QPushButton *makeCompactButton(const QString &text, bool primary, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty(primary ? "commercePrimary" : "commerceSecondary", true);
    button->setProperty("commerceCompactAction", true);
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    button->setMinimumSize(0, 0);
    button->setFixedHeight(28);
    return button;
}

// QLabel guesses the format by default and would render text that looks like markup; the fixed
// plain format shows such text literally.
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Stacks a caption over an input and returns the container, which takes over the field as its
// child through the layout. The minimum of 62 px is the 36 px field, 5 px spacing and 2 px bottom
// margin, which leaves 19 px for the caption line.
QWidget *makeCaptionedField(const QString &caption, QWidget *field, QWidget *parent)
{
    auto *container = new QWidget(parent);
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 2);
    layout->setSpacing(5);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    auto *label = plainLabel(caption, container);
    label->setStyleSheet(QStringLiteral("color:#667085;font-size:12px;background:transparent;"));
    layout->addWidget(label);
    field->setFixedHeight(36);
    layout->addWidget(field);
    container->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    container->setMinimumHeight(62);
    return container;
}

// A table cell whose tool tip is its own text, made when asked for: a
// refresh of ten thousand terms builds sixty thousand cells.
class TermCell : public QTableWidgetItem
{
public:
    using QTableWidgetItem::QTableWidgetItem;

    // Since the tool tip is derived from the cell's text, refreshRows can reuse a cell with
    // setText alone and the tip follows.
    QVariant data(int role) const override
    {
        if (role == Qt::ToolTipRole)
            return PlainText::toolTip(text());
        return QTableWidgetItem::data(role);
    }
};

// The text is the translated label the user sees; the value is the fixed code kept as item data,
// which is what filters compare and terms store.
struct Choice
{
    QString text;
    QString value;
};

// Built at each call, so that tr() uses the translator installed at that moment. A value has to
// equal what GlossaryMatcher::normalizeDomain returns for it, because the domain filter compares
// the two and loadSelected looks the normalized domain up here.
QList<Choice> domainChoices()
{
    return {{GlossaryPage::tr("通用"), QStringLiteral("common")},
            {GlossaryPage::tr("文档"), QStringLiteral("document")},
            {GlossaryPage::tr("图纸"), QStringLiteral("drawing")},
            {QStringLiteral("PDF"), QStringLiteral("pdf")},
            {QStringLiteral("PPTX"), QStringLiteral("pptx")},
            {QStringLiteral("TXT"), QStringLiteral("txt")}};
}

// The phrase mode has to stay first: loadSelected falls back to index 0 of this list when a term's
// mode is not found.
QList<Choice> matchChoices()
{
    return {{GlossaryPage::tr("短语优先"), QStringLiteral("phrase")},
            {GlossaryPage::tr("整条匹配"), QStringLiteral("whole")},
            {GlossaryPage::tr("精确匹配"), QStringLiteral("exact")},
            {GlossaryPage::tr("忽略大小写"), QStringLiteral("case-insensitive")}};
}

void addChoices(QComboBox *combo, const QList<Choice> &choices)
{
    for (const Choice &choice : choices)
        combo->addItem(choice.text, choice.value);
}

// Shared by the boxes of this page, so that error texts and other inserted strings are shown
// literally rather than as rich text.
std::unique_ptr<QMessageBox> makeBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                     const QString &text, QMessageBox::StandardButtons buttons)
{
    auto box = std::make_unique<QMessageBox>(icon, title, text, buttons, parent);
    PlainText::makePlain(*box);
    return box;
}

void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    makeBox(parent, icon, title, text, QMessageBox::Ok)->exec();
}

// Closing the box with Escape counts as No, since Qt takes the single No button as the escape
// button.
bool askYesNo(QWidget *parent, const QString &title, const QString &text)
{
    return makeBox(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No)->exec()
        == QMessageBox::Yes;
}

// The earlier version kept its data below the per-user configuration folder
// on this platform.
QString legacyRoot()
{
    // The environment variable replaces the default folder; a value of blanks alone counts as
    // unset.
    const QString configured = qEnvironmentVariable("ZVK_LEGACY_GLOSSARY_ROOT").trimmed();
    if (!configured.isEmpty())
        return configured;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("Kestrune"));
}

// A missing key yields null in JavaScript, which the fallback turns into an empty string.
// legacyPageLoaded can thus tell "nothing stored" (a string, though empty) from a script that
// failed (no string at all).
const char legacyStorageScript[] = "localStorage.getItem('kestrune.glossary.terms.v1') || ''";
// The page needs no content of its own; it gives the script a document with a local-file origin to
// run in.
const char legacyOriginPage[] = "<!doctype html><title>Telvo glossary migration</title>";

// The value has to parse as the number 1: unset, "0", "2" and "true" all leave the switch off.
bool switchSet(const char *name)
{
    bool ok = false;
    return qEnvironmentVariableIntValue(name, &ok) == 1 && ok;
}

} // namespace

// The repository must not be null: it is connected to and read before the constructor returns.
GlossaryPage::GlossaryPage(std::shared_ptr<GlossaryRepository> repository, QWidget *parent)
    : QWidget(parent)
    , m_repository(std::move(repository))
{
    // The default open dialog leaves the suggested start path unused, while the save dialog below
    // passes its suggestion on as the file name. setFileDialogs can replace both.
    m_openFile = [](QWidget *p, const QString &title, const QString &, const QString &filter) {
        return QFileDialog::getOpenFileName(p, title, QString(), filter);
    };
    m_saveFile = [](QWidget *p, const QString &title, const QString &name, const QString &filter) {
        return QFileDialog::getSaveFileName(p, title, name, filter);
    };

    setObjectName(QStringLiteral("glossaryPage"));
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString::fromUtf8(pageStyle));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(22, 20, 22, 20);
    outer->setSpacing(10);

    auto *header = new QHBoxLayout;
    auto *titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(2);
    auto *title = plainLabel(tr("术语库"), this);
    title->setStyleSheet(QStringLiteral("font-size:22px;font-weight:700;color:#151515;background:transparent;"));
    auto *subtitle = plainLabel(tr("按语言方向和领域管理翻译术语"), this);
    subtitle->setStyleSheet(QStringLiteral("color:#666666;background:transparent;"));
    titleBlock->addWidget(title);
    titleBlock->addWidget(subtitle);
    header->addLayout(titleBlock);
    header->addStretch();
    auto *importButton = makeCompactButton(tr("导入 CSV"), false, this);
    importButton->setObjectName(QStringLiteral("glossaryImportButton"));
    auto *exportButton = makeCompactButton(tr("导出 CSV"), false, this);
    exportButton->setObjectName(QStringLiteral("glossaryExportButton"));
    auto *addButton = makeCompactButton(tr("新增术语"), false, this);
    addButton->setObjectName(QStringLiteral("glossaryAddButton"));
    header->addWidget(importButton);
    header->addWidget(exportButton);
    header->addWidget(addButton);
    outer->addLayout(header);

    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(1);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle:horizontal{background:#e5e7ec;border:0;}"));
    outer->addWidget(splitter, 1);

    // List side.
    auto *listCard = new QFrame(splitter);
    listCard->setProperty("glossaryCard", true);
    auto *listLayout = new QVBoxLayout(listCard);
    listLayout->setContentsMargins(0, 6, 18, 4);
    listLayout->setSpacing(9);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(0, 0, 0, 0);
    searchRow->setSpacing(10);
    m_search = new QLineEdit(listCard);
    m_search->setPlaceholderText(tr("搜索原文 / 译文 / 备注"));
    m_search->setClearButtonEnabled(true);
    m_countLabel = plainLabel(tr("%1 条").arg(0), listCard);
    m_countLabel->setStyleSheet(QStringLiteral("color:#7d8491;font-size:11px;background:transparent;"));
    m_countLabel->setMinimumWidth(52);
    m_countLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    searchRow->addWidget(m_search, 1);
    searchRow->addWidget(m_countLabel);
    listLayout->addLayout(searchRow);

    // Two by two: four filters side by side need more than the list's column.
    auto *filterGrid = new QGridLayout;
    filterGrid->setHorizontalSpacing(8);
    filterGrid->setVerticalSpacing(8);
    m_sourceFilter = new QComboBox(listCard);
    m_targetFilter = new QComboBox(listCard);
    m_domainFilter = new QComboBox(listCard);
    m_matchFilter = new QComboBox(listCard);
    // The first entry of a filter carries an empty string as data, which refreshRows reads as "no
    // restriction". resetForAccountChange relies on this entry being at index 0.
    m_sourceFilter->addItem(tr("全部源语言"), QString());
    m_targetFilter->addItem(tr("全部目标语言"), QString());
    for (QComboBox *filter : {m_sourceFilter, m_targetFilter}) {
        // The languages in the target picker's usage order of this moment.
        SearchableLanguageComboBox languages(false);
        // Text and language code are copied out of the temporary picker, so the filters are plain
        // combo boxes that keep this order for the life of the page.
        for (int i = 0; i < languages.count(); ++i)
            filter->addItem(languages.itemText(i), languages.itemData(i, Qt::UserRole));
    }
    m_domainFilter->addItem(tr("全部领域"), QString());
    addChoices(m_domainFilter, domainChoices());
    m_matchFilter->addItem(tr("全部匹配方式"), QString());
    addChoices(m_matchFilter, matchChoices());
    int position = 0;
    for (QComboBox *filter : {m_sourceFilter, m_targetFilter, m_domainFilter, m_matchFilter}) {
        filter->setMinimumWidth(120);
        // Ignoring the size hint keeps a long language name from widening the whole list column;
        // the minimum of 120 px still holds.
        filter->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Positions 0 to 3 fill the grid row by row: the domain filter at position 2 lands in row
        // 1, column 0, and the match filter at position 3 in row 1, column 1.
        filterGrid->addWidget(filter, position / 2, position % 2);
        ++position;
    }
    filterGrid->setColumnStretch(0, 1);
    filterGrid->setColumnStretch(1, 1);
    listLayout->addLayout(filterGrid);

    m_table = new QTableWidget(0, 6, listCard);
    m_table->setHorizontalHeaderLabels({tr("原文"), tr("译文"), tr("语言方向"), tr("领域"), tr("匹配"), tr("状态")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells are read-only, so a change to a term goes through the editor and the repository's
    // save.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(34);
    m_table->horizontalHeader()->setFixedHeight(36);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Columns fit the rows in view and a hundred more, not Qt's thousand:
    // measuring a thousand styled rows took half of showing an import of
    // 2,000 terms (bench_ui_glossary); longer texts elide, their tool tip
    // shows them whole.
    m_table->horizontalHeader()->setResizeContentsPrecision(100);
    // The call for the whole header above sets the mode of every section, so these two exceptions
    // have to follow it. Source and target text share whatever width the other four columns leave.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    listLayout->addWidget(m_table, 1);

    // Editor side.
    auto *editorCard = new QFrame(splitter);
    editorCard->setProperty("glossaryCard", true);
    auto *editor = new QVBoxLayout(editorCard);
    editor->setContentsMargins(18, 6, 0, 4);
    editor->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    auto *editorTitle = plainLabel(tr("术语详情"), editorCard);
    editorTitle->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;color:#202020;background:transparent;"));
    m_badge = plainLabel(tr("新增术语"), editorCard);
    m_badge->setStyleSheet(QStringLiteral("color:#4655c9;background:#f1f3ff;border:1px solid #d8dcff;border-radius:7px;"
                                          "padding:4px 8px;font-size:11px;font-weight:600;"));
    titleRow->addWidget(editorTitle);
    titleRow->addStretch();
    titleRow->addWidget(m_badge);
    editor->addLayout(titleRow);

    m_sourceTerm = new QLineEdit(editorCard);
    m_sourceTerm->setPlaceholderText(tr("例如：PUMP ROOM"));
    m_targetTerm = new QLineEdit(editorCard);
    m_targetTerm->setPlaceholderText(tr("例如：水泵房"));
    editor->addWidget(makeCaptionedField(tr("原文术语"), m_sourceTerm, editorCard));
    editor->addWidget(makeCaptionedField(tr("目标译文"), m_targetTerm, editorCard));

    auto *languageRow = new QHBoxLayout;
    m_sourceLang = new SearchableLanguageComboBox(false, editorCard);
    m_targetLang = new SearchableLanguageComboBox(false, editorCard);
    languageRow->addWidget(makeCaptionedField(tr("源语言"), m_sourceLang, editorCard));
    languageRow->addWidget(makeCaptionedField(tr("目标语言"), m_targetLang, editorCard));
    editor->addLayout(languageRow);

    auto *domainRow = new QHBoxLayout;
    m_domain = new QComboBox(editorCard);
    // Editable, because a term may belong to a domain outside the list; domainValue sorts out
    // whether the entry was picked or typed.
    m_domain->setEditable(true);
    addChoices(m_domain, domainChoices());
    m_priority = new QSpinBox(editorCard);
    // The spin box clamps what it is given, so a stored priority of 12 would be shown, and saved
    // again, as 10.
    m_priority->setRange(1, 10);
    m_priority->setValue(5);
    domainRow->addWidget(makeCaptionedField(tr("适用领域"), m_domain, editorCard));
    domainRow->addWidget(makeCaptionedField(tr("优先级"), m_priority, editorCard));
    editor->addLayout(domainRow);

    m_matchMode = new QComboBox(editorCard);
    addChoices(m_matchMode, matchChoices());
    editor->addWidget(makeCaptionedField(tr("匹配方式"), m_matchMode, editorCard));
    m_note = new QLineEdit(editorCard);
    m_note->setPlaceholderText(tr("来源、适用项目或注意事项"));
    editor->addWidget(makeCaptionedField(tr("备注"), m_note, editorCard));
    m_active = new QCheckBox(tr("启用这条术语"), editorCard);
    m_active->setChecked(true);
    editor->addWidget(m_active);
    m_status = plainLabel(QString(), editorCard);
    m_status->setWordWrap(true);
    m_status->setStyleSheet(QStringLiteral("color:#666666;"));
    editor->addWidget(m_status);
    editor->addStretch();
    auto *buttonRow = new QHBoxLayout;
    m_deleteButton = makeCompactButton(tr("删除"), false, editorCard);
    m_deleteButton->setObjectName(QStringLiteral("glossaryDeleteButton"));
    // Enabled exactly while the editor holds a stored term: loadSelected and saveCurrent turn it
    // on, clearEditor turns it off together with m_currentId.
    m_deleteButton->setEnabled(false);
    auto *newButton = makeCompactButton(tr("新建"), false, editorCard);
    newButton->setObjectName(QStringLiteral("glossaryNewButton"));
    auto *saveButton = makeCompactButton(tr("保存"), true, editorCard);
    saveButton->setObjectName(QStringLiteral("glossarySaveButton"));
    buttonRow->addWidget(m_deleteButton);
    buttonRow->addStretch();
    buttonRow->addWidget(newButton);
    buttonRow->addWidget(saveButton);
    editor->addLayout(buttonRow);

    // The stretch factors share out later width changes 58 to 42. The sizes set the start at about
    // the same ratio, 680 of 1180 being 57.6 percent, and the splitter scales them to its real
    // width.
    splitter->setStretchFactor(0, 58);
    splitter->setStretchFactor(1, 42);
    splitter->setSizes({680, 500});

    // The signals are connected after the widgets are filled. Adding the first entry to a filter
    // changes its current index, which would otherwise run refreshRows before the table exists.
    connect(m_search, &QLineEdit::textChanged, this, &GlossaryPage::refreshRows);
    for (QComboBox *filter : {m_sourceFilter, m_targetFilter, m_domainFilter, m_matchFilter})
        connect(filter, &QComboBox::currentIndexChanged, this, &GlossaryPage::refreshRows);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &GlossaryPage::loadSelected);
    connect(addButton, &QPushButton::clicked, this, &GlossaryPage::beginAddTerm);
    connect(newButton, &QPushButton::clicked, this, &GlossaryPage::clearEditor);
    connect(saveButton, &QPushButton::clicked, this, &GlossaryPage::saveCurrent);
    connect(m_deleteButton, &QPushButton::clicked, this, &GlossaryPage::deleteCurrent);
    connect(importButton, &QPushButton::clicked, this, &GlossaryPage::importCsv);
    connect(exportButton, &QPushButton::clicked, this, &GlossaryPage::exportCsv);
    // An import announces every term: one rebuild per turn of the event loop.
    connect(m_repository.get(), &GlossaryRepository::termsChanged, this, &GlossaryPage::scheduleRefresh);

    // Called directly instead of through scheduleRefresh, so that the table is filled when the
    // constructor returns.
    refreshRows();
    clearEditor();
}

// The explicit release sets the order of destruction. Left to Qt's child cleanup, the profile,
// created first, would go before the page that uses it, and the temporary folder would go before
// both.
GlossaryPage::~GlossaryPage()
{
    releaseLegacyWebRead();
}

// Both functions must be callable: importCsv and exportCsv invoke them without testing for an
// empty one.
void GlossaryPage::setFileDialogs(FileDialog openFile, FileDialog saveFile)
{
    m_openFile = std::move(openFile);
    m_saveFile = std::move(saveFile);
}

// Three domains have translated names; any other is shown in upper case as stored, so "pdf"
// appears as "PDF" and a typed "valve" as "VALVE".
QString GlossaryPage::domainLabel(const QString &domain)
{
    const QString normalized = GlossaryMatcher::normalizeDomain(domain);
    if (normalized == QLatin1String("document"))
        return tr("文档");
    if (normalized == QLatin1String("drawing"))
        return tr("图纸");
    if (normalized == QLatin1String("common"))
        return tr("通用");
    return domain.toUpper();
}

// The phrase label is also the fallback for a normalized mode that none of the three tests
// recognises.
QString GlossaryPage::matchModeLabel(const QString &mode)
{
    const QString normalized = GlossaryMatcher::normalizeMatchMode(mode);
    if (normalized == QLatin1String("case-insensitive"))
        return tr("忽略大小写");
    if (normalized == QLatin1String("whole"))
        return tr("整条匹配");
    if (normalized == QLatin1String("exact"))
        return tr("精确匹配");
    return tr("短语优先");
}

// Merges a burst of change signals: the first one queues a refresh and sets the flag, and the
// following ones return until that refresh starts. An import of 2,000 terms that signals 2,000
// times in one go costs one rebuild.
void GlossaryPage::scheduleRefresh()
{
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before the rebuild, so that a change announced while refreshRows runs queues
        // another refresh instead of being lost.
        m_refreshQueued = false;
        refreshRows();
    }, Qt::QueuedConnection);
}

// Reads the full list again, filters it in memory and writes the matches into the table. m_terms
// keeps the unfiltered list, because loadSelected looks terms up in it.
void GlossaryPage::refreshRows()
{
    m_terms = m_repository->listAll();
    const QString query = m_search->text().trimmed();
    const QString sourceFilter = m_sourceFilter->currentData().toString();
    const QString targetFilter = m_targetFilter->currentData().toString();
    const QString domainFilter = m_domainFilter->currentData().toString();
    const QString matchFilter = m_matchFilter->currentData().toString();

    // These pointers lead into m_terms, so the list must not be changed or replaced before the
    // loop over the rows is done. Pointers avoid a copy of each matching term.
    QList<const GlossaryTerm *> shown;
    shown.reserve(m_terms.size());
    for (const GlossaryTerm &term : std::as_const(m_terms)) {
        // The search text has to occur in at least one of source, target or note, regardless of
        // case; the filters after it must all agree as well.
        if (!query.isEmpty() && !term.sourceTerm.contains(query, Qt::CaseInsensitive)
            && !term.targetTerm.contains(query, Qt::CaseInsensitive) && !term.note.contains(query, Qt::CaseInsensitive))
            continue;
        // Languages are compared as stored, whereas domain and match mode are normalized first, so
        // that different spellings of one domain or mode meet the same filter entry.
        if (!sourceFilter.isEmpty() && term.sourceLang != sourceFilter)
            continue;
        if (!targetFilter.isEmpty() && term.targetLang != targetFilter)
            continue;
        if (!domainFilter.isEmpty() && GlossaryMatcher::normalizeDomain(term.domain) != domainFilter)
            continue;
        if (!matchFilter.isEmpty() && GlossaryMatcher::normalizeMatchMode(term.matchMode) != matchFilter)
            continue;
        shown.append(&term);
    }

    // The cells of the previous refresh are rewritten in place: a cell whose
    // text stays the same costs a comparison, where deleting and creating
    // every cell cost most of a refresh (bench_ui_glossary).
    const QSignalBlocker blocker(m_table);
    // Rows are reused by position, so a selection left in place could highlight a different term
    // from the one in the editor. The editor itself is not touched: it keeps m_currentId and any
    // unsaved text across a refresh.
    m_table->clearSelection();
    // Shrinking deletes the cells of the surplus rows, and growing adds rows whose cells are still
    // null, which is what the test for a fresh cell below finds.
    m_table->setRowCount(int(shown.size()));
    // Labels are cached by the raw stored text, so normalizing and translating run once per
    // distinct domain or mode in a refresh rather than once per row.
    QHash<QString, QString> domainLabels;
    QHash<QString, QString> modeLabels;
    const QString pendingStatus = tr("待指定源语言");
    const QString activeStatus = tr("已启用");
    const QString inactiveStatus = tr("已停用");
    const QColor pendingColour(0xb2, 0x6a, 0x00);
    const QColor activeColour(0x18, 0x79, 0x4e);
    const QColor inactiveColour(0x7d, 0x84, 0x91);
    for (int row = 0; row < shown.size(); ++row) {
        const GlossaryTerm &term = *shown.at(row);
        // A source language of "auto" outranks the active flag: such a term shows as waiting for a
        // source language, in the pending colour, even when it is enabled.
        const bool pending = GlossaryMatcher::normalizeLanguage(term.sourceLang) == QLatin1String("auto");
        auto domain = domainLabels.constFind(term.domain);
        if (domain == domainLabels.constEnd())
            domain = domainLabels.insert(term.domain, domainLabel(term.domain));
        auto mode = modeLabels.constFind(term.matchMode);
        if (mode == modeLabels.constEnd())
            mode = modeLabels.insert(term.matchMode, matchModeLabel(term.matchMode));
        // The order here has to match the header labels set in the constructor; column 5 is the
        // status, which also gets its colour below.
        const QString cells[] = {term.sourceTerm,
                                 term.targetTerm,
                                 term.sourceLang + QStringLiteral(" → ") + term.targetLang,
                                 domain.value(),
                                 mode.value(),
                                 pending ? pendingStatus : term.active ? activeStatus : inactiveStatus};
        for (int column = 0; column < 6; ++column) {
            QTableWidgetItem *item = m_table->item(row, column);
            const bool fresh = !item;
            if (fresh)
                item = new TermCell(cells[column]);
            else
                item->setText(cells[column]);
            // The id sits on the first column alone, where loadSelected reads it. It is written
            // for reused cells too, since the row may now show another term.
            if (column == 0)
                item->setData(Qt::UserRole, term.id);
            if (column == 5)
                item->setForeground(pending ? pendingColour : term.active ? activeColour : inactiveColour);
            if (fresh)
                m_table->setItem(row, column, item);
        }
    }
    // Counts the rows that passed the filters, not the whole glossary.
    m_countLabel->setText(tr("%1 条").arg(shown.size()));
}

// Finds the term by id rather than by row number, because with a filter set the rows no longer
// line up with the positions in m_terms.
void GlossaryPage::loadSelected()
{
    const QList<QTableWidgetItem *> selected = m_table->selectedItems();
    // Losing the selection leaves the editor as it is; emptying it is clearEditor's job.
    if (selected.isEmpty())
        return;
    const QTableWidgetItem *first = m_table->item(selected.first()->row(), 0);
    const QString id = first ? first->data(Qt::UserRole).toString() : QString();
    const auto found = std::find_if(m_terms.cbegin(), m_terms.cend(),
                                    [&id](const GlossaryTerm &term) { return term.id == id; });
    if (id.isEmpty() || found == m_terms.cend())
        return;
    // A copy, so that filling the controls does not depend on m_terms staying unchanged meanwhile.
    const GlossaryTerm term = *found;
    m_currentId = term.id;
    m_badge->setText(tr("编辑术语"));
    m_sourceTerm->setText(term.sourceTerm);
    m_targetTerm->setText(term.targetTerm);
    // A source code missing from the list gives index -1 and leaves the picker without a choice,
    // so no other language is passed off as the term's own. An unknown target language falls back
    // to the first entry instead.
    m_sourceLang->setCurrentIndex(m_sourceLang->findData(term.sourceLang));
    const int targetIndex = m_targetLang->findData(term.targetLang);
    m_targetLang->setCurrentIndex(targetIndex >= 0 ? targetIndex : 0);
    // A listed domain is selected by its normalized code. Any other is put into the edit field as
    // stored, which leaves the combo's index where it was; domainValue allows for that.
    const int domainIndex = m_domain->findData(GlossaryMatcher::normalizeDomain(term.domain));
    if (domainIndex >= 0)
        m_domain->setCurrentIndex(domainIndex);
    else
        m_domain->setEditText(term.domain);
    const int matchIndex = m_matchMode->findData(GlossaryMatcher::normalizeMatchMode(term.matchMode));
    m_matchMode->setCurrentIndex(matchIndex >= 0 ? matchIndex : 0);
    m_priority->setValue(term.priority);
    m_note->setText(term.note);
    m_active->setChecked(term.active);
    m_deleteButton->setEnabled(true);
    m_status->clear();
}

void GlossaryPage::beginAddTerm()
{
    clearEditor();
}

// Puts the editor into the state for a new term, with English to Simplified Chinese, the common
// domain, phrase matching and priority 5. Clearing the selection runs loadSelected, which returns
// at once because nothing is selected.
void GlossaryPage::clearEditor()
{
    m_currentId.clear();
    m_table->clearSelection();
    m_badge->setText(tr("新增术语"));
    m_sourceTerm->clear();
    m_targetTerm->clear();
    selectComboData(m_sourceLang, QStringLiteral("en"));
    selectComboData(m_targetLang, QStringLiteral("zh-Hans"));
    selectComboData(m_domain, QStringLiteral("common"));
    selectComboData(m_matchMode, QStringLiteral("phrase"));
    m_priority->setValue(5);
    m_note->clear();
    m_active->setChecked(true);
    m_deleteButton->setEnabled(false);
    m_status->clear();
    m_sourceTerm->setFocus();
}

// Typing into an editable combo does not move its index, so the item data alone may be out of
// date. With "common" selected and "valve" typed, the text differs from the item's text and
// "valve" is returned; picking the PDF entry returns its code "pdf".
QString GlossaryPage::domainValue() const
{
    const QString data = m_domain->currentData().toString();
    const bool typed = m_domain->currentText() != m_domain->itemText(m_domain->currentIndex());
    if (!data.isEmpty() && !typed)
        return data;
    return m_domain->currentText().trimmed();
}

// Collects the controls as they stand, without checks of its own; saveCurrent leaves the verdict
// to the repository. An empty id marks a new term.
GlossaryTerm GlossaryPage::editorTerm() const
{
    GlossaryTerm term;
    term.id = m_currentId;
    term.sourceTerm = m_sourceTerm->text();
    term.targetTerm = m_targetTerm->text();
    term.sourceLang = m_sourceLang->currentData().toString();
    term.targetLang = m_targetLang->currentData().toString();
    term.domain = domainValue();
    term.matchMode = m_matchMode->currentData().toString();
    term.priority = m_priority->value();
    term.note = m_note->text();
    term.active = m_active->isChecked();
    return term;
}

void GlossaryPage::saveCurrent()
{
    GlossaryTerm term = editorTerm();
    QString error;
    // A refused save shows the repository's reason and changes nothing else, so the user can
    // correct the entry and try again.
    if (!m_repository->save(&term, &error)) {
        m_status->setStyleSheet(QStringLiteral("color:#b42318;"));
        m_status->setText(error);
        return;
    }
    // save takes the term by pointer, and the id is read back from it. From here on the editor
    // counts as editing that stored term, for the next save as well as for delete.
    m_currentId = term.id;
    m_badge->setText(tr("编辑术语"));
    m_deleteButton->setEnabled(true);
    // The label keeps its colour until it is set again, so success and failure each set their own
    // before the text.
    m_status->setStyleSheet(QStringLiteral("color:#26856d;"));
    m_status->setText(tr("已保存，新任务将使用更新后的术语快照。"));
}

void GlossaryPage::deleteCurrent()
{
    if (m_currentId.isEmpty())
        return;
    if (!askYesNo(this, tr("删除术语"), tr("确定删除当前术语吗？")))
        return;
    QString error;
    // The editor is cleared after a successful removal; on failure it keeps the term, so nothing
    // typed is lost.
    if (m_repository->remove(m_currentId, &error))
        clearEditor();
    else
        showBox(this, QMessageBox::Warning, tr("删除失败"), error);
}

// Success is judged by an empty error in the result. The table is not refreshed here: that follows
// from the repository's change signal.
void GlossaryPage::importCsv()
{
    const QString path = m_openFile(this, tr("导入术语库"), QString(), tr("CSV 文件 (*.csv)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        showBox(this, QMessageBox::Warning, tr("导入失败"), file.errorString());
        return;
    }
    const GlossaryImportResult result = m_repository->importCsv(file.readAll());
    if (!result.error.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("导入失败"), result.error);
        return;
    }
    showBox(this, QMessageBox::Information, tr("导入完成"),
            tr("新增 %1 条，更新 %2 条，跳过 %3 条。").arg(result.inserted).arg(result.updated).arg(result.skipped));
}

void GlossaryPage::exportCsv()
{
    QString path = m_saveFile(this, tr("导出术语库"), QStringLiteral("TelvoCAD-glossary.csv"), tr("CSV 文件 (*.csv)"));
    if (path.isEmpty())
        return;
    // The extension is added when the name has none: "terms" becomes "terms.csv", while
    // "terms.txt" is kept as chosen.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".csv");
    QString error;
    // The data is produced before the target is opened, so a failed export leaves an existing file
    // alone. The page's search and filters are not passed on and do not narrow the export.
    const QByteArray bytes = m_repository->exportCsv(&error);
    if (!error.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("导出失败"), error);
        return;
    }
    // QSaveFile writes to a temporary file and replaces the target at commit. If opening, a full
    // write or the commit fails, the chain stops there and the previous file stays.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        showBox(this, QMessageBox::Warning, tr("导出失败"), file.errorString());
}

// Expects the repository to be on the new account already, because the list and the scope are read
// from it at once. Search text, filters and editor contents of the previous account are dropped.
void GlossaryPage::resetForAccountChange()
{
    {
        // With its signals live, clearing the search and resetting four filters could rebuild the
        // table up to five times; blocked, the single refresh below does it.
        const QSignalBlocker searchBlocker(m_search);
        m_search->clear();
        for (QComboBox *filter : {m_sourceFilter, m_targetFilter, m_domainFilter, m_matchFilter}) {
            const QSignalBlocker blocker(filter);
            filter->setCurrentIndex(0);
        }
    }
    refreshRows();
    clearEditor();
    // A web-storage read still under way belongs to the previous account.
    ++m_legacyReadGeneration;
    // Deferred to the event loop, since the migration may open a modal question that would
    // otherwise hold up the caller. tryLegacyMigration checks the same conditions again when it
    // runs.
    if (!m_repository->accountScope().isEmpty() && !m_repository->migrationCompleted())
        QTimer::singleShot(0, this, &GlossaryPage::tryLegacyMigration);
}

// The first show triggers the migration check; later ones do not. The zero timer lets the show
// event finish before a question can open.
void GlossaryPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    QTimer::singleShot(0, this, &GlossaryPage::tryLegacyMigration);
}

void GlossaryPage::tryLegacyMigration()
{
    if (switchSet("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT"))
        return;
    // A trigger arriving while the question is open waits for the next one:
    // starting a new read here would delete the page whose result is being
    // handled.
    if (m_legacyImportRunning)
        return;
    // The completed mark ends the matter for good. If neither source is found below, no mark is
    // set, and the next trigger looks again.
    if (!m_repository->isReady() || m_repository->accountScope().isEmpty() || m_repository->migrationCompleted())
        return;
    const QDir root(legacyRoot());
    QFile file(root.filePath(QStringLiteral("glossary/terms.v1.json")));
    // The JSON file takes precedence: once it opens, web storage is not consulted, even if the
    // file turns out to hold no terms.
    if (file.open(QIODevice::ReadOnly)) {
        finishLegacyImport(QString::fromUtf8(file.readAll()));
        return;
    }
    const QString profile = root.filePath(QStringLiteral("sessionData"));
    // Checks for the database folder first, so that a web engine profile is not created when there
    // is nothing to read.
    if (QFileInfo::exists(QDir(profile).filePath(QStringLiteral("Local Storage/leveldb"))))
        beginLegacyWebStorageRead(profile);
}

void GlossaryPage::releaseLegacyWebRead()
{
    // A script result the page delivers while it is destroyed is dropped.
    ++m_legacyReadGeneration;
    // The order matters: the page uses the profile, and the profile has its storage in the
    // temporary folder, which is removed last.
    delete m_legacyPage;
    delete m_legacyProfile;
    m_legacyReadDir.reset();
}

// Copies the legacy storage, opens the copy in a web engine profile of its own and loads a small
// local page; the result arrives later through legacyPageLoaded. Any step that fails just returns,
// leaving the migration unmarked for a later trigger.
void GlossaryPage::beginLegacyWebStorageRead(const QString &legacyProfile)
{
    releaseLegacyWebRead();
    // Kept to compare when the script answers, so that terms read for one account are not imported
    // into another.
    m_legacyReadScope = m_repository->accountScope();
    m_legacyReadDir = std::make_unique<QTemporaryDir>();
    if (!m_legacyReadDir->isValid())
        return;
    // The earlier version's profile stays untouched: the web engine opens
    // (and may rewrite) only the copy.
    const QDir folder(m_legacyReadDir->path());
    const QString storage = QStringLiteral("Local Storage");
    // The copy goes to "profile/Local Storage" because "profile" becomes the persistent storage
    // path below and the engine looks for that subfolder in it. Copying has to be complete before
    // the profile opens it.
    if (!copyDirectoryRecursively(QDir(legacyProfile).filePath(storage),
                                  folder.filePath(QStringLiteral("profile/") + storage)))
        return;

    m_legacyProfile = new QWebEngineProfile(QStringLiteral("TelvoLegacyGlossaryRead"), this);
    m_legacyProfile->setPersistentStoragePath(folder.filePath(QStringLiteral("profile")));
    m_legacyProfile->setCachePath(folder.filePath(QStringLiteral("cache")));
    m_legacyProfile->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    m_legacyPage = new QWebEnginePage(m_legacyProfile, this);
    // Taken after releaseLegacyWebRead has raised the number, so it identifies this read. If it is
    // 3 and an account change makes it 4, the answers still carrying 3 are ignored.
    const quint64 generation = m_legacyReadGeneration;
    connect(m_legacyPage, &QWebEnginePage::loadFinished, this,
            [this, generation](bool ok) { legacyPageLoaded(ok, generation); });

    // Every local file shares one web-storage origin, the one the earlier
    // version's page wrote under.
    const QString pagePath = folder.filePath(QStringLiteral("legacy-origin.html"));
    QFile page(pagePath);
    const QByteArray html(legacyOriginPage);
    // The page has to be written out in full before the engine, which reads the file itself, is
    // told to load it.
    if (!page.open(QIODevice::WriteOnly) || page.write(html) != html.size() || !page.flush())
        return;
    page.close();
    m_legacyPage->load(QUrl::fromLocalFile(pagePath));
}

void GlossaryPage::legacyPageLoaded(bool ok, quint64 generation)
{
    if (!ok || !m_legacyPage || generation != m_legacyReadGeneration)
        return;
    // The script answers asynchronously and the page may be gone by then, so the callback holds a
    // guarded pointer rather than this. It tests that first, then the generation and the account
    // scope.
    const QPointer<GlossaryPage> self(this);
    m_legacyPage->runJavaScript(QString::fromLatin1(legacyStorageScript), [self, generation](const QVariant &result) {
        if (!self || self->m_legacyReadGeneration != generation || !self->m_legacyPage
            || self->m_repository->accountScope() != self->m_legacyReadScope)
            return;
        // No text (the script failed) is no answer; an empty text is.
        if (result.metaType().id() != QMetaType::QString)
            return;
        self->finishLegacyImport(result.toString());
    });
}

// Builds the question without running it; finishLegacyImport executes it and goes on with the
// import on Yes alone.
std::unique_ptr<QMessageBox> GlossaryPage::legacyQuestion(QWidget *parent, qsizetype count)
{
    return makeBox(parent, QMessageBox::Question, tr("发现旧版术语库"),
                   tr("检测到旧版 TelvoCAD 术语 %1 条，是否复制到当前版本？\n旧版数据不会被修改。").arg(count),
                   QMessageBox::Yes | QMessageBox::No);
}

// Creates the target with any missing parents and stops at the first failure, leaving what was
// copied so far. QFile::copy does not overwrite, so the target should be a fresh folder, as the
// temporary one is.
bool GlossaryPage::copyDirectoryRecursively(const QString &source, const QString &target)
{
    const QDir from(source);
    if (!from.exists() || !QDir().mkpath(target))
        return false;
    const QDir to(target);
    // Links are left out: one pointing at a parent folder would never end.
    const QFileInfoList entries = from.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        const QString destination = to.filePath(entry.fileName());
        const bool copied = entry.isDir() ? copyDirectoryRecursively(entry.filePath(), destination)
                                          : QFile::copy(entry.filePath(), destination);
        if (!copied)
            return false;
    }
    return true;
}

// Both legacy sources end here. Empty text and a successful import mark the migration as
// completed; text without terms, a No and an import error leave it open, so a later trigger tries
// again.
void GlossaryPage::finishLegacyImport(const QString &json)
{
    if (m_legacyImportRunning)
        return;
    m_legacyImportRunning = true;
    // The boxes below run their own event loop, in which another trigger can arrive; the flag
    // turns it away. The guard resets the flag on every return path.
    const auto running = qScopeGuard([this] { m_legacyImportRunning = false; });
    if (json.trimmed().isEmpty()) {
        m_repository->setMigrationCompleted(true);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    // Accepts a bare array of terms or an object holding them under "terms". Text that does not
    // parse gives an empty array and ends in the return below. The parsed array serves for the
    // count in the question.
    const QJsonArray terms = document.isArray() ? document.array() : document.object().value(QStringLiteral("terms")).toArray();
    if (terms.isEmpty())
        return;
    // The switch skips the question and the final message, but an import error is still shown in a
    // box.
    const bool autoAccept = switchSet("ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT");
    if (!autoAccept && legacyQuestion(this, terms.size())->exec() != QMessageBox::Yes)
        return;
    QString error;
    // The repository gets the whole text and reads it itself, so its count of copied terms can
    // differ from the number named in the question.
    const int count = m_repository->importJson(json.toUtf8(), nullptr, &error);
    if (!error.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("迁移失败"), error);
        return;
    }
    // Set after the error check, so that a failed import is offered again instead of being taken
    // as done.
    m_repository->setMigrationCompleted(true);
    if (!autoAccept)
        showBox(this, QMessageBox::Information, tr("迁移完成"), tr("已复制 %1 条旧版术语。").arg(count));
}
