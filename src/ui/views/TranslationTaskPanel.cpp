/*
 * Keeps a task table, a batch progress bar and a log pane in step with the calls that report on
 * tasks. addTask appends a row and records its number under the task id; later calls find the row
 * through that map, so addTask has to come before updateTask. States and stages are first turned
 * into display words, and the colours and fallback stage texts are then chosen by comparing those
 * words. Separately, the table caches cell widths from model signals and asks its header to resize
 * when a cached column's widest cell changes. Log lines reach the file once an account scope is
 * set.
 */
#include "ui/views/TranslationTaskPanel.h"

#include "ui/views/PlainText.h"
#include "ui/views/TranslationTaskPanel_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// 2,097,152 bytes (2 MiB). The size is checked before a line is written, so a file one byte short
// of the limit still takes a whole line and is emptied by the next one.
constexpr qint64 logFileLimit = 0x200000;

// Expects the text as shown, after normalisedState: a raw key such as "failed" matches nothing
// here and gets the neutral colour.
QColor stateColour(const QString &state)
{
    if (state == TranslationTaskPanel::tr("已完成") || state == TranslationTaskPanel::tr("完成"))
        return TaskPanelColours::completed;
    if (state == TranslationTaskPanel::tr("失败"))
        return TaskPanelColours::failed;
    if (state == TranslationTaskPanel::tr("进行中"))
        return TaskPanelColours::running;
    return TaskPanelColours::other;
}

QTableWidgetItem *centredItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

} // namespace

void TaskTableHeader::dataChanged(const QModelIndex &, const QModelIndex &, const QList<int> &)
{
}

// Installs the quiet header and ties the model's signals to the width cache. Cell changes and
// inserted or removed rows adjust the cache in place; larger changes mark it stale.
EmptyStateTaskTable::EmptyStateTaskTable(int rows, int columns, QWidget *parent)
    : QTableWidget(rows, columns, parent)
{
    // Set up as the stock header of a table view is.
    auto *header = new TaskTableHeader(Qt::Horizontal, this);
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    setHorizontalHeader(header);
    // The view's own links to the model come first: a width change reaches the
    // header through resizeSections below.
    const QAbstractItemModel *cells = model();
    connect(cells, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                const auto sizing = [](int role) {
                    return role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::DecorationRole
                        || role == Qt::SizeHintRole || role == Qt::FontRole;
                };
                // An empty role list means that anything may have changed, so it counts as a width
                // change. A change of the foreground alone does not, which spares a measurement
                // when updateTask recolours a state.
                if (roles.isEmpty() || std::any_of(roles.begin(), roles.end(), sizing))
                    measureCells(topLeft.row(), bottomRight.row(), topLeft.column(), bottomRight.column(), true);
            });
    connect(cells, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { insertRows(first, last); });
    connect(cells, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { removeRows(first, last); });
    // After these events a stored row or column number may stand for another cell, so nothing is
    // patched; the next sizeHintForColumn measures afresh.
    const auto stale = [this] { m_measuredStale = true; };
    connect(cells, &QAbstractItemModel::modelReset, this, stale);
    connect(cells, &QAbstractItemModel::layoutChanged, this, stale);
    connect(cells, &QAbstractItemModel::rowsMoved, this, stale);
    connect(cells, &QAbstractItemModel::columnsInserted, this, stale);
    connect(cells, &QAbstractItemModel::columnsRemoved, this, stale);
}

// Replaces the earlier set of columns and drops their widths. Measuring waits until a size hint is
// asked for.
void EmptyStateTaskTable::setMeasuredColumns(const QList<int> &columns)
{
    m_measured.clear();
    for (int column : columns)
        m_measured.append({column, {}, {}});
    m_measuredStale = true;
}

// The map is ordered by width, so its last key is the widest cell. With counts {40: 2, 65: 1} the
// answer is 65, or 66 when a grid line needs its pixel. Columns outside the measured set get the
// stock answer.
int EmptyStateTaskTable::sizeHintForColumn(int column) const
{
    if (m_measuredStale)
        measureAll();
    for (const MeasuredColumn &measured : std::as_const(m_measured)) {
        if (measured.column != column)
            continue;
        const int widest = measured.widthCounts.empty() ? 0 : measured.widthCounts.rbegin()->first;
        return showGrid() ? widest + 1 : widest;
    }
    return QTableWidget::sizeHintForColumn(column);
}

