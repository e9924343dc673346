#include "ui/document/DocumentTranslationPage.h"

void DocumentTranslationPage::startTranslation() {}
void DocumentTranslationPage::abandonPreparation(bool) {}
void DocumentTranslationPage::handleSignInReply(const QString &, const QString &, quint64, bool, const QString &,
                                                const QString &) {}
void DocumentTranslationPage::prepareBillingAndContinue(const QString &, const QString &, quint64) {}
bool DocumentTranslationPage::fixRunGlossary(const QString &, bool) { return false; }
bool DocumentTranslationPage::resumeCheckpointBilling(const QList<BatchCheckpointFile> &, std::function<void()>)
{
    return false;
}
void DocumentTranslationPage::requestPreflight(const QStringList &, TelvoCommerce::BillingScene,
                                               const QHash<QString, QString> &, const QString &, const QString &,
                                               quint64) {}
void DocumentTranslationPage::handlePreflightReply(const QString &, const QString &, quint64,
                                                   const TelvoApp::TranslationBillingController::PreflightResult &) {}
void DocumentTranslationPage::handleAccessReply(const QString &, const QString &, quint64, bool, const QString &,
                                                const QString &) {}
void DocumentTranslationPage::finishNothingToTranslate(int) {}
bool DocumentTranslationPage::runIsCurrent(quint64 generation) const
{
    return generation == runGeneration && !stopping && running;
}
