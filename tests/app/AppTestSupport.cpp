/*
 * Appends two Chromium switches to those the environment already holds and turns on OpenGL context
 * sharing.
 */
#include "AppTests.h"

#include <QCoreApplication>

void prepareEmbeddedBrowser()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --disable-gpu --ignore-certificate-errors";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
