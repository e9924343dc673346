/*
 * Builds the shared page on which a user picks an input, fills in labelled fields and starts a
 * run, and paints the drop zone at its top. The constructor lays out the zone and an empty field
 * grid; callers then add fields with addField() and finish with complete(), which creates the
 * output row, buttons and task panel. User actions leave the page only as signals: button clicks
 * are forwarded directly, and clicks in the zone arrive through the event filter. Fixed-choice
 * combos in one grid column are remembered so that the column's minimum width can be measured
 * again when the page is shown or a choice changes.
 */
#include "ui/views/TranslationPageView.h"

#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Shared by the zone's faint line artwork and the solid folder pictogram, so both change together.
const QColor artworkColour(0x4c, 0x55, 0xc9);

// The plain format stays with the label, so text set later through setInputHint() or
// setFormatBadge() is shown literally too, even if it contains markup characters.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Draws two overlapping sheets with the caller's pen and opacity. The back sheet comes first so
// that the front one and its contents lie over it. The shapes reach at most 282 px right of and
// 106 px below the origin, within the 320x120 px corner that the zone's paintEvent() sets aside.
void paintDocumentArtwork(QPainter &painter, const QPointF &origin)
{
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(origin + QPointF(48, 12), QSizeF(234, 94)), 7, 7);
    const QPointF front = origin + QPointF(24, 2);
    painter.drawRoundedRect(QRectF(front, QSizeF(232, 94)), 7, 7);
    painter.drawLine(front + QPointF(20, 20), front + QPointF(170, 20));
    painter.drawLine(front + QPointF(20, 33), front + QPointF(212, 33));
    painter.drawLine(front + QPointF(20, 46), front + QPointF(188, 46));
    const QRectF table(front + QPointF(20, 58), QSizeF(192, 25));
    painter.drawRoundedRect(table, 3, 3);
    // Half the table's height: it starts 58 px below the sheet's top and is 25 px high, so 58 +
    // 12.5 = 70.5.
    const qreal middle = front.y() + 70.5;
    painter.drawLine(QPointF(table.left(), middle), QPointF(table.right(), middle));
    // Column rules as shares of the table's width: 192 px gives offsets of about 69 and 134 px.
    for (qreal share : {0.36, 0.7}) {
        const qreal x = table.left() + table.width() * share;
        painter.drawLine(QPointF(x, table.top()), QPointF(x, table.bottom()));
    }
}

// Draws a 22 px grid with a frame, two crossing lines and two concentric circles over it. The
// brush is cleared first so that the shapes stay outlines and the grid shows through them.
void paintDrawingArtwork(QPainter &painter, const QPointF &o)
{
    painter.setBrush(Qt::NoBrush);
    // The last vertical line is at 22 * 13 = 286, because 308 would pass the 304 px width. The
    // horizontal lines below end exactly on 110.
    for (int k = 0; 22 * k <= 304; ++k)
        painter.drawLine(QPointF(o.x() + 22 * k, o.y()), QPointF(o.x() + 22 * k, o.y() + 110));
    for (int k = 0; 22 * k <= 110; ++k)
        painter.drawLine(QPointF(o.x(), o.y() + 22 * k), QPointF(o.x() + 304, o.y() + 22 * k));
    // The frame ends 130 px below the origin, but the caller leaves only 120 px, so its lower edge
    // is cut off by the clip rectangle.
    painter.drawRoundedRect(QRectF(o + QPointF(20, 18), QSizeF(268, 112)), 8, 8);
    painter.drawLine(o + QPointF(22, 90), o + QPointF(286, 28));
    painter.drawLine(o + QPointF(72, 106), o + QPointF(234, 8));
    painter.drawEllipse(o + QPointF(210, 63), 23, 23);
    painter.drawEllipse(o + QPointF(210, 63), 9, 9);
}

// The chosen input: as wide as its path needs (up to the maximum width),
// and a path longer than that shows both ends with the middle elided. The
// text itself stays the whole path.
class ElidedPathEdit : public QLineEdit
{
public:
    explicit ElidedPathEdit(QWidget *parent)
        : QLineEdit(parent)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The screenshot check measures what is painted, not the whole path.
        setProperty("zvkElided", true);
        // The size hint depends on the text, so the layout must be told to ask for it again after
        // each change. The tooltip gives the whole path even while the painted one is elided.
        connect(this, &QLineEdit::textChanged, this, [this](const QString &path) {
            setToolTip(QDir::toNativeSeparators(path));
            updateGeometry();
        });
    }

    // An empty edit is measured by its placeholder. With zero margins, a 300 px path asks for 336
    // px; the base hint is the lower limit, and the maximum width set by the page is applied by
    // the layout.
    QSize sizeHint() const override
    {
        QSize hint = QLineEdit::sizeHint();
        const QString shown = text().isEmpty() ? placeholderText() : text();
        const QMargins margins = textMargins() + contentsMargins();
        // 2 x 2 px of Qt's own text margin and the style sheet's padding.
        const int needed = fontMetrics().horizontalAdvance(shown) + margins.left() + margins.right() + 36;
        hint.setWidth(qMax(hint.width(), needed));
        return hint;
    }

