/*
 * A language picker whose popup can be searched and whose entries move up the more they are used.
 * The combo box's own items are the master list; the popup's list is a copy that showPopup
 * refreshes and filterOptions rebuilds with each change of the search text. A choice travels back
 * as a language code through chooseCode, which sets the combo's index. recordSuccessfulUse writes
 * usage to QSettings and to tables shared by the pickers of this process, and applyUsageOrder
 * sorts by both.
 */
#include "ui/views/SearchableLanguageComboBox.h"

#include "ui/views/PlainText.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Qt::UserRole itself holds the language code, so the extra item data starts one above it.
const int searchKeyRole = Qt::UserRole + 1;
const int tableIndexRole = Qt::UserRole + 2;
const char usageGroup[] = "translation/languageUsage";

struct LanguageRow
{
    const char *code;
    const char *label;
    const char *aliases;
};

// The order here matters: a row's position becomes its table index, which breaks ties between
// equally used languages and orders search results. The aliases only feed the search key and are
// not displayed.
const LanguageRow languageTable[] = {
    {"ar", "阿拉伯语", "arabic"},
    {"am", "阿姆哈拉语", "amharic"},
    {"az", "阿塞拜疆语", "azerbaijani azeri"},
    {"be", "白俄罗斯语", "belarusian"},
    {"bg", "保加利亚语", "bulgarian"},
    {"pl", "波兰语", "polish"},
    {"de", "德语", "german deutsch"},
    {"ru", "俄语", "russian"},
    {"fr", "法语", "french francais français"},
    {"fil", "菲律宾语", "filipino tagalog 他加禄语"},
    {"kk", "哈萨克语", "kazakh"},
    {"ht", "海地克里奥尔语", "haitian creole 克里奥尔"},
    {"ko", "韩语", "korean 한국어"},
    {"nl", "荷兰语", "dutch netherlands"},
    {"km", "柬埔寨语（高棉语）", "khmer cambodian 高棉 高棉语"},
    {"cs", "捷克语", "czech"},
    {"kn", "卡纳达语", "kannada"},
    {"hr", "克罗地亚语", "croatian"},
    {"lo", "老挝语", "lao laotian"},
    {"ro", "罗马尼亚语", "romanian"},
    {"ms", "马来语", "malay bahasa melayu"},
    {"bn", "孟加拉语", "bengali bangla"},
    {"my", "缅甸语", "burmese myanmar"},
    {"af", "南非荷兰语", "afrikaans south african dutch 南非语"},
    {"ne", "尼泊尔语", "nepali"},
    {"pt", "葡萄牙语", "portuguese"},
    {"ja", "日语", "japanese 日本語"},
    {"sv", "瑞典语", "swedish"},
    {"sr-latn", "塞尔维亚语（拉丁文）", "serbian latin 拉丁 拉丁文"},
    {"sr-cyrl", "塞尔维亚语（西里尔文）", "serbian cyrillic 西里尔 西里尔文"},
    {"so", "索马里语", "somali"},
    {"tg", "塔吉克语", "tajik"},
    {"ta", "泰米尔语", "tamil"},
    {"th", "泰语", "thai"},
    {"tr", "土耳其语", "turkish"},
    {"ur", "乌尔都语", "urdu"},
    {"uk", "乌克兰语", "ukrainian"},
    {"uz-latn", "乌兹别克语（拉丁文）", "uzbek latin 拉丁 拉丁文"},
    {"uz-cyrl", "乌兹别克语（西里尔文）", "uzbek cyrillic 西里尔 西里尔文"},
    {"es", "西班牙语", "spanish espanol español"},
    {"he", "希伯来语", "hebrew"},
    {"el", "希腊语", "greek"},
    {"hu", "匈牙利语", "hungarian"},
    {"it", "意大利语", "italian"},
    {"hi", "印地语", "hindi"},
    {"id", "印度尼西亚语", "indonesian bahasa indonesia"},
    {"en", "英语", "english"},
    {"vi", "越南语", "vietnamese"},
    {"zh-Hans", "中文（简体）", "chinese simplified simplified chinese zh-cn 简体中文 中文简体"},
    {"zh-Hant", "中文（繁体）", "chinese traditional traditional chinese zh-tw 繁体中文 中文繁体"},
};

// Recordings of this process; they order the pickers even when the settings
// store cannot be written.
QHash<QString, int> &memoryCounts()
{
    static QHash<QString, int> table;
    return table;
}