// A new font or style changes what the delegate returns for the same text, so both the row widths
// and the widths kept by text are out of date.
void EmptyStateTaskTable::changeEvent(QEvent *event)
{
    QTableWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        m_measuredStale = true;
}

void EmptyStateTaskTable::measureAll() const
{
    // Polishing can itself deliver a font or style change, which sets the stale flag; it therefore
    // runs before the flag is cleared. The flag must be down before measureCells, which returns at
    // once while it is set.
    ensurePolished();
    m_measuredStale = false;
    const int rows = rowCount();
    for (MeasuredColumn &measured : m_measured) {
        measured.rowWidths = QList<int>(rows, 0);
        measured.widthCounts.clear();
        measured.textWidths.clear();
        // Each row starts as a counted cell of width 0, matching rowWidths, so that measureCells
        // can take the old width out of the counts for a first measurement as for a later one.
        if (rows > 0)
            measured.widthCounts[0] = rows;
    }
    // No header resize from here: this runs inside sizeHintForColumn, which the header calls while
    // it is already resizing.
    if (rows > 0)
        measureCells(0, rows - 1, 0, columnCount() - 1, false);
}

// Re-measures the measured columns within the given range and moves each cell from its old width
// to the new one in the counts. With widths 40, 40, 65, changing the first cell to 50 leaves the
// widest at 65 and the header alone; changing the last to 40 lowers it from 65 to 40, and the
// header is told if resizeHeader is set.
void EmptyStateTaskTable::measureCells(int firstRow, int lastRow, int firstColumn, int lastColumn,
                                       bool resizeHeader) const
{
    if (m_measuredStale)
        return; // all cells are measured when the header next asks
    QStyleOptionViewItem option;
    bool optionReady = false;
    bool widestChanged = false;
    for (MeasuredColumn &measured : m_measured) {
        if (measured.column < firstColumn || measured.column > lastColumn)
            continue;
        const int widestBefore = measured.widthCounts.empty() ? 0 : measured.widthCounts.rbegin()->first;
        // Rows beyond the stored widths are left out, as they have no old width to take back.
        const int last = std::min<int>(lastRow, measured.rowWidths.size() - 1);
        for (int row = std::max(firstRow, 0); row <= last; ++row) {
            const QModelIndex index = model()->index(row, measured.column);
            // Without a font, icon or size hint of its own, a cell's width follows from its text,
            // so cells with equal text can share one measurement. Other cells go to the delegate
            // each time.
            const bool plain = !index.data(Qt::FontRole).isValid() && !index.data(Qt::DecorationRole).isValid()
                && !index.data(Qt::SizeHintRole).isValid();
            const QString text = index.data(Qt::DisplayRole).toString();
            int width = plain ? measured.textWidths.value(text, -1) : -1;
            if (width < 0) {
                // The style option is filled at most once per call, and not at all when the widths
                // by text answer for each cell.
                if (!optionReady) {
                    initViewItemOption(&option);
                    optionReady = true;
                }
                width = itemDelegateForIndex(index)->sizeHint(option, index).width();
                // Bounded: the id column adds a text per task.
                if (measured.textWidths.size() >= 4096)
                    measured.textWidths.clear();
                if (plain)
                    measured.textWidths.insert(text, width);
            }
            // The old width must leave the counts before rowWidths is overwritten, because that
            // entry is the sole record of it.
            count(measured, measured.rowWidths[row], -1);
            count(measured, width, 1);
            measured.rowWidths[row] = width;
        }
        const int widestAfter = measured.widthCounts.empty() ? 0 : measured.widthCounts.rbegin()->first;
        widestChanged = widestChanged || widestAfter != widestBefore;
    }
    // The header's own resize of its sized sections, a protected slot.
    if (resizeHeader && widestChanged)
        QMetaObject::invokeMethod(horizontalHeader(), "resizeSections");
}

// Runs after the model has gained the rows. They enter as width 0 and are then measured, which
// also resizes the header if one of them is the new widest.
void EmptyStateTaskTable::insertRows(int first, int last)
{
    if (m_measuredStale)
        return;
    for (MeasuredColumn &measured : m_measured) {
        // An insert past the end of the stored widths means the cache and the model are out of
        // step. Columns already adjusted in this loop do no harm, since the stale flag has them
        // all rebuilt.
        if (first > measured.rowWidths.size()) {
            m_measuredStale = true;
            return;
        }
        measured.rowWidths.insert(first, last - first + 1, 0);
        count(measured, 0, last - first + 1);
    }
    measureCells(first, last, 0, columnCount() - 1, true);
}

