#pragma once

// Internal to the download guide and its tests.

#include <QRectF>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace TelvoApp {

// The arrow over the web view: a ring round the installer link, a bubble
// with a title and a body, and a line from the bubble to the link. Paints
// only; transparent to the mouse.
class GuideOverlay : public QWidget
{
public:
    GuideOverlay(const QString &title, const QString &body, QWidget *parent);
    void setTarget(const QRectF &box) { m_target = box; }
    QRectF target() const { return m_target; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QString m_body;
    QRectF m_target;
};

// The veil with the status card over the web view while the guide works.
class StatusOverlay : public QWidget
{
public:
    explicit StatusOverlay(QWidget *parent);

    QLabel *title = nullptr;
    QLabel *detail = nullptr;
    QProgressBar *progress = nullptr;
    QPushButton *install = nullptr;
    QPushButton *openFolder = nullptr;
    QPushButton *retry = nullptr;
    QPushButton *cancel = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace TelvoApp
