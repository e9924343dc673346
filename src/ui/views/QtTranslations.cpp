/*
 * Installs Qt's Chinese translator on the application at most once, using the translator's object
 * name as the mark that it is already there.
 */
#include "ui/views/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installQtTranslations(QCoreApplication &app)
{
    // Once per application: a second start in the same process (tests) reuses it.
    const QString name = QStringLiteral("qtbase_zh_CN");
    if (app.findChild<QTranslator *>(name, Qt::FindDirectChildrenOnly))
        return true;
    auto *translator = new QTranslator(&app);
    translator->setObjectName(name);
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // Without the delete, the named child would stay behind and the next call would report
        // success with nothing loaded.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
