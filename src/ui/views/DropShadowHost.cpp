#include "ui/views/DropShadowHost.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPaintEvent>
#include <QPainter>
#include <QtMath>

#include <algorithm>

namespace {

// The composed image holds caster over shadow; where the caster is partly
// transparent (anti-aliased corners) the shadow is taken back out of it, so
// that painting the caster over the result gives the composed pixel again.
void removeCaster(QImage &composed, const QImage &caster, QPoint at)
{
    const int left = std::max(0, at.x());
    const int right = std::min(composed.width(), at.x() + caster.width());
    const int top = std::max(0, at.y());
    const int bottom = std::min(composed.height(), at.y() + caster.height());
    for (int y = top; y < bottom; ++y) {
        auto *out = reinterpret_cast<QRgb *>(composed.scanLine(y));
        const auto *in = reinterpret_cast<const QRgb *>(caster.constScanLine(y - at.y()));
        for (int x = left; x < right; ++x) {
            const QRgb source = in[x - at.x()];
            const int alpha = qAlpha(source);
            if (alpha == 0)
                continue;
            if (alpha == 255) {
                out[x] = 0;
                continue;
            }
            const QRgb both = out[x];
            const int rest = 255 - alpha;
            const auto lift = [rest](int composedValue, int casterValue) {
                return std::clamp(((composedValue - casterValue) * 255 + rest / 2) / rest, 0, 255);
            };
            const int a = lift(qAlpha(both), alpha);
            out[x] = qRgba(std::min(a, lift(qRed(both), qRed(source))), std::min(a, lift(qGreen(both), qGreen(source))),
                           std::min(a, lift(qBlue(both), qBlue(source))), a);
        }
    }
}

} // namespace

DropShadowHost::DropShadowHost(QWidget *parent)
    : QWidget(parent)
{
}

void DropShadowHost::setShadow(QWidget *caster, QGraphicsDropShadowEffect *effect)
{
    Q_ASSERT(caster && isAncestorOf(caster));
    if (m_caster)
        m_caster->removeEventFilter(this);
    if (m_effect)
        m_effect->disconnect(this);
    m_caster = caster;
    m_effect = effect;
    m_caster->installEventFilter(this);
    connect(effect, &QGraphicsEffect::enabledChanged, this, &DropShadowHost::invalidate);
    connect(effect, &QGraphicsDropShadowEffect::blurRadiusChanged, this, &DropShadowHost::invalidate);
    connect(effect, &QGraphicsDropShadowEffect::offsetChanged, this, &DropShadowHost::invalidate);
    connect(effect, &QGraphicsDropShadowEffect::colorChanged, this, &DropShadowHost::invalidate);
    invalidate();
}

QImage DropShadowHost::shadowImage()
{
    if (m_stale || m_pixelRatio != devicePixelRatioF())
        rebuild();
    return m_pixmap.toImage();
}

void DropShadowHost::paintEvent(QPaintEvent *event)
{
    if (m_stale || m_pixelRatio != devicePixelRatioF())
        rebuild();
    if (m_pixmap.isNull())
        return;
    QPainter painter(this);
    for (const QRect &area : event->region())
        painter.drawPixmap(QRectF(area), m_pixmap,
                           QRectF(QPointF(area.topLeft()) * m_pixelRatio, QSizeF(area.size()) * m_pixelRatio));
}

void DropShadowHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_stale = true;
}

bool DropShadowHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_caster) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::StyleChange:
            invalidate();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool DropShadowHost::shadowDue() const
{
    return m_caster && m_effect && m_effect->isEnabled() && !m_caster->isHidden() && !m_caster->size().isEmpty();
}

void DropShadowHost::invalidate()
{
    m_stale = true;
    update();
}

