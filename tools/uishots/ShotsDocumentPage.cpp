// Shots of the document translation page.

#include "ShotRegistry.h"

#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

const QSize pageSize(860, 640);

// A folder of the shot's own, below the tool's temporary folder.
QString shotFolder(const QString &name)
{
    const QString dir = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                            .filePath(QStringLiteral("uishots-document/") + name);
    QDir().mkpath(dir);
    return dir;
}

QString touch(const QString &dir, const QString &name)
{
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("shot");
    return path;
}

std::unique_ptr<QWidget> page()
{
    auto widget = std::make_unique<DocumentTranslationPage>();
    widget->resize(pageSize);
    return widget;
}

const bool registered = [] {
    UiShots::add({QStringLiteral("document-page-idle"), [] { return page(); }, pageSize});
    UiShots::add({QStringLiteral("document-page-pdf-input"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      widget->setInputPath(touch(shotFolder(QStringLiteral("pdf")), QStringLiteral("泵站总图.pdf")));
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
    UiShots::add({QStringLiteral("document-page-folder"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      const QString dir = shotFolder(QStringLiteral("folder/设计说明"));
                      touch(dir, QStringLiteral("a.docx"));
                      widget->setInputPath(dir);
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
    UiShots::add({QStringLiteral("document-page-update-required"), [] {
                      auto widget = std::make_unique<DocumentTranslationPage>();
                      widget->resize(pageSize);
                      widget->setMandatoryUpdateRequired(true);
                      return std::unique_ptr<QWidget>(std::move(widget));
                  },
                  pageSize});
    return true;
}();

} // namespace
