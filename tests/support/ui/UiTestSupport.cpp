/*
 * Keeps widget tests away from the user's desktop, checks layouts and answers modal windows. The
 * temporary folder and the link recorder are function-local statics shared by the whole process,
 * while queued answers, records and failures belong to one ModalAnswerer. The layout checks walk
 * the tree below a root widget and return one line per problem, so an empty list means that
 * nothing was found. Links travel from QDesktopServices to the recorder, and tests read or clear
 * them there. Modal windows are found by a timer that keeps firing inside the nested event loop
 * that the window opened.
 */
#include "support/ui/UiTestSupport.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaEnum>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace UiTest {

namespace {

QTemporaryDir *isolationRoot()
{
    // Lives until exit: settings and data of the whole run go here.
    static std::unique_ptr<QTemporaryDir> dir;
    if (!dir) {
        // tempPath() is read on the first call, before isolateEnvironment() redirects TMPDIR, so
        // the root is not created inside itself. Later calls return the same folder.
        dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zvk-ui-test-XXXXXX"));
    }
    return dir.get();
}

class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public Q_SLOTS:
    // QDesktopServices calls this by the name "open" given to setUrlHandler(), so it must stay a
    // slot with that name and a QUrl argument.
    void open(const QUrl &url) { urls.append(url); }
};

UrlRecorder *recorder()
{
    static UrlRecorder instance;
    return &instance;
}

QString withoutAccelerators(QString text)
{
    // A double ampersand stands for a literal one and is parked as \x01 while the single ones are
    // removed: "Save && &Close" becomes "Save & Close".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

bool elidedByDesign(const QWidget *widget)
{
    // The property also counts on a parent, so marking a container marks what is inside it. The
    // walk includes the window itself and stops there, so a dialog does not inherit the mark from
    // its owner.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->property("zvkElided").toBool())
            return true;
        if (w->isWindow())
            break;
    }
    return false;
}

// The part of the widget hidden by an edge of one of its parents (a box
// narrower than its text), as "<parent> cuts N px": empty when it shows in
// full. Inside a scroll area the rest is one scroll away, not cut.
QString cutByParent(const QWidget *widget, const QWidget *root)
{
    // Holds the part still showing, first in the widget's own coordinates and then moved into
    // those of one parent after another.
    QRect rect = widget->rect();
    const QWidget *child = widget;
    for (const QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        // The parent is a scroll area's viewport. Cuts by boxes inside the scrolled content were
        // already looked for on the way up.
        if (qobject_cast<const QAbstractScrollArea *>(parent->parentWidget())
            && static_cast<const QAbstractScrollArea *>(parent->parentWidget())->viewport() == parent)
            return {};
        rect.translate(child->pos());
        const QRect shown = rect & parent->rect();
        // The largest overhang of the four sides, negative when the widget lies well inside. A
        // widget 120 px wide at x = 10 in a parent 100 px wide ends at 129 against 99, which gives
        // 30.
        const int hidden = std::max({parent->rect().left() - rect.left(), rect.right() - parent->rect().right(),
                                     parent->rect().top() - rect.top(), rect.bottom() - parent->rect().bottom()});
        // An overhang of one pixel is tolerated. An empty intersection is reported even then, and
        // as at least 1 px.
        if (hidden > 1 || shown.isEmpty())
            return QStringLiteral("%1 cuts %2 px").arg(describe(parent)).arg(std::max(hidden, 1));
        if (parent == root || parent->isWindow())
            break;
        // Only the visible part goes further up, so pixels cut by this parent are not charged to
        // the next one as well.
        rect = shown;
        child = parent;
    }
    return {};
}

} // namespace

