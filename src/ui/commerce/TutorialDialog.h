#pragma once

#include "product/BuildSettings.h"

#include <QDialog>
#include <QUrl>

class QLabel;

namespace TelvoCommerce {

// Sends the user to the online tutorial in the system browser. Built once
// and reused: a failed opening leaves its red message for later openings.
class TutorialDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TutorialDialog(const BuildSettings &settings, QWidget *parent = nullptr);

    // The tutorial page of this build's default product web site.
    static QUrl tutorialUrl();

private:
    void openTutorial();

    QUrl m_tutorialUrl;
    QLabel *m_urlLabel = nullptr;
};

} // namespace TelvoCommerce
