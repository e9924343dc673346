#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QGraphicsDropShadowEffect;

// A transparent widget that paints the drop shadow of one of its children
// (the caster) from a cached image. A graphics effect set on the caster would
// render and blur the caster again at every repaint of anything above it; here
// the blur runs once per caster geometry, host size and look, and a repaint
// costs a blit of the dirty region.
//
// The look is read from a drop-shadow effect that is never set on a widget
// (blur radius, offset, colour, enabled); the shadow is the one that effect
// draws on the caster, without the caster itself, which paints on top of it
// as usual. The caster is rendered once per rebuild: it must be a plain
// surface whose pixels change only with its geometry or style.
// Neither the caster nor the effect is owned. GUI thread only.
class DropShadowHost : public QWidget
{
    Q_OBJECT

public:
    explicit DropShadowHost(QWidget *parent = nullptr);

    void setShadow(QWidget *caster, QGraphicsDropShadowEffect *effect);
    // The cached shadow in host coordinates (null while none is due);
    // rebuilt first when something it depends on changed.
    QImage shadowImage();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool shadowDue() const;
    void invalidate();
    void rebuild();

    QPointer<QWidget> m_caster;
    QPointer<QGraphicsDropShadowEffect> m_effect;
    QImage m_image;
    QPixmap m_pixmap;
    qreal m_pixelRatio = 0;
    bool m_stale = true;
};