// The stock effect draws the shadow once, on a scene item that shows the
// caster's pixels where the caster sits, in a scene the host's size, so that
// the blur sees the same image, padding and clipping as on the widget.
//
// A large caster is blurred as a small one made of its four corners, whose
// shadow is then stretched along the straight edges: along an edge the shadow
// does not change once the corners are out of the blur's reach, and a small
// caster of the same width and height parity keeps the blur's half-size
// sampling grid where it was (1068 x 710: about 100 ms blurred whole).
void DropShadowHost::rebuild()
{
    m_stale = false;
    m_pixelRatio = devicePixelRatioF();
    m_pixmap = QPixmap();
    if (!shadowDue() || size().isEmpty())
        return;

    const QPoint at = m_caster->mapTo(this, QPoint(0, 0));
    const QSize casterSize = m_caster->size();
    // The corners' reach: the corner radius and the blur's fall-off to under
    // one level of alpha.
    const int reach = 16 + 4 * qCeil(m_effect->blurRadius());
    const QSize sliced(std::min(casterSize.width(), 2 * reach + casterSize.width() % 2),
                       std::min(casterSize.height(), 2 * reach + casterSize.height() % 2));
    const QSize cut = casterSize - sliced;

    QImage caster(sliced * m_pixelRatio, QImage::Format_ARGB32_Premultiplied);
    caster.setDevicePixelRatio(m_pixelRatio);
    caster.fill(Qt::transparent);
    const int leftWidth = sliced.width() / 2;
    const int topHeight = sliced.height() / 2;
    for (const bool right : {false, true}) {
        for (const bool bottom : {false, true}) {
            const QRect part(right ? leftWidth : 0, bottom ? topHeight : 0,
                             right ? sliced.width() - leftWidth : leftWidth,
                             bottom ? sliced.height() - topHeight : topHeight);
            const QPoint source = part.topLeft() + QPoint(right ? cut.width() : 0, bottom ? cut.height() : 0);
            m_caster->render(&caster, part.topLeft(), QRegion(QRect(source, part.size())), QWidget::DrawChildren);
        }
    }

    QGraphicsScene scene{QRectF(QPointF(0, 0), QSizeF(size() - cut))};
    QGraphicsPixmapItem *item = scene.addPixmap(QPixmap::fromImage(caster));
    item->setPos(at);
    auto *effect = new QGraphicsDropShadowEffect;
    effect->setBlurRadius(m_effect->blurRadius());
    effect->setOffset(m_effect->offset());
    effect->setColor(m_effect->color());
    item->setGraphicsEffect(effect);

    QImage small((size() - cut) * m_pixelRatio, QImage::Format_ARGB32_Premultiplied);
    small.setDevicePixelRatio(m_pixelRatio);
    small.fill(Qt::transparent);
    {
        QPainter painter(&small);
        scene.render(&painter, scene.sceneRect(), scene.sceneRect());
    }
    removeCaster(small, caster, (QPointF(at) * m_pixelRatio).toPoint());
    if (cut.isEmpty()) {
        m_pixmap = QPixmap::fromImage(std::move(small));
        return;
    }

    // Stretched: the first half of each axis as it is, the middle repeated,
    // the second half moved to the far end.
    QImage shadow(size() * m_pixelRatio, QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(m_pixelRatio);
    const int splitX = qRound((at.x() + leftWidth) * m_pixelRatio);
    const int splitY = qRound((at.y() + topHeight) * m_pixelRatio);
    const int cutX = shadow.width() - small.width();
    const int cutY = shadow.height() - small.height();
    for (int y = 0; y < shadow.height(); ++y) {
        const int fromY = y < splitY ? y : (y >= splitY + cutY ? y - cutY : splitY - 1);
        const auto *in = reinterpret_cast<const QRgb *>(small.constScanLine(fromY));
        auto *out = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        std::copy(in, in + splitX, out);
        std::fill(out + splitX, out + splitX + cutX, in[splitX - 1]);
        std::copy(in + splitX, in + small.width(), out + splitX + cutX);
    }
    m_pixmap = QPixmap::fromImage(std::move(shadow));
}