QString isolateEnvironment()
{
    QTemporaryDir *root = isolationRoot();
    const QString base = root->path();
    // Pairs of variable and subfolder; keeping them apart stops configuration, data and cache
    // files from mixing.
    const struct { const char *name; const char *folder; } vars[] = {
        {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"}, {"TMPDIR", "tmp"},
    };
    for (const auto &var : vars) {
        const QString path = base + QLatin1Char('/') + QLatin1String(var.folder);
        // The folder is created before the variable names it, since a TMPDIR that does not exist
        // would make temporary files fail.
        QDir().mkpath(path);
        qputenv(var.name, QFile::encodeName(path));
    }
    return base;
}

void installUrlHandlers()
{
    // Handlers are looked up by scheme, so http needs its own entry beside https.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), recorder(), "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), recorder(), "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), recorder(), "open");
}

QList<QUrl> openedUrls()
{
    return recorder()->urls;
}

void clearOpenedUrls()
{
    recorder()->urls.clear();
}

int shortenTimers(QObject *root, int ms)
{
    if (!root)
        return 0;
    // findChildren() searches all levels but leaves out the root, which is therefore added
    // separately.
    QList<QTimer *> timers = root->findChildren<QTimer *>();
    if (auto *self = qobject_cast<QTimer *>(root))
        timers.prepend(self);
    for (QTimer *timer : timers) {
        // Timers that were not running only get the new interval; starting them would fire
        // timeouts the tested code never asked for. A later start() with an explicit time replaces
        // the interval again.
        const bool active = timer->isActive();
        timer->setInterval(ms);
        if (active)
            timer->start();
    }
    return int(timers.size());
}

QString describe(const QWidget *widget)
{
    QString text;
    if (auto *label = qobject_cast<const QLabel *>(widget))
        text = label->text();
    else if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        text = button->text();
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        name += QLatin1Char('#') + widget->objectName();
    // Both values go into a single arg() call, so a "%1" inside the widget's text is not taken for
    // a placeholder. The text is cut to 60 characters to keep problem lines readable.
    return QStringLiteral("%1 \"%2\"").arg(name, text.left(60));
}

// Picks one measurement for each kind of widget: combo boxes and line edits compare the text width
// with the room inside the field, labels and buttons are checked for clipping by parents and then
// against the size they need. Each branch ends with `continue`, so a widget adds at most one line.
// The sizes are read as they stand, so the layout must be done before the call.
QStringList textFitProblems(QWidget *root)
{
    QStringList problems;
    if (!root)
        return problems;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : widgets) {
        // isVisibleTo() asks whether the widget would show if the root did, so a root that is not
        // on screen can be checked too.
        if (!widget->isVisibleTo(root) && widget != root)
            continue;
        QString text;
        bool wrapped = false;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
            wrapped = label->wordWrap();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
        } else if (auto *combo = qobject_cast<QComboBox *>(widget); combo && !combo->isEditable()) {
            // A closed drop-down cuts its current item at the arrow.
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.currentText = combo->currentText();
            // The style knows how much width the frame and the arrow take; what remains is the
            // room for the text.
            const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                               QStyle::SC_ComboBoxEditField, combo);
            const int needed = combo->fontMetrics().horizontalAdvance(option.currentText);
            if (!option.currentText.isEmpty() && !elidedByDesign(widget) && needed > field.width())
                problems << QStringLiteral("%1 shows part of \"%2\" (%3 px wide, needs %4)")
                                .arg(describe(widget), option.currentText).arg(field.width()).arg(needed);
            continue;
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            // A field showing only part of its text (a path's last characters).
            const QString shown = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
            QStyleOptionFrame option;
            option.initFrom(edit);
            // Four pixels less than the style's contents width: a contents width of 104 leaves
            // room for 100, and a text of 101 is reported.
            const int room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - 4;
            if (!shown.isEmpty() && !elidedByDesign(widget) && edit->fontMetrics().horizontalAdvance(shown) > room)
                problems << QStringLiteral("%1 shows part of \"%2\" (%3 px wide, needs %4)")
                                .arg(describe(widget), shown).arg(room).arg(edit->fontMetrics().horizontalAdvance(shown));
            continue;
        } else {
            continue;
        }
        if (text.trimmed().isEmpty())
            continue;
        // Checked before the size, because a widget can have its full size hint and still be
        // clipped by a narrower parent.
        if (const QString cut = cutByParent(widget, root); !cut.isEmpty()) {
            problems << QStringLiteral("%1 runs past an edge: %2").arg(describe(widget), cut);
            continue;
        }
        if (elidedByDesign(widget)) {
            // Elided by hand: the shown text still has to fit, in the widget's own font.
            if (!wrapped && widget->fontMetrics().horizontalAdvance(text) > widget->contentsRect().width())
                problems << QStringLiteral("%1 cuts its elided text (%2 px wide, needs %3)")
                                .arg(describe(widget)).arg(widget->contentsRect().width())
                                .arg(widget->fontMetrics().horizontalAdvance(text));
            continue;
        }
        const QSize size = widget->size();
        if (wrapped) {
            // A word-wrapped label may be narrower than its size hint without losing text, so only
            // the height at its actual width counts.
            const int needed = widget->heightForWidth(size.width());
            if (needed > size.height())
                problems << QStringLiteral("%1 is %2 px high, needs %3 at width %4")
                                .arg(describe(widget)).arg(size.height()).arg(needed).arg(size.width());
            continue;
        }
        // The hint includes margins, frame and icon besides the text. Being short in one direction
        // is enough: 80x20 against a hint of 95x20 is reported.
        const QSize hint = widget->sizeHint();
        if (size.width() < hint.width() || size.height() < hint.height())
            problems << QStringLiteral("%1 is %2x%3, needs %4x%5")
                            .arg(describe(widget)).arg(size.width()).arg(size.height())
                            .arg(hint.width()).arg(hint.height());
    }
    return problems;
}