// The cells have left the model by now, so their widths are taken from rowWidths and not measured.
void EmptyStateTaskTable::removeRows(int first, int last)
{
    if (m_measuredStale)
        return;
    for (MeasuredColumn &measured : m_measured) {
        if (last >= measured.rowWidths.size()) {
            m_measuredStale = true;
            return;
        }
        for (int row = first; row <= last; ++row)
            count(measured, measured.rowWidths[row], -1);
        measured.rowWidths.remove(first, last - first + 1);
    }
}

// Entries that reach zero are erased, so the last key of the map belongs to a cell that exists.
// Left in place, the width of a removed cell would keep the column wide.
void EmptyStateTaskTable::count(MeasuredColumn &measured, int width, int change)
{
    int &cells = measured.widthCounts[width];
    cells += change;
    if (cells <= 0)
        measured.widthCounts.erase(width);
}

void EmptyStateTaskTable::paintEvent(QPaintEvent *event)
{
    // The stock painting comes first, so that the hint is drawn over the empty viewport and not
    // under its background.
    QTableWidget::paintEvent(event);
    if (rowCount() > 0)
        return;
    QPainter painter(viewport());
    painter.setPen(TaskPanelColours::emptyText);
    painter.drawText(viewport()->rect(), Qt::AlignCenter, property("emptyStateText").toString());
}

// Selected text is drawn with HighlightedText, which the item's foreground does not touch, so both
// palette roles are set on a copy of the option. A cell without a valid foreground colour keeps
// the usual palette.
void StatusTextDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    QStyleOptionViewItem copy(option);
    const QColor colour = index.data(Qt::ForegroundRole).value<QColor>();
    if (colour.isValid()) {
        copy.palette.setColor(QPalette::All, QPalette::Text, colour);
        copy.palette.setColor(QPalette::All, QPalette::HighlightedText, colour);
    }
    QStyledItemDelegate::paint(painter, copy, index);
}

TranslationTaskPanel::TranslationTaskPanel(QWidget *parent)
    : QFrame(parent)
    , m_table(new EmptyStateTaskTable(0, 5, this))
    , m_progressBar(new QProgressBar(this))
    , m_logEdit(new QTextEdit(this))
{
    setObjectName(QStringLiteral("translationTaskDetails"));
    setFrameShape(QFrame::NoFrame);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);

    m_table->setObjectName(QStringLiteral("translationTaskTable"));
    m_table->setHorizontalHeaderLabels({tr("任务"), tr("文件"), tr("状态"), tr("进度"), tr("阶段")});
    QHeaderView *header = m_table->horizontalHeader();
    // Task id, state and progress follow their contents, and the same columns must be passed to
    // setMeasuredColumns below. The header ignores cell changes itself, so a column missing there
    // would not be resized when just its own cells change.
    for (int column : {0, 2, 3})
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    for (int column : {1, 4})
        header->setSectionResizeMode(column, QHeaderView::Stretch);
    header->setMinimumSectionSize(58);
    // Each cell of the sized columns is measured once per change, not at
    // every header resize (bench_app_cad_task_ends).
    m_table->setMeasuredColumns({0, 2, 3});
    header->setFixedHeight(34);
    m_table->verticalHeader()->setVisible(false);
    m_table->verticalHeader()->setDefaultSectionSize(36);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setShowGrid(false);
    m_table->setCornerButtonEnabled(false);
    m_table->setMinimumHeight(118);
    m_table->setMaximumHeight(150);
    m_table->setProperty("emptyStateText", tr("暂无任务"));
    // The view does not own a delegate; the parent given here is what deletes it.
    m_table->setItemDelegateForColumn(2, new StatusTextDelegate(m_table));
    // A light selection: the red and blue of the state column stay readable on it.
    QPalette selection = m_table->palette();
    selection.setColor(QPalette::All, QPalette::Highlight, QColor(0xee, 0xec, 0xff));
    selection.setColor(QPalette::All, QPalette::HighlightedText, QColor(0x15, 0x15, 0x15));
    m_table->setPalette(selection);

    m_progressBar->setObjectName(QStringLiteral("translationOverallProgress"));
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    m_progressBar->setTextVisible(false);
    m_progressBar->setToolTip(tr("当前批次总进度"));
    m_progressBar->setAccessibleName(tr("当前批次总进度"));

    m_logEdit->setObjectName(QStringLiteral("translationTaskLog"));
    m_logEdit->setReadOnly(true);
    m_logEdit->setAcceptRichText(false);
    m_logEdit->setMaximumHeight(84);
    m_logEdit->setPlaceholderText(tr("任务日志"));
    // The limit counts text blocks, and a line break inside a message starts a new one, so a
    // message of three lines uses three of them.
    m_logEdit->document()->setMaximumBlockCount(MaximumPaneLines);
    // A read-only pane needs no undo history; without this it grows per line.
    m_logEdit->document()->setUndoRedoEnabled(false);

    layout->addWidget(m_table);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_logEdit);
}