protected:
    // Text that fits, or an empty edit showing its placeholder, is left to QLineEdit. Only a
    // longer path is painted here, as panel and text without cursor or selection.
    void paintEvent(QPaintEvent *event) override
    {
        QStyleOptionFrame option;
        initStyleOption(&option);
        const QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this)
                               .marginsRemoved(textMargins())
                               .adjusted(2, 0, -2, 0);
        if (text().isEmpty() || fontMetrics().horizontalAdvance(text()) <= area.width()) {
            QLineEdit::paintEvent(event);
            return;
        }
        // Created only after the early return, because the base paintEvent() opens its own painter
        // on this widget and two may not be active at once.
        QPainter painter(this);
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
    }
};

} // namespace

// The base class paints the frame and background first, then the artwork goes over them; child
// labels are painted afterwards and so stay on top.
void TranslationDropZone::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keeps the artwork 2 px away from the edges, so that it does not run over the border.
    painter.setClipRect(rect().adjusted(2, 2, -2, -2));
    painter.setOpacity(0.18);
    painter.setPen(QPen(artworkColour, 1, Qt::SolidLine));
    // Anchored to the bottom right corner: a 600x130 px zone gives the origin (280, 10). In a zone
    // narrower than 320 px the left part is clipped.
    const QPointF origin(width() - 320, height() - 120);
    // Any value other than "document", including an unset property, selects the drawing artwork.
    if (property("translationArtwork").toString() == QLatin1String("document"))
        paintDocumentArtwork(painter, origin);
    else
        paintDrawingArtwork(painter, origin);
}

QPixmap TranslationPageView::folderPixmap()
{
    QPixmap pixmap(24, 20);
    // A new pixmap has undefined contents, so it must be cleared before the antialiased shape is
    // blended onto it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(artworkColour);
    QPainterPath path;
    path.moveTo(2, 5);
    path.lineTo(2, 4.2);
    path.cubicTo(2, 3, 3, 2, 4.2, 2);
    path.lineTo(9, 2);
    path.lineTo(11.5, 5);
    path.lineTo(20, 5);
    path.cubicTo(21.2, 5, 22, 6, 22, 7.2);
    path.lineTo(22, 16.4);
    path.cubicTo(22, 17.5, 21.1, 18, 20, 18);
    path.lineTo(4, 18);
    path.cubicTo(2.9, 18, 2, 17.1, 2, 16);
    path.closeSubpath();
    painter.drawPath(path);
    return pixmap;
}

// Leaves the page without output row, buttons and task panel until complete() runs. The order of
// the page layout matters: complete() appends the task panel below the two widgets added here.
TranslationPageView::TranslationPageView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("translationModePage"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(14);

    m_dropZone = new TranslationDropZone(this);
    m_dropZone->setObjectName(QStringLiteral("translationDropZone"));
    m_dropZone->setProperty("translationArtwork", QStringLiteral("drawing"));
    m_dropZone->setCursor(Qt::PointingHandCursor);
    m_dropZone->setMinimumHeight(130);
    auto *zoneLayout = new QVBoxLayout(m_dropZone);
    zoneLayout->setContentsMargins(18, 14, 18, 12);
    zoneLayout->setSpacing(5);
    zoneLayout->setAlignment(Qt::AlignCenter);

    // The badge is not in the zone's layout. It is placed by hand in the top left corner, so its
    // size must also be adjusted by hand whenever its text changes.
    QLabel *badge = plainLabel(tr("DWG / DXF"), m_dropZone);
    badge->setObjectName(QStringLiteral("translationFormatBadge"));
    badge->setFixedHeight(30);
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badge->adjustSize();
    badge->move(16, 14);
    badge->raise();

    auto *icon = new QLabel(m_dropZone);
    icon->setObjectName(QStringLiteral("translationDropIcon"));
    icon->setPixmap(QIcon(folderPixmap()).pixmap(18, 18));
    QLabel *title = plainLabel(tr("拖入文件或文件夹，或点击选择"), m_dropZone);
    title->setObjectName(QStringLiteral("translationDropTitle"));
    QLabel *hint = plainLabel(tr("支持 DWG/DXF 单文件与文件夹递归处理，输出位置会自动生成"), m_dropZone);
    hint->setObjectName(QStringLiteral("translationDropHint"));

    m_inputPath = new ElidedPathEdit(m_dropZone);
    m_inputPath->setObjectName(QStringLiteral("translationInputPath"));
    m_inputPath->setReadOnly(true);
    // Drags over the edit are passed to an ancestor that accepts drops, rather than being handled
    // by the line edit as text.
    m_inputPath->setAcceptDrops(false);
    m_inputPath->setPlaceholderText(tr("尚未选择输入路径"));
    m_inputPath->setMaximumWidth(680);
    m_inputPath->setCursor(Qt::PointingHandCursor);

    for (QWidget *widget : std::initializer_list<QWidget *>{icon, title, hint, m_inputPath})
        zoneLayout->addWidget(widget, 0, Qt::AlignHCenter);
    // The children need the filter as well, since a mouse event goes first to the widget under the
    // pointer and the line edit would keep it from the zone.
    for (QWidget *widget : std::initializer_list<QWidget *>{m_dropZone, icon, title, hint, m_inputPath})
        widget->installEventFilter(this);

    m_settingsCard = new QFrame(this);
    m_settingsCard->setObjectName(QStringLiteral("translationSettingsCard"));
    m_settingsCard->setMinimumWidth(0);
    // With the Ignored policy the width wanted by the contents does not reach the page layout, so
    // wide fields cannot force the page wider.
    m_settingsCard->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_cardLayout = new QVBoxLayout(m_settingsCard);
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(10);

    m_fields = new QWidget(m_settingsCard);
    m_fields->setObjectName(QStringLiteral("translationFields"));
    m_fields->setMinimumWidth(0);
    m_fields->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_grid = new QGridLayout(m_fields);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(12);
    m_grid->setVerticalSpacing(12);
    for (int column = 0; column < 4; ++column)
        m_grid->setColumnStretch(column, 1);
    m_cardLayout->addWidget(m_fields);

    page->addWidget(m_dropZone);
    page->addWidget(m_settingsCard);
}

