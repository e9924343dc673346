// uishots [--out DIR] [--list] [NAME...]: renders the registered shots
// (offscreen unless QT_QPA_PLATFORM names another plugin) into DIR/NAME.png
// and prints one JSON line per shot with the problems found (clipped text,
// text that may render as markup, the tool's own folders shown). Exit 1 when
// any shot has a problem.

#include "ShotRegistry.h"
#include "ToolSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/QtTranslations.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPixmap>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <unistd.h>

namespace UiShots {

namespace {
QList<Shot> &registry()
{
    static QList<Shot> shots;
    return shots;
}

// Real folder and the path shown for it; the shot's own first.
QList<std::pair<QString, QString>> &shownPaths()
{
    static QList<std::pair<QString, QString>> paths;
    return paths;
}

QString mapped(QString text)
{
    for (const auto &[real, shown] : std::as_const(shownPaths()))
        text.replace(real, shown);
    return text;
}

void mapDocument(QTextDocument *document)
{
    for (const auto &[real, shown] : std::as_const(shownPaths())) {
        // In place, so that the log keeps the colour of each line.
        for (QTextCursor found = document->find(real); !found.isNull(); found = document->find(real, found))
            found.insertText(shown);
    }
}

void mapModel(QAbstractItemModel *model, const QModelIndex &parent)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            for (const int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
                const QVariant value = model->data(index, role);
                if (value.typeId() == QMetaType::QString && mapped(value.toString()) != value.toString())
                    model->setData(index, mapped(value.toString()), role);
            }
            if (column == 0 && model->hasChildren(index))
                mapModel(model, index);
        }
    }
}

// Every text of the widgets below `root` that show one, item views' included.
QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    const std::function<void(QAbstractItemModel *, const QModelIndex &)> addModel =
        [&texts, &addModel](QAbstractItemModel *model, const QModelIndex &parent) {
            for (int row = 0; row < model->rowCount(parent); ++row) {
                for (int column = 0; column < model->columnCount(parent); ++column) {
                    const QModelIndex index = model->index(row, column, parent);
                    texts << model->data(index, Qt::DisplayRole).toString();
                    if (column == 0 && model->hasChildren(index))
                        addModel(model, index);
                }
            }
        };
    for (QWidget *widget : std::as_const(widgets)) {
        if (!widget->isVisible())
            continue;
        texts << widget->windowTitle();
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts << label->text();
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            texts << edit->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << button->text();
        if (auto *text = qobject_cast<QTextEdit *>(widget))
            texts << text->toPlainText();
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            texts << plain->toPlainText();
        else if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model())
            addModel(view->model(), view->rootIndex());
    }
    return texts;
}

// A shot that shows one of the tool's own folders shows what no user meets.
QStringList toolFolderProblems(QWidget *root, const QStringList &folders)
{
    QStringList problems;
    for (const QString &text : shownTexts(root)) {
        for (const QString &folder : folders) {
            if (text.contains(folder)) {
                problems << QStringLiteral("shows the tool's folder %1: %2").arg(folder, text.left(200));
                break;
            }
        }
    }
    return problems;
}

// The shot's texts with its real folders shown as the user's.
void showUserPaths(QWidget *root)
{
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    const auto change = [](const QString &text, const auto &set) {
        const QString shown = mapped(text);
        if (shown != text)
            set(shown);
    };
    for (QWidget *widget : std::as_const(widgets)) {
        // The shot's state stays as it is: nothing reacts to the new text.
        const QSignalBlocker blocker(widget);
        change(widget->windowTitle(), [widget](const QString &text) { widget->setWindowTitle(text); });
        change(widget->toolTip(), [widget](const QString &text) { widget->setToolTip(text); });
        if (auto *label = qobject_cast<QLabel *>(widget))
            change(label->text(), [label](const QString &text) { label->setText(text); });
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            change(edit->text(), [edit](const QString &text) { edit->setText(text); });
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            change(button->text(), [button](const QString &text) { button->setText(text); });
        else if (auto *group = qobject_cast<QGroupBox *>(widget))
            change(group->title(), [group](const QString &text) { group->setTitle(text); });
        if (auto *text = qobject_cast<QTextEdit *>(widget))
            mapDocument(text->document());
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            mapDocument(plain->document());
        else if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model())
            mapModel(view->model(), view->rootIndex());
    }
}
} // namespace

QString userFolder(const QString &relative)
{
    const QString folder = QDir::home().filePath(relative);
    QDir().mkpath(folder);
    return folder;
}

void showPathAs(const QString &real, const QString &shown)
{
    shownPaths().prepend({QDir::cleanPath(real), shown});
}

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
    const QString isolated = QDir::cleanPath(UiTest::isolateEnvironment());
    // The tool's own folders as a user's are named.
    const QList<std::pair<QString, QString>> userFolders{
        {QDir::cleanPath(QDir::homePath()), QStringLiteral("/home/user")},
        {isolated + QStringLiteral("/config"), QStringLiteral("/home/user/.config")},
        {isolated + QStringLiteral("/data"), QStringLiteral("/home/user/.local/share")},
        {isolated + QStringLiteral("/cache"), QStringLiteral("/home/user/.cache")},
        {isolated + QStringLiteral("/tmp"), QStringLiteral("/tmp")},
    };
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
        UiShots::shownPaths() = userFolders;
        std::unique_ptr<QWidget> widget = shot.make();
        if (shot.size.isValid())
            widget->resize(shot.size);
        UiShots::showUserPaths(widget.get());
        widget->show();
        QApplication::processEvents();
        // Texts set as the widget showed, once more; the layout follows them.
        UiShots::showUserPaths(widget.get());
        QApplication::processEvents();
        // And those made again from a stored path as the layout moved (elided
        // labels), right before the checks and the grab.
        UiShots::showUserPaths(widget.get());
        QStringList problems;
        if (shot.checkFit)
            problems += UiTest::textFitProblems(widget.get());
        problems += UiTest::richTextProblems(widget.get());
        problems += UiShots::toolFolderProblems(widget.get(), {isolated, out});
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
