#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QRect>

#include <memory>

std::unique_ptr<QObject> makePageViewTest();
std::unique_ptr<QObject> makeTaskPanelTest();
std::unique_ptr<QObject> makeCorrectionDialogTest();
std::unique_ptr<QObject> makeActivityGuardTest();

// Pixels of `image` inside `area` within `tolerance` of `colour` per channel.
int pixelsNear(const QImage &image, const QColor &colour, int tolerance, const QRect &area = QRect());
