// The main window filters every event of the process (edge resizing, its own
// trace, the mandatory update dialog). 1,000,000 mouse moves without a button
// are sent to a child widget of the window, with the window's filter
// installed and without it, in the same run. Target: at most 1.2x.

#include "BenchSupport.h"

#include "app/window/MainWindow.h"
#include "ui/views/TranslationPageView.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <cstdio>

namespace {

double sendMoves(QWidget *target, int count)
{
    const QPointF local(40, 10);
    const QPointF global = target->mapToGlobal(local);
    const double start = BenchSupport::processCpuSeconds();
    for (int i = 0; i < count; ++i) {
        QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &move);
    }
    return BenchSupport::processCpuSeconds() - start;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, QFile::encodeName(scratch.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int moves = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000000;

    MainWindow window(nullptr, nullptr);
    window.show();
    QApplication::processEvents();
    // A child that takes hover moves, as most of the window's widgets do.
    QWidget *child = window.drawingView()->inputPathEdit();
    child->setMouseTracking(true);

    sendMoves(child, moves / 10); // warm-up
    double with = 0;
    double without = 0;
    // Interleaved rounds, so a busy neighbour on a shared machine weighs on both.
    for (int round = 0; round < 4; ++round) {
        with += sendMoves(child, moves / 4);
        qApp->removeEventFilter(&window);
        without += sendMoves(child, moves / 4);
        qApp->installEventFilter(&window);
    }
    const double ratio = without > 0 ? with / without : 0;
    std::printf("window event filter: %d mouse moves to a child widget\n", moves);
    std::printf("  without the filter: %.3f s CPU\n", without);
    std::printf("  with the filter:    %.3f s CPU\n", with);
    std::printf("  ratio %.3f (target: at most 1.20) %s\n", ratio, ratio <= 1.2 ? "ok" : "ABOVE TARGET");
    return 0;
}
