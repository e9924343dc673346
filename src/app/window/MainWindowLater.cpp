// Members of the CAD run steps, the start-up pop-ups and the update check
// that the window already calls. Each block moves to its own file as its step
// is built; until then a body does only what the window needs so far.
#include "app/window/MainWindow.h"

#include "billing/control/TranslationAccessController.h"
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/services/AccountService.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