// Wraps the field and its caption in one container, which is returned so that both can be handled
// as a unit. The field must not be null; it is reparented and therefore owned by the container,
// and its height is fixed at 34 px.
QWidget *TranslationPageView::addField(const QString &label, QWidget *field, int row, int column, int columnSpan)
{
    auto *container = new QWidget(m_fields);
    container->setProperty("translationFieldContainer", true);
    container->setMinimumWidth(0);
    container->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);

    QLabel *caption = plainLabel(label, container);
    caption->setObjectName(QStringLiteral("translationFieldLabel"));

    field->setParent(container);
    field->setProperty("translationEditor", true);
    field->setMinimumWidth(0);
    field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    field->setFixedHeight(34);

    layout->addWidget(caption);
    layout->addWidget(field);
    m_grid->addWidget(container, row, column, 1, columnSpan);
    // Only a combo in a single column can say how wide that column must be. The list keeps a plain
    // pointer, so the combo has to live as long as the page measures it.
    if (auto *combo = qobject_cast<QComboBox *>(field); combo && columnSpan == 1) {
        m_choiceColumns.append({combo, column});
        // A language chosen later (by hand or restored) may need more room
        // than the one the page was first shown with.
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            // A hidden page can skip this, because showEvent() measures again.
            if (isVisible())
                fitColumnsToChoices();
        });
    }
    return container;
}