QTableWidget *TranslationTaskPanel::taskTable() const
{
    return m_table;
}

// Matches without regard to case or outer spaces, so " Completed " becomes 已完成. Unmatched text
// comes back untouched, spaces included, which lets updateTask pass stage texts through here as
// well.
QString TranslationTaskPanel::normalisedState(const QString &text) const
{
    const QString key = text.trimmed().toLower();
    if (key == QLatin1String("pending"))
        return tr("等待中");
    if (key == QLatin1String("queued"))
        return tr("已排队");
    // The drawing and the document pages name the same states: one word each,
    // whichever page's caller spelled it.
    if (key == QLatin1String("running") || key == tr("运行中"))
        return tr("进行中");
    if (key == QLatin1String("complete") || key == QLatin1String("completed") || key == tr("完成"))
        return tr("已完成");
    if (key == QLatin1String("canceled") || key == QLatin1String("cancelled"))
        return tr("已取消");
    if (key == QLatin1String("failed"))
        return tr("失败");
    if (key == QLatin1String("converting translated dwg"))
        return tr("正在生成 DWG 文件");
    return text;
}

// Returns the task's row. For an id already known, just the file cell is renewed; state, progress
// and stage stay as they are and no second row appears.
int TranslationTaskPanel::addTask(const QString &taskId, const QString &fileText, bool select)
{
    const int known = m_rows.value(taskId, -1);
    if (known >= 0) {
        QTableWidgetItem *file = m_table->item(known, 1);
        if (!file) {
            file = new QTableWidgetItem;
            m_table->setItem(known, 1, file);
        }
        file->setText(fileText);
        file->setToolTip(PlainText::toolTip(fileText));
        // With no current row the task is selected even when select is false, so the first task
        // added becomes the current one.
        if (select || m_table->currentRow() < 0)
            m_table->selectRow(known);
        return known;
    }

    // Rows are appended here and removed in clear(), so the numbers in m_rows stay right. Sorting
    // the table or removing a single row would break them.
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    // The cell shows the first eight characters; the full id stays in the user data and the tool
    // tip.
    auto *id = new QTableWidgetItem(taskId.left(8));
    id->setData(Qt::UserRole, taskId);
    id->setToolTip(PlainText::toolTip(taskId));
    m_table->setItem(row, 0, id);
    auto *file = new QTableWidgetItem(fileText);
    file->setToolTip(PlainText::toolTip(fileText));
    m_table->setItem(row, 1, file);
    QTableWidgetItem *state = centredItem(tr("等待中"));
    state->setForeground(stateColour(state->text()));
    m_table->setItem(row, 2, state);
    m_table->setItem(row, 3, centredItem(QStringLiteral("0%")));
    m_table->setItem(row, 4, centredItem(tr("已排队")));
    // Recorded before selectRow, whose selection signals run at once: a slot that asks hasTask for
    // this id then finds it.
    m_rows.insert(taskId, row);
    if (select || m_table->currentRow() < 0)
        m_table->selectRow(row);
    return row;
}