// The values are sequence numbers from recordSuccessfulUse, not times; a larger one means a later
// use.
QHash<QString, qint64> &memoryRecency()
{
    static QHash<QString, qint64> table;
    return table;
}

// Keeps the two roles apart in one table: "source/en" and "target/en" are counted separately.
QString languageUsageMemoryKey(const QString &role, const QString &code)
{
    return role + QLatin1Char('/') + code;
}

// Stored keys and typed text both go through here, so they match whatever separators or case are
// used: "zh-CN" becomes "zh cn", and "中文（简体）" becomes "中文 简体".
QString normalizedLanguageSearchText(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[()（）/_,.;:|+\\-]+"));
    return text.toLower().replace(separators, QStringLiteral(" ")).simplified();
}

// Holds everything needed to recreate one entry, because applyUsageOrder clears the combo before
// it fills it again.
struct LanguageUsageRow
{
    QString text;
    QString code;
    QString searchKey;
    int tableIndex = 0;
    int count = 0;
    qint64 recent = 0;
};

// One point smaller than the base, but not below 8: 10 gives 9, and 8 stays 8. A font sized in
// pixels reports a point size of -1 and keeps its size.
QFont codeFont(const QFont &base)
{
    QFont font = base;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(8.0, font.pointSizeF() - 1));
    font.setWeight(QFont::DemiBold);
    return font;
}

// Draws a popup row as the name on the left and the code on the right, leaving the background and
// the selection to the style.
class LanguageOptionDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // With the text emptied, the style paints only the row's background and state; otherwise
        // the name would be drawn twice.
        opt.text.clear();
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        const QRect rect = option.rect.adjusted(10, 0, -10, 0);
        const bool selected = option.state & QStyle::State_Selected;
        QFont labelFont = option.font;
        if (selected)
            labelFont.setWeight(QFont::DemiBold);
        const QString code = index.data(Qt::UserRole).toString();
        const int codeWidth = QFontMetrics(labelFont).horizontalAdvance(code);
        QRect labelRect = option.rect.adjusted(10, 0, 0, 0);
        // Reserves at least 36 pixels for the code, plus 20 for margin and gap. A code 14 wide
        // still keeps 56 free at the right, so names get the same room beside all short codes.
        labelRect.setRight(option.rect.right() - std::max(codeWidth, 36) - 20);

        painter->save();
        painter->setFont(labelFont);
        painter->setPen(selected ? QColor(0x51, 0x47, 0xe5) : QColor(0x15, 0x15, 0x15));
        painter->drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
        painter->setFont(codeFont(option.font));
        painter->setPen(QColor(0x76, 0x76, 0x76));
        painter->drawText(rect, Qt::AlignRight | Qt::AlignVCenter, code);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 36);
    }
};

// Both the constructor and the reordering add entries through here, so a rebuilt entry keeps the
// search key and table index that later sorting and filtering read.
void appendEntry(QComboBox *combo, const QString &text, const QString &code, const QString &searchKey, int tableIndex)
{
    combo->addItem(text, code);
    const int row = combo->count() - 1;
    combo->setItemData(row, searchKey, searchKeyRole);
    combo->setItemData(row, tableIndex, tableIndexRole);
}

} // namespace

SearchableLanguageComboBox::SearchableLanguageComboBox(bool sourceRole, QWidget *parent)
    : QComboBox(parent)
    , m_sourceRole(sourceRole)
{
    setObjectName(sourceRole ? QStringLiteral("sourceLanguageSelector") : QStringLiteral("targetLanguageSelector"));
    setEditable(false);
    setMaxVisibleItems(8);
    int position = 0;
    for (const LanguageRow &row : languageTable) {
        const QString code = QString::fromUtf8(row.code);
        const QString label = QString::fromUtf8(row.label);
        appendEntry(this, label, code,
                    normalizedLanguageSearchText(code + QLatin1Char(' ') + label + QLatin1Char(' ')
                                                 + QString::fromUtf8(row.aliases)),
                    position++);
    }
    // The default is chosen before the sort because applyUsageOrder restores the selection by
    // code. Without this line the first table row would stay selected, as a combo box selects the
    // first item it receives.
    setCurrentIndex(findData(sourceRole ? QStringLiteral("en") : QStringLiteral("zh-Hans")));
    applyUsageOrder();
    // The size hints depend on the current entry's name and code, so the layout has to ask again
    // after a change.
    connect(this, &QComboBox::currentIndexChanged, this, [this] { updateGeometry(); });
}

