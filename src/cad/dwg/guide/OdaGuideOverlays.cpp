/*
 * Paints two layers for the download guide: a ring, arrow and text bubble around a target
 * rectangle, and a veil with a status card in its middle. GuideOverlay takes its texts at
 * construction and reads the rectangle from setTarget at paint time, so the bubble is placed
 * afresh from the current widget size. setTarget schedules no repaint, so its caller has to ask
 * for one. StatusOverlay builds its widgets once and exposes them as public pointers; it sets no
 * message and connects no button, which leaves both to its user.
 */
#include "cad/dwg/guide/OdaGuideOverlays_p.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace TelvoApp {

// Starts hidden, since there is no target yet. Mouse events pass through to what lies beneath, so
// the link inside the ring stays clickable.
GuideOverlay::GuideOverlay(const QString &title, const QString &body, QWidget *parent)
    : QWidget(parent), m_title(title), m_body(body)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void GuideOverlay::paintEvent(QPaintEvent *)
{
    // A default or cleared target has no area: nothing is drawn then, not even the bubble.
    if (m_target.width() <= 0 || m_target.height() <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = m_target.adjusted(-7, -7, 7, 7);
    const qreal w = width();
    const qreal h = height();
    // The bubble is 330 wide, or narrower when the widget leaves less than 12 pixels on both
    // sides.
    const qreal bw = std::min<qreal>(w - 24, 330);
    const qreal bh = 88;
    const QColor blue(QStringLiteral("#2563eb"));

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(37, 99, 235, 45), 10));
    p.drawRoundedRect(r, 8, 8);
    p.setPen(QPen(blue, 2.5));
    p.drawRoundedRect(r, 8, 8);

    qreal bx = 0, by = 0;
    QPointF from, tip;
    // Centres the 88-pixel bubble on the ring, then keeps 12 pixels free below (100 = 88 + 12) and
    // above. The outer max wins in a very low widget, so the top edge stays in view.
    const qreal sideY = std::max<qreal>(std::min<qreal>(h - 100, r.center().y() - 44), 12);
    // Right of the ring is tried first, then left, then below, then above. With bw 330 and the
    // ring ending at 500, the widget must be wider than 895; the bubble then spans 558 to 888.
    if (w > r.right() + bw + 65) {
        bx = r.right() + 58;
        by = sideY;
        from = {bx, by + 44};
        tip = {r.right() + 5, r.center().y()};
    } else if (r.x() > bw + 65) {
        bx = r.x() - bw - 58;
        by = sideY;
        from = {bx + bw, by + 44};
        tip = {r.x() - 5, r.center().y()};
    } else {
        bx = std::max<qreal>(std::min<qreal>(w - bw - 12, r.center().x() - bw / 2), 12);
        // Below needs 148 pixels: a gap of 48, the bubble's 88 and a margin of 12.
        if (h > r.bottom() + 148) {
            by = r.bottom() + 48;
            from = {bx + bw / 2, by};
            tip = {r.center().x(), r.bottom() + 5};
        } else {
            by = std::max<qreal>(r.y() - 136, 12);
            from = {bx + bw / 2, by + bh};
            tip = {r.center().x(), r.y() - 5};
        }
    }

    QPen line(blue, 3);
    line.setCapStyle(Qt::RoundCap);
    p.setPen(line);
    p.drawLine(from, tip);
    // The angle runs from the tip back to the bubble, so the two 12-pixel barbs, turned half a
    // radian either way, lie behind the tip.
    const qreal angle = std::atan2(from.y() - tip.y(), from.x() - tip.x());
    for (qreal turn : {-0.5, 0.5})
        p.drawLine(tip, tip + QPointF(12 * std::cos(angle + turn), 12 * std::sin(angle + turn)));

    const QRectF bubble(bx, by, bw, bh);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(15, 23, 42, 25));
    p.drawRoundedRect(bubble.translated(0, 4), 8, 8);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(QStringLiteral("#bfdbfe")), 1));
    p.drawRoundedRect(bubble, 8, 8);

    QFont titleFont = font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::Bold);
    p.setFont(titleFont);
    p.setPen(QColor(QStringLiteral("#172554")));
    p.drawText(QRectF(bx + 18, by + 12, bw - 34, 30), Qt::AlignLeft | Qt::AlignVCenter, m_title);
    QFont bodyFont = font();
    bodyFont.setPixelSize(12);
    bodyFont.setWeight(QFont::Normal);
    p.setFont(bodyFont);
    p.setPen(QColor(QStringLiteral("#64748b")));
    p.drawText(QRectF(bx + 18, by + 44, bw - 34, 34), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, m_body);
}

// Equal stretches above and below the card keep it centred as the veil is resized. The style sheet
// finds the widgets by object name, so renaming one drops its look.
StatusOverlay::StatusOverlay(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::PreventContextMenu);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->addStretch(1);
    auto *card = new QWidget(this);
    card->setObjectName(QStringLiteral("odaStatusCard"));
    // A plain QWidget paints a style sheet background only with this attribute.
    card->setAttribute(Qt::WA_StyledBackground);
    card->setFixedWidth(520);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(30, 26, 30, 24);
    layout->setSpacing(14);
    title = new QLabel(card);
    title->setObjectName(QStringLiteral("odaStatusTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setTextFormat(Qt::PlainText);
    detail = new QLabel(card);
    detail->setObjectName(QStringLiteral("odaStatusDetail"));
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    detail->setTextFormat(Qt::PlainText);
    // 460 is the card's 520 less the two side margins of 30.
    detail->setFixedWidth(460);
    progress = new QProgressBar(card);
    progress->setObjectName(QStringLiteral("odaStatusProgress"));
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    layout->addWidget(title);
    layout->addWidget(detail, 0, Qt::AlignHCenter);
    layout->addWidget(progress);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    install = new QPushButton(QStringLiteral("立即安装"), card);
    install->setObjectName(QStringLiteral("odaInstallButton"));
    openFolder = new QPushButton(QStringLiteral("打开所在文件夹"), card);
    retry = new QPushButton(QStringLiteral("重新尝试"), card);
    cancel = new QPushButton(QStringLiteral("取消下载"), card);
    for (QPushButton *b : {install, openFolder, retry, cancel})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    card->setStyleSheet(QStringLiteral(
        "QWidget#odaStatusCard{background:white;border:1px solid #dbeafe;border-radius:8px;}"
        "QLabel#odaStatusTitle{color:#172554;font-size:18px;font-weight:600;}"
        "QLabel#odaStatusDetail{color:#64748b;font-size:13px;}"
        "QProgressBar#odaStatusProgress{border:0;background:#e2e8f0;border-radius:3px;height:6px;}"
        "QProgressBar#odaStatusProgress::chunk{background:#2563eb;border-radius:3px;}"
        "QPushButton{background:white;border:1px solid #cbd5e1;border-radius:6px;padding:7px 16px;color:#334155;}"
        "QPushButton:hover{background:#eff6ff;border-color:#93c5fd;}"
        "QPushButton#odaInstallButton{background:#2563eb;border-color:#2563eb;color:white;font-weight:600;}"
        "QPushButton#odaInstallButton:hover{background:#1d4ed8;border-color:#1d4ed8;}"));
}

void StatusOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(245, 248, 253, 220));
}

} // namespace TelvoApp
