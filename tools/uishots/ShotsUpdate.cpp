// Shots of the update dialog in each state, the recovery prompt, a start-up
// message, the message center with and without messages, and the
// phone-binding prompt, on the offline backend.

#include "ShotRegistry.h"

#include "app/window/MainWindow.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/CommerceCoordinator.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {

using namespace TelvoCommerce;

// Registers the shots of the main window's dialogs and prompts, each as a name and a function that
// builds its widget on demand. Each builder makes a fresh window, brings its dialog into the
// wanted state by direct calls, then hands over the dialog with the window tucked inside it, so
// that one pointer owns both. Registration runs before main, while the builders run later, once
// the application object exists. Shots that need an account sign in first and wait for the answer
// in a running event loop.
std::unique_ptr<MainWindow> updateMakeWindow(bool signedIn = false)
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    if (signedIn) {
        AccountService *account = window->coordinator()->accountService();
        AuthRequest request;
        request.mode = AuthMode::PasswordLogin;
        request.account = QStringLiteral("demo");
        request.password = FakeCommerceBackendOptions().demoPassword;
        account->authenticate(request);
        // The sign-in finishes through the event loop, which qWaitFor keeps turning while it
        // polls. Both conditions count: a service that is authenticated but still busy could
        // change the window again after the shot's own state is set.
        QTest::qWaitFor([account] { return account->isAuthenticated() && !account->isBusy(); }, 10000);
    }
    return window;
}

// The window's dialog on its own, the window kept alive, hidden, as its child.
std::unique_ptr<QWidget> dialogOf(QWidget *dialog, std::unique_ptr<MainWindow> window)
{
    // The dialog must leave its parent before the window becomes its child, or the two would own
    // each other. Passing the flags along matters because the one-argument setParent resets them,
    // and the dialog would lose its window type.
    dialog->setParent(nullptr, dialog->windowFlags());
    MainWindow *owner = window.release();
    // From here Qt's parent link owns the window: deleting the returned dialog deletes it too. The
    // default flags make it a plain child widget instead of a second top-level window.
    owner->setParent(dialog);
    // An explicit hide survives the parent's show(). Without it the window would appear inside the
    // dialog when main shows the shot, and its texts would be checked as well.
    owner->hide();
    return std::unique_ptr<QWidget>(dialog);
}

TelvoUpdate::AppUpdateManifest newRelease(const QString &version, bool mandatory)
{
    TelvoUpdate::AppUpdateManifest manifest;
    manifest.version = version;
    manifest.mandatory = mandatory;
    // A fixed instant instead of the current time, so that the manifest is the same on every run.
    manifest.publishedAt = QDateTime(QDate(2026, 11, 2), QTime(8, 30), Qt::UTC);
    manifest.releaseNotes = {QStringLiteral("图纸解析速度提升约 30%"), QStringLiteral("修复部分 DWG 文件导出后字体丢失的问题"),
                             QStringLiteral("消息中心支持一键清空")};
    return manifest;
}

// The update dialog after a manifest: the check it starts is not configured
// in this build, so the state is set over it.
std::unique_ptr<QWidget> updateDialog(const std::function<void(MainWindow &)> &state)
{
    auto window = updateMakeWindow();
    // The dialog has to be open before the state function runs, since setPrimary looks its button
    // up inside it.
    window->showUpdateDialog();
    state(*window);
    // Fetched in a statement of its own: argument order is unspecified, so the window could
    // already be moved from if this call stood beside std::move below. The other builders keep the
    // same order.
    QDialog *dialog = window->currentUpdateDialog();
    return dialogOf(dialog, std::move(window));
}

void setPrimary(MainWindow &window, const QString &text, bool enabled)
{
    // Finds the button by object name, so the name here must match the one the dialog gives it.
    auto *button = window.currentUpdateDialog()->findChild<QPushButton *>(QStringLiteral("updatePrimaryButton"));
    button->setText(text);
    // Comes after setText, as the fitting has to see the new label.
    MainWindow::fitDialogButton(button);
    button->setEnabled(enabled);
}

AppStartupMessage sampleMessage(const QString &id, const QString &title, const QString &text, bool action)
{
    AppStartupMessage message;
    message.id = id;
    message.title = title;
    message.message = text;
    // Without an action both the button text and its link stay at their defaults.
    if (action) {
        message.buttonText = QStringLiteral("查看详情");
        message.buttonUrl = QUrl(QStringLiteral("https://example.com/notes/1.2.0"));
    }
    return message;
}

