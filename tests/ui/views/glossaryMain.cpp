#include "GlossaryViewsTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QTest>

void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

int main(int argc, char **argv)
{
    UiTest::isolateEnvironment();
    // The legacy glossary tests start the web engine.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("zvk-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("views"));
    UiTest::installUrlHandlers();
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeLanguagePickerTest());
    tests.push_back(makeGlossaryPageTest());
    tests.push_back(makeLegacyGlossaryTest());
    // "--only <class>" runs one test class, so that its own function names
    // can follow (the short-screen test runs alone under its own X server).
    if (argc > 2 && qstrcmp(argv[1], "--only") == 0) {
        const QByteArray only = argv[2];
        std::erase_if(tests, [&only](const std::unique_ptr<QObject> &test) {
            return only != test->metaObject()->className();
        });
        argv[2] = argv[0];
        return TestSupport::runTestObjects(tests, argc - 2, argv + 2);
    }
    return TestSupport::runTestObjects(tests, argc, argv);
}
