// Shots of the main window on the offline backend: both pages, the folder
// input, the maximised frame, and the window's own dialogs and questions.

#include "ShotRegistry.h"

#include "app/window/MainWindow.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationPageView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

void UiShots::signIn(MainWindow &window)
{
    TelvoCommerce::AccountViewState state;
    state.authenticated = true;
    state.username = QStringLiteral("engineer01");
    state.nickname = QStringLiteral("王工");
    state.phone = QStringLiteral("138****0000");
    state.balancePoints = 12850;
    Q_EMIT window.coordinator()->accountService()->accountStateChanged(state);
    // The account switch the window posts to itself, before a run is arranged.
    QApplication::processEvents();
}

namespace {

const QSize mainWindowWindowSize(1068, 710);

std::unique_ptr<MainWindow> mainWindowMakeWindow()
{
    return std::make_unique<MainWindow>(nullptr, nullptr);
}

// A dialog of the window shown on its own; the window lives on, hidden,
// as the dialog's child.
std::unique_ptr<QWidget> detached(QWidget *dialog, std::unique_ptr<MainWindow> window)
{
    dialog->setParent(nullptr, dialog->windowFlags());
    MainWindow *owner = window.release();
    owner->setParent(dialog);
    owner->hide();
    return std::unique_ptr<QWidget>(dialog);
}

const bool mainWindowRegistered = [] {
    UiShots::add({ QStringLiteral("app-main-drawing"),
        [] { return std::unique_ptr<QWidget>(mainWindowMakeWindow()); }, mainWindowWindowSize });
    UiShots::add({ QStringLiteral("app-main-document"),
        [] {
            auto window = mainWindowMakeWindow();
            window->setTranslationMode(MainWindow::DocumentMode);
            return std::unique_ptr<QWidget>(std::move(window));
        },
        mainWindowWindowSize });
    UiShots::add({ QStringLiteral("app-main-folder"),
        [] {
            auto window = mainWindowMakeWindow();
            for (QPushButton *button : window->findChildren<QPushButton *>())
                if (button->text() == QStringLiteral("文件夹")
                    && button->property("translationSegmentButton").toBool())
                    button->click();
            return std::unique_ptr<QWidget>(std::move(window));
        },
        mainWindowWindowSize });
    // A deep input path: the field grows, and the middle of a path longer
    // than that gives way, so the drive and the file name both show.
    UiShots::add({ QStringLiteral("app-main-long-input"),
        [] {
            auto window = mainWindowMakeWindow();
            window->drawingView()->inputPathEdit()->setText(
                QStringLiteral("/home/engineer/项目资料/2026/二期工程/给排水专业/施工图/第三版/会审后修改/"
                               "泵站平面布置图-给排水-第三版-会审后.dxf"));
            return std::unique_ptr<QWidget>(std::move(window));
        },
        mainWindowWindowSize });
    // Signed in: the account service's state reaches the shell and the window
    // by their own connections.
    UiShots::add({ QStringLiteral("app-main-signed-in"),
        [] {
            auto window = mainWindowMakeWindow();
            UiShots::signIn(*window);
            return std::unique_ptr<QWidget>(std::move(window));
        },
        mainWindowWindowSize });
    UiShots::add({ QStringLiteral("app-main-maximised"),
        [] {
            auto window = mainWindowMakeWindow();
            window->setWindowState(Qt::WindowMaximized);
            window->updateWindowMask();
            return std::unique_ptr<QWidget>(std::move(window));
        },
        QSize(), false });
    UiShots::add({ QStringLiteral("app-about"), [] {
                      auto window = mainWindowMakeWindow();
                      QDialog *dialog = window->buildAboutDialog();
                      return detached(dialog, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-oda-required"), [] {
                      auto window = mainWindowMakeWindow();
                      QDialog *dialog = window->buildOdaConverterRequiredDialog(
                          window.get(), QStringLiteral("/home/user/图纸/总平面图.dwg"), 1);
                      return detached(dialog, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-oda-education"), [] {
                      auto window = mainWindowMakeWindow();
                      QMessageBox *box = window->buildOdaEducationPrompt(
                          window.get(), QStringLiteral("/home/user/图纸/总平面图.dxf"));
                      return detached(box, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-drop-type-question"), [] {
                      auto window = mainWindowMakeWindow();
                      QMessageBox *box = MainWindow::buildDropTypeQuestion(window.get());
                      return detached(box, std::move(window));
                  } });
    // Closing with two drawings still running: the window asks first.
    UiShots::add({ QStringLiteral("app-close-while-running"), [] {
                      auto window = mainWindowMakeWindow();
                      auto *guard = window->activityGuard();
                      const QStringList ids{QStringLiteral("shot-task-1"), QStringLiteral("shot-task-2")};
                      for (const QString &id : ids)
                          guard->trackTask(TelvoApp::TaskActivityGuard::Cad, id);
                      // The close the title bar's button asks for.
                      std::unique_ptr<QWidget> box = UiShots::askedBox([&window] {
                          QCloseEvent close;
                          QApplication::sendEvent(window.get(), &close);
                      });
                      for (const QString &id : ids)
                          guard->finishTask(TelvoApp::TaskActivityGuard::Cad, id);
                      return box;
                  } });
    UiShots::add({ QStringLiteral("app-contrast-question"), [] {
                      auto window = mainWindowMakeWindow();
                      QMessageBox *box = MainWindow::buildContrastQuestion(window.get());
                      return detached(box, std::move(window));
                  } });
    return true;
}();

} // namespace
