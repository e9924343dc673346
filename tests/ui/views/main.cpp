/*
 * Runs the view tests in one process and gives them a pixel counter for grabbed images. The
 * environment is set up before QApplication, which reads environment variables while it is
 * constructed, and the URL handlers go in once the application exists.
 */
#include "ViewsTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>

int pixelsNear(const QImage &image, const QColor &colour, int tolerance, const QRect &area)
{
    // A null area means the whole image; an area outside the image leaves nothing to scan and
    // gives 0.
    const QRect box = area.isNull() ? image.rect() : area.intersected(image.rect());
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) <= tolerance && qAbs(c.green() - colour.green()) <= tolerance
                && qAbs(c.blue() - colour.blue()) <= tolerance)
                ++count;
        }
    return count;
}

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    QApplication app(argc, argv);
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePageViewTest());
    tests.push_back(makeTaskPanelTest());
    tests.push_back(makeCorrectionDialogTest());
    tests.push_back(makeActivityGuardTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