// Stops a run only when both sides are the same Chinese script: zh-Hans to zh-Hans is refused,
// while en to en or zh-Hans to zh-Hant passes. On refusal it waits for the message to be closed
// and puts the focus on the source picker.
bool SearchableLanguageComboBox::validateTranslationLanguages(QWidget *parent, QComboBox &source,
                                                              const QComboBox &target)
{
    const QString sourceCode = source.currentData(Qt::UserRole).toString();
    const QString targetCode = target.currentData(Qt::UserRole).toString();
    if (sourceCode != targetCode
        || (sourceCode != QLatin1String("zh-Hans") && sourceCode != QLatin1String("zh-Hant")))
        return true;
    QMessageBox box(QMessageBox::Warning, tr("请修改翻译语言"),
                    tr("源语言和目标语言相同，请修改其中一项后再开始翻译。"), QMessageBox::Ok, parent);
    PlainText::makePlain(box);
    box.exec();
    source.setFocus(Qt::OtherFocusReason);
    return false;
}

void SearchableLanguageComboBox::recordSuccessfulUse(const QString &sourceCode, const QString &targetCode)
{
    QSettings settings;
    settings.beginGroup(QLatin1String(usageGroup));
    // One number per call, shared by both roles: with 4 stored, this use becomes 5 for the source
    // and for the target. Being a counter, it does not depend on the system clock.
    const qint64 seq = settings.value(QStringLiteral("sequence"), 0).toLongLong() + 1;
    settings.setValue(QStringLiteral("sequence"), seq);
    const auto record = [&](const QString &role, const QString &rawCode) {
        const QString code = rawCode.trimmed();
        // Automatic detection is not a language to rank, so it is skipped as a source; the target
        // of the same call is still recorded.
        if (code.isEmpty() || (role == QLatin1String("source") && code == QLatin1String("auto")))
            return;
        const QString countKey = QStringLiteral("%1/counts/%2").arg(role, code);
        settings.setValue(countKey, settings.value(countKey, 0).toInt() + 1);
        settings.setValue(QStringLiteral("%1/recent/%2").arg(role, code), seq);
        const QString memoryKey = languageUsageMemoryKey(role, code);
        memoryCounts()[memoryKey] += 1;
        memoryRecency()[memoryKey] = seq;
    };
    record(QStringLiteral("source"), sourceCode);
    record(QStringLiteral("target"), targetCode);
    settings.endGroup();
    settings.sync();
}

// Both stores have to be emptied, because applyUsageOrder takes the larger value of the two and a
// leftover in memory would bring the old order back. The sequence lies in the removed group too,
// so counting starts again at 1.
void SearchableLanguageComboBox::resetUsageStatistics()
{
    QSettings settings;
    settings.remove(QLatin1String(usageGroup));
    settings.sync();
    memoryCounts().clear();
    memoryRecency().clear();
}

