#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

std::unique_ptr<QObject> makePaymentQrCodeTest();
std::unique_ptr<QObject> makeSupportAndTutorialTest();
std::unique_ptr<QObject> makeAuthDialogTest();
std::unique_ptr<QObject> makePhoneBindingDialogTest();
std::unique_ptr<QObject> makeSettingsPageTest();
std::unique_ptr<QObject> makeServicePageTest();
std::unique_ptr<QObject> makePaymentDialogTest();

// What zbarimg reads from the image ("" when it reads nothing); skips the
// calling test when zbarimg is not installed.
QString decodeQr(const QImage &image);
bool zbarAvailable();

// The offline backend's demo account, signed in by password.
TelvoCommerce::AuthRequest demoPasswordSignIn();

namespace CommerceUiTest {

// The named child of `root`; a missing one ends the run, naming it.
template <typename T>
T *child(QObject *root, const char *name)
{
    T *found = root->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("missing widget %s", name);
    return found;
}

} // namespace CommerceUiTest

std::unique_ptr<QObject> makeInvoicePanelTest();
std::unique_ptr<QObject> makeAccountPageTest();
std::unique_ptr<QObject> makeLedgerOutboxTest();
