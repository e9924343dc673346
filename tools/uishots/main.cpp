// uishots [--out DIR] [--list] [NAME...]: renders the registered shots
// (offscreen unless QT_QPA_PLATFORM names another plugin) into DIR/NAME.png
// and prints one JSON line per shot with the problems found (clipped text,
// text that may render as markup). Exit 1 when any shot has a problem.

#include "ShotRegistry.h"
#include "ToolSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/QtTranslations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QPixmap>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace UiShots {

namespace {
QList<Shot> &registry()
{
    static QList<Shot> shots;
    return shots;
}
} // namespace

bool add(const Shot &shot)
{
    registry().append(shot);
    return true;
}

const QList<Shot> &all()
{
    return registry();
}

std::unique_ptr<QWidget> askedBox(const std::function<void()> &ask)
{
    std::unique_ptr<QMessageBox> copy;
    // Looks for the box itself: a window may hold other modal dialogs.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&copy, &poll] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(top);
            if (!box || !box->isVisible() || !box->isModal())
                continue;
            copy = std::make_unique<QMessageBox>(box->icon(), box->windowTitle(), box->text(), box->standardButtons());
            copy->setTextFormat(box->textFormat());
            copy->setInformativeText(box->informativeText());
            if (QPushButton *button = box->defaultButton())
                copy->setDefaultButton(box->standardButton(button));
            poll.stop();
            box->done(QMessageBox::No);
            return;
        }
    });
    poll.start();
    ask();
    poll.stop();
    return copy;
}

void showScrolledTo(QWidget *window, QSize size, QWidget *target)
{
    window->resize(size);
    window->show();
    QApplication::processEvents();
    for (QWidget *w = target->parentWidget(); w; w = w->parentWidget()) {
        if (auto *scroll = qobject_cast<QScrollArea *>(w)) {
            scroll->ensureWidgetVisible(target, 0, 12);
            break;
        }
    }
}

} // namespace UiShots

int main(int argc, char **argv)
{
    // Offscreen unless a platform is asked for: under xcb the boxes meet a
    // real screen's size, which is where their text was cut.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Settings and data written while building a shot stay out of the user's.
    UiTest::isolateEnvironment();
    // Shots of embedded web pages: software rendering, contexts shared as
    // the browser engine needs them before the application exists.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu").trimmed());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Standard buttons and message boxes as the user sees them: Chinese, in
    // the application's own sheet.
    installQtTranslations(app);
    QFile styleSheet(QStringLiteral(":/styles/app.qss"));
    if (styleSheet.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(styleSheet.readAll()));
    UiTest::installUrlHandlers();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders the registered widget shots to PNG files."));
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder of the PNG files."),
                                       QStringLiteral("DIR"),
                                       QCoreApplication::applicationDirPath() + QStringLiteral("/../uishots"));
    const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("Print the shot names only."));
    parser.addOption(outOption);
    parser.addOption(listOption);
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("Shots whose names start with NAME."),
                                 QStringLiteral("[NAME...]"));
    parser.process(app);

    QList<UiShots::Shot> shots = UiShots::all();
    std::sort(shots.begin(), shots.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    const QStringList prefixes = parser.positionalArguments();
    const auto wanted = [&](const QString &name) {
        return prefixes.isEmpty()
            || std::any_of(prefixes.begin(), prefixes.end(), [&](const QString &p) { return name.startsWith(p); });
    };

    if (parser.isSet(listOption)) {
        for (const auto &shot : shots)
            if (wanted(shot.name))
                std::printf("%s\n", qPrintable(shot.name));
        return 0;
    }

    const QString out = QDir::cleanPath(parser.value(outOption));
    if (!QDir().mkpath(out)) {
        ToolSupport::printError(QStringLiteral("cannot create %1").arg(out));
        return 2;
    }
    // Shots that write files (report folders) put them beside their PNG.
    qputenv("ZVK_UISHOTS_OUT", QFile::encodeName(out));
    bool anyProblem = false;
    int matched = 0;
    for (const auto &shot : shots) {
        if (!wanted(shot.name))
            continue;
        ++matched;
        std::unique_ptr<QWidget> widget = shot.make();
        if (shot.size.isValid())
            widget->resize(shot.size);
        widget->show();
        QApplication::processEvents();
        QStringList problems;
        if (shot.checkFit)
            problems += UiTest::textFitProblems(widget.get());
        problems += UiTest::richTextProblems(widget.get());
        const QPixmap pixmap = widget->grab();
        const QString file = out + QLatin1Char('/') + shot.name + QStringLiteral(".png");
        if (!pixmap.save(file, "PNG"))
            problems << QStringLiteral("cannot write %1").arg(file);
        widget->hide();
        anyProblem = anyProblem || !problems.isEmpty();
        ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("name"), shot.name},
                                               {QStringLiteral("file"), file},
                                               {QStringLiteral("width"), pixmap.width()},
                                               {QStringLiteral("height"), pixmap.height()},
                                               {QStringLiteral("problems"), QJsonArray::fromStringList(problems)}});
    }
    if (matched == 0 && !prefixes.isEmpty()) {
        ToolSupport::printError(QStringLiteral("no shot starts with %1").arg(prefixes.join(QStringLiteral(", "))));
        return 2;
    }
    return anyProblem ? 1 : 0;
}