// Sorts the combo's own items by use in this picker's role while keeping the selected language.
// Runs in the constructor and each time the popup opens.
void SearchableLanguageComboBox::applyUsageOrder()
{
    const QString selected = currentData(Qt::UserRole).toString();
    const QString role = m_sourceRole ? QStringLiteral("source") : QStringLiteral("target");
    QSettings settings;
    settings.sync();
    settings.beginGroup(QLatin1String(usageGroup));
    QList<LanguageUsageRow> rows;
    rows.reserve(count());
    for (int i = 0; i < count(); ++i) {
        LanguageUsageRow row;
        row.text = itemText(i);
        row.code = itemData(i, Qt::UserRole).toString();
        row.searchKey = itemData(i, searchKeyRole).toString();
        row.tableIndex = itemData(i, tableIndexRole).toInt();
        const QString memoryKey = languageUsageMemoryKey(role, row.code);
        // The larger value is taken, not the sum, since a recorded use is in both stores. Settings
        // 7 and memory 2 give 7; if the settings could not be written, 0 and 2 give 2.
        row.count = std::max(memoryCounts().value(memoryKey),
                             settings.value(QStringLiteral("%1/counts/%2").arg(role, row.code), 0).toInt());
        row.recent = std::max(memoryRecency().value(memoryKey),
                              settings.value(QStringLiteral("%1/recent/%2").arg(role, row.code), 0).toLongLong());
        rows.append(row);
    }
    settings.endGroup();
    // More uses come first, then the later use, then the table order. With counts of 3, 3 and 1
    // and sequence numbers 5, 9 and 10, the second entry leads, then the first, then the third.
    std::stable_sort(rows.begin(), rows.end(), [](const LanguageUsageRow &a, const LanguageUsageRow &b) {
        if (a.count != b.count)
            return a.count > b.count;
        if (a.recent != b.recent)
            return a.recent > b.recent;
        return a.tableIndex < b.tableIndex;
    });
    // If the order is already right, the items are left alone and no rebuild takes place.
    bool same = true;
    for (int i = 0; i < rows.size() && same; ++i)
        same = rows.at(i).code == itemData(i, Qt::UserRole).toString();
    if (same)
        return;
    // Clearing and refilling would otherwise announce index changes although the language stays
    // the same. The earlier blocking state is put back, in case a caller had already blocked the
    // signals.
    const bool wasBlocked = blockSignals(true);
    clear();
    for (const LanguageUsageRow &row : rows)
        appendEntry(this, row.text, row.code, row.searchKey, row.tableIndex);
    // Looked up by code because the entry's row number may have changed in the sort.
    setCurrentIndex(findData(selected));
    blockSignals(wasBlocked);
}

// Creates the popup's widgets on first use and keeps them for later openings; the early return
// also prevents connecting the signals twice.
void SearchableLanguageComboBox::buildPopup()
{
    if (m_popup)
        return;
    m_popup = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
    m_popup->setObjectName(QStringLiteral("languageSelectPopup"));
    m_popup->setAttribute(Qt::WA_DeleteOnClose, false);
    m_popup->setStyleSheet(QStringLiteral(
        "QFrame#languageSelectPopup { background: white; border: 1px solid #e1e1e4; border-radius: 12px; }"
        "QLineEdit#languageSelectSearch { min-height: 34px; border: 1px solid #e1e1e4; border-radius: 8px; "
        "padding: 0 10px; background: white; }"
        "QLineEdit#languageSelectSearch:focus { border: 1px solid #5147e5; }"
        "QListWidget#languageSelectOptions { border: 0; outline: 0; background: white; }"
        "QListWidget#languageSelectOptions::item { border-radius: 7px; }"
        "QListWidget#languageSelectOptions::item:hover, QListWidget#languageSelectOptions::item:selected "
        "{ color: #4338ca; background: #eeecff; }"));
    auto *layout = new QVBoxLayout(m_popup);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(7);
    m_searchEdit = new QLineEdit(m_popup);
    m_searchEdit->setObjectName(QStringLiteral("languageSelectSearch"));
    m_searchEdit->setPlaceholderText(tr("搜索语言 / code"));
    m_searchEdit->setClearButtonEnabled(true);
    m_optionList = new QListWidget(m_popup);
    m_optionList->setObjectName(QStringLiteral("languageSelectOptions"));
    m_optionList->setItemDelegate(new LanguageOptionDelegate(m_optionList));
    m_optionList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(m_searchEdit, 0);
    layout->addWidget(m_optionList, 1);
    // Filled before textChanged is connected below, so building the popup does not trigger a
    // filter run.
    reloadPopupOptions(false);
    connect(m_searchEdit, &QLineEdit::textChanged, this, &SearchableLanguageComboBox::filterOptions);
    connect(m_searchEdit, &QLineEdit::returnPressed, this, &SearchableLanguageComboBox::selectVisibleItem);
    connect(m_optionList, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (item)
            chooseCode(item->data(Qt::UserRole).toString());
    });
    // The filter lets this class see keys pressed in the two child widgets; eventFilter handles
    // Escape, the arrows and Return there.
    m_searchEdit->installEventFilter(this);
    m_optionList->installEventFilter(this);
}