// Ignores unknown ids. A completed task with a duration shows its time in the stage column,
// whatever stage is given; a duration for any other state is disregarded.
void TranslationTaskPanel::updateTask(const QString &taskId, const QString &state, int progress,
                                      const QString &stage, qint64 durationMs)
{
    const int row = m_rows.value(taskId, -1);
    if (row < 0)
        return;
    const QString shownState = normalisedState(state);
    const bool finished = shownState == tr("已完成") || shownState == tr("完成");
    const bool timed = durationMs >= 0 && finished;

    QString shownStage;
    if (timed) {
        shownStage = formatTaskDuration(durationMs);
    } else {
        // State words come first, as a stage may be one, such as "queued"; pipeline keys pass
        // through that step and get their name in the second.
        shownStage = stageDisplayName(normalisedState(stage));
        // Keeps the state and stage columns from repeating each other: state "failed" with stage
        // "failed" gives 失败 twice, so the stage becomes 处理失败. States without a branch here, such
        // as 进行中, keep the repeated word.
        if (stage.trimmed().isEmpty() || shownStage == shownState) {
            if (shownState == tr("已完成"))
                shownStage = tr("已输出");
            else if (shownState == tr("失败"))
                shownStage = tr("处理失败");
            else if (shownState == tr("已取消"))
                shownStage = tr("任务已停止");
        }
    }

    QTableWidgetItem *stateItem = m_table->item(row, 2);
    if (!stateItem) {
        stateItem = centredItem(QString());
        m_table->setItem(row, 2, stateItem);
    }
    stateItem->setText(shownState);
    stateItem->setForeground(stateColour(shownState));

    // Progress is clamped, so 130 shows as "100%". taskProgress reads the number back from this
    // text, so a change of format must be made in both.
    const QString percent = QStringLiteral("%1%").arg(qBound(0, progress, 100));
    if (QTableWidgetItem *item = m_table->item(row, 3))
        item->setText(percent);
    else
        m_table->setItem(row, 3, centredItem(percent));

    // An empty stage without a time means no news, and the cell keeps its earlier text.
    if (!stage.isEmpty() || timed) {
        if (QTableWidgetItem *item = m_table->item(row, 4))
            item->setText(shownStage);
        else
            m_table->setItem(row, 4, centredItem(shownStage));
    }
}

bool TranslationTaskPanel::hasTask(const QString &taskId) const
{
    return m_rows.contains(taskId);
}

QString TranslationTaskPanel::taskFile(const QString &taskId) const
{
    const int row = m_rows.value(taskId, -1);
    const QTableWidgetItem *item = row >= 0 ? m_table->item(row, 1) : nullptr;
    return item ? item->text() : QString();
}

// The table cell is the store: "45%" gives 45. An unknown task, a missing cell or text that is no
// number gives 0, which callers cannot tell from a task at 0%.
int TranslationTaskPanel::taskProgress(const QString &taskId) const
{
    const int row = m_rows.value(taskId, -1);
    const QTableWidgetItem *item = row >= 0 ? m_table->item(row, 3) : nullptr;
    if (!item)
        return 0;
    QString digits = item->text();
    digits.remove(QLatin1Char('%'));
    bool ok = false;
    const int value = digits.toInt(&ok, 10);
    return ok ? value : 0;
}

// An unknown id leaves the selection as it was.
void TranslationTaskPanel::selectTask(const QString &taskId)
{
    const int row = m_rows.value(taskId, -1);
    if (row >= 0)
        m_table->selectRow(row);
}

bool TranslationTaskPanel::hasSelection() const
{
    return m_table->currentRow() >= 0;
}

void TranslationTaskPanel::setOverallProgress(int percent)
{
    // QProgressBar ignores values outside its range, so without the clamp 104 would leave the bar
    // at its old value instead of filling it.
    m_progressBar->setValue(qBound(0, percent, 100));
}

int TranslationTaskPanel::overallProgress() const
{
    return m_progressBar->value();
}

void TranslationTaskPanel::clear()
{
    // The map is emptied before the rows go, so a slot that runs during the removal finds no id
    // pointing at a vanishing row.
    m_rows.clear();
    m_table->setRowCount(0);
    m_progressBar->setValue(0);
    m_logEdit->clear();
}

