#pragma once

// Helpers shared by the source files of the document page. Not part of the
// page's interface.

#include "commerce/backend/UsageDescriptor.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QString>

namespace DocumentPage {

// A modal box with the page as parent and one OK button.
inline void showBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Yes and No, No preselected; true only for Yes.
inline bool askYesNo(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

inline QString lowerSuffix(const QString &path)
{
    return QFileInfo(path).suffix().toLower();
}

inline bool isPdfPath(const QString &path)
{
    return lowerSuffix(path) == QLatin1String("pdf");
}

// The billing scene of one input by its suffix.
inline TelvoCommerce::BillingScene billingSceneForPath(const QString &path)
{
    const QString suffix = lowerSuffix(path);
    if (suffix == QLatin1String("xlsx") || suffix == QLatin1String("xlsm") || suffix == QLatin1String("xltx")
        || suffix == QLatin1String("xltm"))
        return TelvoCommerce::BillingScene::Excel;
    if (suffix == QLatin1String("pdf"))
        return TelvoCommerce::BillingScene::Pdf;
    return TelvoCommerce::BillingScene::Document;
}

// The AI budget scene (1 drawing, 2 Word, 3 spreadsheet, 4 PDF) of a billing scene.
inline int aiBudgetScene(TelvoCommerce::BillingScene scene)
{
    switch (scene) {
    case TelvoCommerce::BillingScene::Cad:
        return 1;
    case TelvoCommerce::BillingScene::Excel:
        return 3;
    case TelvoCommerce::BillingScene::Pdf:
        return 4;
    case TelvoCommerce::BillingScene::Document:
    case TelvoCommerce::BillingScene::Custom:
        break;
    }
    return 2;
}

inline QString shortId(const QString &taskId)
{
    return taskId.left(8);
}

// What the user's log shows of a PDF task's log line: the engine's waiting
// lines in Chinese, other Chinese lines as they are, and nothing of the
// engine's English (options, model, service address, its own progress
// notes), which the diagnostic log keeps.
QString userPdfLogLine(const QString &message);

} // namespace DocumentPage