// Call it once the page is built, with a grid row not taken by other fields; the accessors for the
// output edit, buttons and task panel return null before that.
void TranslationPageView::complete(int outputRow)
{
    if (m_completed)
        return;

    m_outputPath = new QLineEdit(m_fields);
    m_outputPath->setPlaceholderText(tr("自动生成输出路径"));
    m_outputPath->setProperty("translationEditor", true);
    m_outputPath->setMinimumWidth(0);
    m_outputPath->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    auto *outputRowWidget = new QWidget(m_fields);
    outputRowWidget->setObjectName(QStringLiteral("translationOutputRow"));
    outputRowWidget->setMinimumWidth(0);
    outputRowWidget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(outputRowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto *browse = new QToolButton(outputRowWidget);
    browse->setObjectName(QStringLiteral("translationOutputBrowse"));
    browse->setIcon(QIcon(folderPixmap()));
    browse->setIconSize(QSize(18, 18));
    browse->setCursor(Qt::PointingHandCursor);
    browse->setToolTip(tr("选择输出位置"));

    m_startButton = new QPushButton(tr("▶  开始翻译"), outputRowWidget);
    m_startButton->setObjectName(QStringLiteral("translationStartButton"));
    m_clearButton = new QPushButton(tr("清空"), outputRowWidget);
    m_clearButton->setObjectName(QStringLiteral("translationClearButton"));

    row->addWidget(m_outputPath, 1);
    row->addWidget(browse);
    row->addWidget(m_startButton);
    row->addWidget(m_clearButton);

    // The whole row is passed as one field across all four columns, so it gets the caption and
    // fixed height of the others but takes no part in the column measuring.
    addField(tr("输出"), outputRowWidget, outputRow, 0, 4);
    m_completed = true;

    m_taskPanel = new TranslationTaskPanel(this);
    // The cast holds because the constructor installed a QVBoxLayout on this widget.
    auto *page = static_cast<QVBoxLayout *>(layout());
    page->addWidget(m_taskPanel);
    // Takes up the spare height, which keeps the zone, card and panel together at the top.
    page->addStretch();

    connect(browse, &QToolButton::clicked, this, &TranslationPageView::outputBrowseRequested);
    connect(m_startButton, &QPushButton::clicked, this, &TranslationPageView::startRequested);
    connect(m_clearButton, &QPushButton::clicked, this, &TranslationPageView::clearRequested);
}

// Changes the flag and the placeholder only; a path already entered stays.
void TranslationPageView::setFolderInputMode(bool folder)
{
    m_folderInputMode = folder;
    m_inputPath->setPlaceholderText(folder ? tr("尚未选择输入文件夹") : tr("尚未选择输入路径"));
}

void TranslationPageView::setInputHint(const QString &text)
{
    // The label has no member, so it is found by the object name given in the constructor. If the
    // two names differ, the call silently does nothing.
    if (auto *hint = m_dropZone->findChild<QLabel *>(QStringLiteral("translationDropHint")))
        hint->setText(text);
}

void TranslationPageView::setFormatBadge(const QString &text)
{
    if (auto *badge = m_dropZone->findChild<QLabel *>(QStringLiteral("translationFormatBadge"))) {
        badge->setText(text);
        badge->adjustSize();
    }
}

void TranslationPageView::setDropZoneArtwork(TranslationDropZoneArtwork artwork)
{
    m_dropZone->setProperty("translationArtwork", artwork == TranslationDropZoneArtwork::Document
                                                      ? QStringLiteral("document")
                                                      : QStringLiteral("drawing"));
    // Changing a dynamic property does not repaint by itself, and paintEvent() reads the property
    // afresh each time.
    m_dropZone->update();
}

void TranslationPageView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    fitColumnsToChoices();
}

void TranslationPageView::fitColumnsToChoices()
{
    // Maps a grid column to the greatest width needed by its combos.
    QMap<int, int> widths;
    for (const auto &[combo, column] : std::as_const(m_choiceColumns)) {
        if (combo->isEditable())
            continue;
        // Applies the style sheet first; otherwise font and padding would be measured with their
        // earlier values.
        combo->ensurePolished();
        // Frame, padding and arrow: what a wide box keeps beside its text.
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.rect = QRect(0, 0, 1000, combo->height());
        // Measured on an imaginary 1000 px box: if the text area is 960 px wide, the chrome is 40
        // px, and a longest text of 120 px then needs 160 px.
        const int chrome = option.rect.width()
            - combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo).width();
        // A language picker elides a long name beside its code by design: the
        // chosen one shows whole, the rest of its hundred names need not.
        int text = 0;
        if (auto *language = qobject_cast<SearchableLanguageComboBox *>(combo))
            text = language->labelWidth(language->currentIndex());
        else
            for (int i = 0; i < combo->count(); ++i)
                text = std::max(text, combo->fontMetrics().horizontalAdvance(combo->itemText(i)));
        // The widest combo decides: needs of 160 and 190 px in one column give 190.
        widths[column] = std::max(widths.value(column), chrome + text);
    }
    // The new minimum replaces the old one, so a column can also become narrower after a shorter
    // language is chosen.
    for (auto it = widths.cbegin(); it != widths.cend(); ++it)
        m_grid->setColumnMinimumWidth(it.key(), it.value());
}

// Turns a left button release inside the zone into inputBrowseRequested(); other events go on to
// the base class.
bool TranslationPageView::eventFilter(QObject *watched, QEvent *event)
{
    if (m_dropZone && event->type() == QEvent::MouseButtonRelease) {
        auto *widget = qobject_cast<QWidget *>(watched);
        // Must be settled before the position is mapped, as mapTo() requires the zone to be the
        // widget itself or one of its ancestors.
        const bool inZone = widget && (widget == m_dropZone || m_dropZone->isAncestorOf(widget));
        auto *mouse = static_cast<QMouseEvent *>(event);
        // A press dragged off the zone and released elsewhere is no click.
        const bool over = inZone
            && m_dropZone->rect().contains(widget->mapTo(m_dropZone, mouse->position().toPoint()));
        // The release goes to the widget that was pressed, with a position relative to it. A
        // release 5 px left of a label placed at x = 200 maps to 195 and still counts, because the
        // whole zone is the target.
        if (over && mouse->button() == Qt::LeftButton) {
            Q_EMIT inputBrowseRequested();
            // Ends the event here, so a release on a child does not travel on to the zone and emit
            // the signal a second time.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
