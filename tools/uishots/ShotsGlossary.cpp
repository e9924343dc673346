// Shots of the language picker and the glossary page.

#include "ShotRegistry.h"

#include "translation/resources/GlossaryRepository.h"
#include "ui/views/GlossaryPage.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableWidget>
#include <QTemporaryDir>

namespace {

// The page shares its repository; the shot's database lives as long as the page.
class ShotGlossaryPage : public GlossaryPage
{
public:
    // Both arguments are shared pointers: the repository goes to the base page, and the directory
    // is only held here.
    ShotGlossaryPage(std::shared_ptr<GlossaryRepository> repository, std::shared_ptr<QTemporaryDir> dir)
        : GlossaryPage(std::move(repository))
        , m_dir(std::move(dir))
    {
    }

private:
    // QTemporaryDir deletes its directory when destroyed. glossary() drops its own reference on
    // return, so this one keeps the database file on disk.
    std::shared_ptr<QTemporaryDir> m_dir;
};

std::unique_ptr<QWidget> glossary(int terms, bool editing)
{
    // Set before the repository is created, and left set for the rest of the process.
    qputenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT", "1");
    auto dir = std::make_shared<QTemporaryDir>();
    auto repository = std::make_shared<GlossaryRepository>(dir->filePath(QStringLiteral("glossary.sqlite")));
    repository->setAccountScope(QStringLiteral("shots"));
    // The remainders mix the rows. With 30 terms, 10 are "drawing" (i = 0, 3, 6...), 15 are
    // "whole" (odd i), and every fifth one (i = 4, 9, 14...) is inactive.
    for (int i = 0; i < terms; ++i) {
        GlossaryTerm term;
        term.sourceTerm = QStringLiteral("PUMP ROOM %1").arg(i + 1);
        term.targetTerm = QStringLiteral("水泵房 %1").arg(i + 1);
        term.domain = i % 3 == 0 ? QStringLiteral("drawing") : QStringLiteral("pdf");
        term.matchMode = i % 2 ? QStringLiteral("whole") : QStringLiteral("phrase");
        term.active = i % 5 != 4;
        // The third row is the one with an explicit source language. Since 2 % 5 is not 4 it would
        // be active, so it is switched off here, making 7 inactive rows out of 30.
        if (i == 2) {
            term.sourceLang = QStringLiteral("auto");
            term.active = false;
        }
        repository->save(&term);
    }
    auto page = std::make_unique<ShotGlossaryPage>(repository, dir);
    page->refreshRows();
    // Selecting row 0 needs at least one row, so `editing` goes with a non-zero `terms`.
    if (editing)
        page->findChild<QTableWidget *>()->selectRow(0);
    return page;
}

// The open picker after typing 拉丁: its popup, a window of its own on
// screen, is drawn below the combo inside one widget so that one grab holds both.
std::unique_ptr<QWidget> pickerPopup()
{
    auto holder = std::make_unique<QWidget>();
    holder->setObjectName(QStringLiteral("pickerPopupShot"));
    // The selector names the holder alone, so the background does not spread to the picker and
    // popup inside it.
    holder->setStyleSheet(QStringLiteral("QWidget#pickerPopupShot{background:#f6f7f9;}"));
    auto *picker = new SearchableLanguageComboBox(false, holder.get());
    picker->setGeometry(10, 10, 280, 34);
    picker->showPopup();
    picker->searchEdit()->setText(QStringLiteral("拉丁"));
    auto *popup = picker->findChild<QFrame *>(QStringLiteral("languageSelectPopup"));
    // Read while the popup is still its own window, because the holder's size is worked out from
    // it.
    const QSize popupSize = popup->size();
    // Qt::Widget turns the window into an embedded child. setParent() also hides the widget, hence
    // the show() below.
    popup->setParent(holder.get(), Qt::Widget);
    // The combo's top margin (10), its height (34) and a gap of 5 put the popup at y = 49. A 280
    // by 300 popup would make the holder 300 by 359.
    popup->setGeometry(10, 10 + 34 + 5, popupSize.width(), popupSize.height());
    popup->show();
    holder->resize(popupSize.width() + 20, 10 + 34 + 5 + popupSize.height() + 10);
    return holder;
}

std::unique_ptr<QWidget> legacyQuestion()
{
    return GlossaryPage::legacyQuestion(nullptr, 128);
}

// The lambda runs during static initialisation, so the shots are registered without a call from
// elsewhere. The bool only gives it something to initialise.
const bool glossaryRegistered = [] {
    UiShots::add({QStringLiteral("views-picker-closed"), [] {
                      auto picker = std::make_unique<SearchableLanguageComboBox>(false);
                      picker->resize(220, 34);
                      return std::unique_ptr<QWidget>(std::move(picker));
                  },
                  QSize(220, 34)});
    UiShots::add({QStringLiteral("views-picker-popup"), pickerPopup});
    UiShots::add({QStringLiteral("views-glossary-legacy-question"), legacyQuestion});
    UiShots::add({QStringLiteral("views-glossary-empty"), [] { return glossary(0, false); }, QSize(1180, 720)});
    UiShots::add({QStringLiteral("views-glossary"), [] { return glossary(30, false); }, QSize(1180, 720)});
    UiShots::add({QStringLiteral("views-glossary-editing"), [] { return glossary(30, true); }, QSize(1180, 720)});
    return true;
}();

} // namespace
