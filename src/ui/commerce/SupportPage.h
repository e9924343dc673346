#pragma once

#include "product/BuildSettings.h"

#include <QUrl>
#include <QWidget>

class QLabel;

namespace TelvoCommerce {

// The customer-support page of the account shell: a card with the contact
// QR code and a button that opens the customer-service chat.
class SupportPage : public QWidget
{
    Q_OBJECT

public:
    explicit SupportPage(const BuildSettings &settings, QWidget *parent = nullptr);

    // The customer-service chat link of this build's defaults.
    static QUrl contactUrl();

private:
    void openContact();

    QUrl m_contactUrl;
};

} // namespace TelvoCommerce