// The variable exists for its initialiser, which registers the shots during static initialisation.
// That works in whatever order the source files are initialised, because the registry is a
// function-local static. No widget may be created at this point; only the callables are stored.
const bool updateRegistered = [] {
    UiShots::add({QStringLiteral("app-update-checking"), [] {
                      return updateDialog([](MainWindow &window) {
                          window.setUpdateDialogState(QStringLiteral("正在连接更新服务"),
                                                      QStringLiteral("请稍候，正在检查是否有新版本。"), false);
                          // Set after the dialog state, so that this label and the disabled button
                          // are what remains.
                          setPrimary(window, QStringLiteral("检查中"), false);
                      });
                  }});
    UiShots::add({QStringLiteral("app-update-latest"), [] {
                      return updateDialog([](MainWindow &window) {
                          // The manifest carries the same version as the second argument, 0.9.025,
                          // and both flags are passed as false. The next shot pairs 1.2.0 with
                          // 0.9.025 and passes true for the first flag.
                          window.renderUpdateManifest(newRelease(QStringLiteral("0.9.025"), false),
                                                      QStringLiteral("0.9.025"), false, false);
                      });
                  }});
    UiShots::add({QStringLiteral("app-update-new"), [] {
                      return updateDialog([](MainWindow &window) {
                          window.renderUpdateManifest(newRelease(QStringLiteral("1.2.0"), false),
                                                      QStringLiteral("0.9.025"), true, false);
                      });
                  }});
    UiShots::add({QStringLiteral("app-update-mandatory"), [] {
                      return updateDialog([](MainWindow &window) {
                          // The window's own flag is set before rendering, and the manifest and
                          // the last argument say mandatory too, so that all three agree.
                          window.setMandatoryUpdateRequired(true);
                          window.renderUpdateManifest(newRelease(QStringLiteral("9.9.9"), true),
                                                      QStringLiteral("0.9.025"), true, true);
                      });
                  }});
    UiShots::add({QStringLiteral("app-update-failed"), [] {
                      return updateDialog([](MainWindow &window) {
                          window.setUpdateDialogState(QStringLiteral("更新检查失败"),
                                                      QStringLiteral("连接更新服务超时，请稍后重试。"), true);
                          setPrimary(window, QStringLiteral("不可用"), false);
                      });
                  }});
    UiShots::add({ QStringLiteral("app-recovery-prompt"), [] {
                      auto window = updateMakeWindow();
                      BatchRecoveryRun run;
                      run.kind = QStringLiteral("cad");
                      run.sourceRoot = QStringLiteral("/home/user/图纸/厂区改造");
                      // The counts add up: 7 committed and 5 pending make the total of 12.
                      run.summary.total = 12;
                      run.summary.committed = 7;
                      run.summary.pending = 5;
                      QMessageBox *box = window->buildRecoveryPrompt(run);
                      return dialogOf(box, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-startup-message"), [] {
                      auto window = updateMakeWindow();
                      window->showStartupMessagePopup(sampleMessage(
                          QStringLiteral("m1"), QStringLiteral("新版本 1.2.0 已发布"),
                          QStringLiteral("图纸解析速度提升约 30%，并修复了部分 DWG 文件导出后字体丢失的问题。"), true));
                      QDialog *dialog = window->currentStartupMessagePopup();
                      return dialogOf(dialog, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-message-center"), [] {
                      auto window = updateMakeWindow(true);
                      // Delivered before the center opens. The first message has an action button
                      // and the second has none, so one picture covers both forms.
                      window->onStartupMessagesChanged(
                          {sampleMessage(QStringLiteral("m1"), QStringLiteral("新版本 1.2.0 已发布"),
                                         QStringLiteral("图纸解析速度提升约 30%。"), true),
                           sampleMessage(QStringLiteral("m2"), QStringLiteral("系统维护通知"),
                                         QStringLiteral("本周六 02:00-04:00 账户服务维护，期间无法充值。"), false)});
                      window->showMessageCenter();
                      QDialog *dialog = window->currentMessageCenter();
                      return dialogOf(dialog, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-message-center-empty"), [] {
                      // Neither signed in nor given messages, unlike the shot above.
                      auto window = updateMakeWindow();
                      window->showMessageCenter();
                      QDialog *dialog = window->currentMessageCenter();
                      return dialogOf(dialog, std::move(window));
                  } });
    UiShots::add({ QStringLiteral("app-phone-binding-prompt"), [] {
                      auto window = updateMakeWindow(true);
                      // A local value is edited and handed to the window alone; nothing is written
                      // back to the account service.
                      AccountViewState state = window->coordinator()->accountService()->accountState();
                      state.phone.clear();
                      state.authenticationProvider = AuthenticationProvider::Unspecified;
                      state.bindPhoneRewardPrompt = BindPhoneRewardPrompt{true, true, true, 200};
                      // The state goes in before the prompt is opened, so that the prompt is built
                      // from the account without a phone.
                      window->updatePhoneBindingPromptState(state);
                      window->showPhoneBindingPrompt();
                      QDialog *dialog = window->currentPhoneBindingDialog();
                      return dialogOf(dialog, std::move(window));
                  } });
    return true;
}();

} // namespace