void TranslationTaskPanel::appendLog(const QString &level, const QString &text)
{
    const QString upper = level.toUpper();
    QString label;
    if (upper == QLatin1String("ERROR"))
        label = tr("错误");
    else if (upper == QLatin1String("BILLING"))
        label = tr("费用");
    else if (upper == QLatin1String("WARNING"))
        label = tr("提醒");
    else if (upper == QLatin1String("MESSAGE"))
        label = tr("消息");
    else
        label = tr("进度");
    // One reading of the clock for both lines: local time costs a time-zone look-up.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The stamp's date and space take 11 characters, so mid(11) leaves "HH:mm:ss". The three texts
    // go into one arg call, which fills all places in one pass; chained calls would also replace a
    // "%1" inside the message.
    const QString line = QStringLiteral("[%1] [%2] %3").arg(stamp.mid(11), label, text);

    // Inserted as text, never as markup: "a<b>" and "R&D" show as typed.
    QTextDocument *document = m_logEdit->document();
    // Follows the newest line unless the user has scrolled up to read.
    QScrollBar *scroll = m_logEdit->verticalScrollBar();
    // Read before the insertion, which can raise the maximum and make a pane at its end look
    // scrolled up. While the text still fits, value and maximum are both 0 and this is true.
    const bool following = scroll->value() >= scroll->maximum();
    QTextCursor cursor(document);
    // One edit block: the pane lays out once per line, not per step. Opened
    // before the move to the end, which then lays out no line to find its x.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // The first line uses the block an empty document already has; a new block would leave a blank
    // line on top.
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    cursor.endEditBlock();
    if (following)
        scroll->setValue(scroll->maximum());

    writeLogFile(level, QStringLiteral("USER"), text, stamp);
}

// Without an account scope the text is dropped, as it has no place in the pane.
void TranslationTaskPanel::appendDiagnosticLog(const QString &level, const QString &text)
{
    writeLogFile(level, QStringLiteral("DIAGNOSTIC"), text,
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

void TranslationTaskPanel::setAccountScope(const QString &scope)
{
    // The cached path is left alone; writeLogFile sees that the scope differs and works out the
    // new one.
    m_accountScope = scope.trimmed();
}

QString TranslationTaskPanel::logFilePath() const
{
    if (m_accountScope.isEmpty())
        return {};
    // The name is the first 24 of the 64 hex digits of the SHA-256 hash. The same scope thus leads
    // to the same file, and characters a file name cannot hold do not reach the path.
    const QByteArray digest =
        QCryptographicHash::hash(m_accountScope.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs/task-")
        + QString::fromLatin1(digest) + QStringLiteral(".log");
}

// A line is dropped silently when there is no scope or the file cannot be opened, so logging does
// not interrupt a task.
void TranslationTaskPanel::writeLogFile(const QString &level, const QString &channel, const QString &text,
                                        const QString &stamp) const
{
    if (m_accountScope.isEmpty())
        return;
    // The path of the current scope, worked out once per scope.
    if (m_logPathScope != m_accountScope || m_logPath.isEmpty()) {
        m_logPath = logFilePath();
        m_logPathScope = m_accountScope;
    }
    QFile file(m_logPath);
    // Appending, then cutting a full file back to nothing, ends as opening it
    // truncated would, with one file-system call less per line.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Append;
    if (!file.open(mode)) {
        // The folder is made when missing (also when it went away meanwhile).
        if (!QDir().mkpath(QFileInfo(m_logPath).path()) || !file.open(mode))
            return;
    }
    // Opened for appending, the file stands at its end: its position is its size.
    if (file.pos() >= logFileLimit && !(file.resize(0) && file.seek(0)))
        return;
    const QString line = QStringLiteral("[%1] [%2] [%3] %4\n")
                             .arg(stamp, level.toUpper(), channel, text);
    // Text mode writes the platform's line ending. The file is flushed and closed when it goes out
    // of scope.
    file.write(line.toUtf8());
}

QString TranslationTaskPanel::formatTaskDuration(qint64 durationMs)
{
    const qint64 ms = qMax<qint64>(durationMs, 0);
    // Rounds half a second up: 1,499 ms gives 1 and 1,500 ms gives 2. Testing the remainder
    // instead of adding 500 first cannot overflow for very large durations.
    const qint64 rounded = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
    // Anything under half a second, and negative input, shows as 1 second and not 0.
    const qint64 s = qMax<qint64>(rounded, 1);
    if (rounded < 60)
        return tr("用时%1s").arg(s);
    // The unit follows the rounded value, so 59,500 ms is 60 seconds and shows as 用时1m. 125
    // seconds give 用时2m 5s.
    if (rounded < 3600) {
        const qint64 rest = s % 60;
        return rest ? tr("用时%1m %2s").arg(s / 60).arg(rest) : tr("用时%1m").arg(s / 60);
    }
    // From an hour on the seconds are dropped: 3,725 seconds are 62 minutes, of which 2 remain
    // past the hour, giving 用时1h 2m.
    const qint64 minutes = (s / 60) % 60;
    return minutes ? tr("用时%1h %2m").arg(s / 3600).arg(minutes) : tr("用时%1h").arg(s / 3600);
}