QStringList richTextProblems(QWidget *root)
{
    QStringList problems;
    if (!root)
        return problems;
    QList<QLabel *> labels = root->findChildren<QLabel *>();
    if (auto *self = qobject_cast<QLabel *>(root))
        labels.prepend(self);
    // Hidden labels are checked too, unlike in textFitProblems(), since they may be shown later.
    for (QLabel *label : labels) {
        // The default format, Qt::AutoText, is reported as well: Qt then decides from the content
        // whether it is markup, so a harmless text today proves nothing.
        if (label->text().isEmpty() || label->textFormat() == Qt::PlainText
            || label->property("zvkEscapedMarkup").toBool())
            continue;
        problems << QStringLiteral("%1 may render markup").arg(describe(label));
    }
    return problems;
}

namespace {

// A standard button's English name ("OK", "Yes"), whatever language Qt's own
// translations give its text.
QString standardButtonName(QAbstractButton *button)
{
    // The box of a QMessageBox is a QDialogButtonBox as well. A button outside such a box, or one
    // added without a standard role, gives 0 and so an empty name.
    auto *box = qobject_cast<QDialogButtonBox *>(button->parentWidget());
    const int which = box ? int(box->standardButton(button)) : 0;
    if (which == 0)
        return {};
    return QString::fromLatin1(QMetaEnum::fromType<QDialogButtonBox::StandardButtons>().valueToKey(which));
}

} // namespace

bool clickButton(QWidget *root, const QString &text)
{
    if (!root)
        return false;
    const QString wanted = withoutAccelerators(text);
    const auto buttons = root->findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons) {
        // The button's own text must match exactly, while the standard name ignores case, so "OK"
        // finds the enumerator "Ok" under a translated caption. The first visible match wins.
        if (button->isVisible()
            && (withoutAccelerators(button->text()) == wanted
                || standardButtonName(button).compare(wanted, Qt::CaseInsensitive) == 0)) {
            // The click may close and delete the dialog, so no button is touched after it.
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
    }
    return false;
}

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(10);
    // A timer is used because the test's own code is blocked in exec() while a modal is open,
    // though timers still fire there.
    connect(m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer->start();
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::answer(const QString &buttonText)
{
    m_answers.append([this, buttonText](QWidget *modal) {
        if (buttonText.isEmpty()) {
            QTest::keyClick(modal, Qt::Key_Escape);
            return;
        }
        if (!clickButton(modal, buttonText)) {
            const QString line = QStringLiteral("no button \"%1\" in \"%2\"").arg(buttonText, modal->windowTitle());
            m_failures << line;
            // qFail() marks the test as failed but does not leave this function. The modal must
            // still be closed below, or the test would hang in its nested loop.
            QTest::qFail(qPrintable(line), __FILE__, __LINE__);
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
    });
}

void ModalAnswerer::answerWith(std::function<void(QWidget *)> action)
{
    m_answers.append(std::move(action));
}

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
        // With no modal showing, the mark is dropped, so a dialog object that is shown a second
        // time gets a new answer.
        m_lastAnswered = nullptr;
        return;
    }
    // An answered modal can still be open on the next tick, 10 ms later; without this check it
    // would use up the answer meant for the following one. The QPointer turns null when the modal
    // is deleted, so a new one at the same address is not mistaken for it.
    if (modal == m_lastAnswered)
        return;
    m_lastAnswered = modal;
    ModalRecord record;
    record.className = QString::fromLatin1(modal->metaObject()->className());
    record.title = modal->windowTitle();
    // Other modals have no such texts and leave both fields empty.
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        record.text = box->text();
        record.informativeText = box->informativeText();
    }
    // Recorded before the answer runs, since the modal may no longer exist afterwards. Unexpected
    // modals are recorded too.
    m_records.append(record);
    if (m_answers.isEmpty()) {
        const QString line = QStringLiteral("unexpected %1 \"%2\": %3")
                                 .arg(record.className, record.title, record.text);
        m_failures << line;
        QTest::qFail(qPrintable(line), __FILE__, __LINE__);
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
        return;
    }
    // The answer leaves the queue before it is called, so pendingAnswers() no longer counts it and
    // it may queue further ones itself.
    m_answers.takeFirst()(modal);
}

} // namespace UiTest

#include "UiTestSupport.moc"