// Copies the combo's items into the popup list, in usage order or, while searching, in table
// order. Only a list of indexes is sorted, so the combo and its selection stay untouched. The old
// list items are deleted, so pointers to them must not be kept across this call.
void SearchableLanguageComboBox::reloadPopupOptions(bool tableOrder)
{
    QList<int> indexes;
    for (int i = 0; i < count(); ++i)
        indexes.append(i);
    if (tableOrder)
        std::stable_sort(indexes.begin(), indexes.end(), [this](int a, int b) {
            return itemData(a, tableIndexRole).toInt() < itemData(b, tableIndexRole).toInt();
        });
    m_optionList->clear();
    for (int i : indexes) {
        // Passing the list as parent already appends the item; no addItem call is needed.
        auto *item = new QListWidgetItem(itemText(i), m_optionList);
        item->setData(Qt::UserRole, itemData(i, Qt::UserRole));
        item->setData(searchKeyRole, itemData(i, searchKeyRole));
        item->setData(tableIndexRole, itemData(i, tableIndexRole));
    }
}

// Shows the entries whose key contains every typed word, in any order and also as part of a word:
// "latin uz" leaves only uz-latn. An empty search has no words to fail, so it shows all entries,
// and it keeps the usage order.
void SearchableLanguageComboBox::filterOptions(const QString &text)
{
    const QStringList tokens = normalizedLanguageSearchText(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    reloadPopupOptions(!tokens.isEmpty());
    QListWidgetItem *first = nullptr;
    for (int row = 0; row < m_optionList->count(); ++row) {
        QListWidgetItem *item = m_optionList->item(row);
        const QString key = item->data(searchKeyRole).toString();
        const bool visible = std::all_of(tokens.cbegin(), tokens.cend(),
                                         [&key](const QString &token) { return key.contains(token); });
        item->setHidden(!visible);
        if (visible && !first)
            first = item;
    }
    // Makes the first match current, so that Return in the search field picks it without an arrow
    // key. With no match nothing is current, and selectVisibleItem does nothing.
    m_optionList->setCurrentItem(first);
    if (!first)
        m_optionList->setCurrentRow(-1);
}

void SearchableLanguageComboBox::selectVisibleItem()
{
    QListWidgetItem *item = m_optionList ? m_optionList->currentItem() : nullptr;
    if (!item || item->isHidden())
        return;
    chooseCode(item->data(Qt::UserRole).toString());
}

// Takes a code rather than a row, because the popup list may be in table order while the combo is
// in usage order, so row 0 can be a different language in each. An unknown code leaves the
// selection alone but still closes the popup.
void SearchableLanguageComboBox::chooseCode(const QString &code)
{
    const int index = findData(code);
    if (index >= 0)
        setCurrentIndex(index);
    hidePopup();
    setFocus(Qt::OtherFocusReason);
}

void SearchableLanguageComboBox::showPopup()
{
    if (!isEnabled())
        return;
    // The sort must come before the list is copied from the combo, and buildPopup before the
    // search field and list are touched, since both are null until then.
    applyUsageOrder();
    buildPopup();
    reloadPopupOptions(false);
    {
        // Clearing the field would run filterOptions only if it held text. The signal is blocked
        // and the filter called directly below, so it runs exactly once either way.
        const QSignalBlocker blocker(m_searchEdit);
        m_searchEdit->clear();
    }
    filterOptions(QString());
    m_optionList->scrollToTop();
    positionPopup();
    m_popup->show();
    m_popup->raise();
    m_searchEdit->setFocus(Qt::PopupFocusReason);
    m_searchEdit->selectAll();
}

// Hides this class's own frame, which is kept for the next opening. Does nothing before the popup
// was first built.
void SearchableLanguageComboBox::hidePopup()
{
    if (m_popup)
        m_popup->hide();
}

void SearchableLanguageComboBox::positionPopup()
{
    const QPoint bottomLeft = mapToGlobal(rect().bottomLeft());
    const QPoint topLeft = mapToGlobal(rect().topLeft());
    // The screen under the box is used, so the popup stays on the monitor the picker is on; the
    // primary screen serves when that corner lies outside them all.
    QScreen *screen = QGuiApplication::screenAt(bottomLeft);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // At most 310 high, at least 170, and otherwise 24 less than the screen offers: 1040 gives 310
    // and 300 gives 276. The limit of 194 is where 194 - 24 meets the minimum of 170.
    const int height = area.height() <= 194 ? 170 : std::min(area.height() - 24, 310);
    int top = bottomLeft.y() + 5;
    // Flips above the box when there is no room below. With the box from y 870 to 900 and the
    // screen ending at 1039, 905 + 310 is too low, so the top becomes 870 - 310 - 5 = 555.
    if (top + height > area.bottom())
        top = topLeft.y() - height - 5;
    if (top < area.top())
        top = area.top();
    const int width = std::max(this->width(), 280);
    int left = bottomLeft.x();
    // Moves a popup that would pass the right edge to the left; it may be wider than a narrow box
    // because of the minimum of 280.
    if (left + width > area.right())
        left = area.right() - width;
    m_popup->setGeometry(left, top, width, height);
}

bool SearchableLanguageComboBox::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && (watched == m_searchEdit || watched == m_optionList)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            hidePopup();
            setFocus(Qt::OtherFocusReason);
            return true;
        }
        // Lets the user type and then step straight into the results. The key is sent on as a
        // copy, so the first press already moves the selection instead of only shifting the focus.
        // The copy passes through this filter again, but with the list as its target it falls
        // through to the list's own handling.
        if (watched == m_searchEdit && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
            m_optionList->setFocus(Qt::OtherFocusReason);
            QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                           ushort(key->count()));
            QApplication::sendEvent(m_optionList, &copy);
            return true;
        }
        // Covers Return while the list has the focus; in the search field the returnPressed
        // connection does this.
        if (watched == m_optionList && key->key() == Qt::Key_Return) {
            selectVisibleItem();
            return true;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

namespace {
// Between the name and the code, and the name's own end margin.
constexpr int kCodeGap = 13;
constexpr int kLabelInset = 2;
} // namespace

// Width of one entry without frame or arrow. A name 60 wide and a code 14 wide need 60 + 13 + 4 +
// 14 = 91. paintEvent divides its space by the same constants, so change them together.
int SearchableLanguageComboBox::labelWidth(int index) const
{
    const QString code = itemData(index, Qt::UserRole).toString();
    return fontMetrics().horizontalAdvance(itemText(index)) + kCodeGap + 2 * kLabelInset
        + QFontMetrics(codeFont(font())).horizontalAdvance(code);
}

QSize SearchableLanguageComboBox::sizeHint() const
{
    QSize hint = QComboBox::sizeHint();
    hint.setWidth(std::max(hint.width(), fittingWidth()));
    return hint;
}

// Uses the same width as sizeHint, so that a layout does not squeeze the box until the name is cut
// off.
QSize SearchableLanguageComboBox::minimumSizeHint() const
{
    QSize hint = QComboBox::minimumSizeHint();
    hint.setWidth(std::max(hint.width(), fittingWidth()));
    return hint;
}

int SearchableLanguageComboBox::fittingWidth() const
{
    // With nothing selected there is no label to fit, and 0 lets the base class's hint win in both
    // size hints.
    if (currentIndex() < 0)
        return 0;
    // Frame, padding and arrow: what the box keeps beside its label.
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // Measures on a trial box 1000 wide, so the result does not depend on the present width: if
    // the style leaves 970 for the label, frame, padding and arrow take 30.
    option.rect = QRect(0, 0, 1000, std::max(height(), 20));
    const int chrome = option.rect.width()
        - style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
    return chrome + labelWidth(currentIndex());
}

// Draws the closed box itself, because the standard label has no place for the code at the right.
void SearchableLanguageComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style gets no text or icon, leaving the label area free for the drawing below.
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);

    QRect rect = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    rect.adjust(kLabelInset, 0, -kLabelInset, 0);
    const QString code = currentData(Qt::UserRole).toString();
    const QFont small = codeFont(font());
    const int codeWidth = QFontMetrics(small).horizontalAdvance(code);
    QRect labelRect = rect;
    labelRect.setRight(rect.right() - codeWidth - (kCodeGap - 1));
    // Agrees with labelWidth: a field 91 wide has 87 left after the insets, and 87 - 14 - 3 - 10
    // gives 60, just the name's width, so it is not shortened. In a very narrow box the name still
    // gets 20 pixels.
    const int elideWidth = std::max(rect.width() - codeWidth - 3, 30) - 10;
    painter.setFont(font());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(currentText(), Qt::ElideRight, elideWidth));
    painter.setFont(small);
    painter.setPen(QColor(0x76, 0x76, 0x76));
    painter.drawText(rect, Qt::AlignRight | Qt::AlignVCenter, code);
}

// Selects the first entry whose Qt::UserRole data equals the value. Returns false for a null combo
// or when nothing matches, and then the selection stays as it was.
bool selectComboData(QComboBox *combo, const QVariant &value)
{
    if (!combo)
        return false;
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i, Qt::UserRole) == value) {
            combo->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}
