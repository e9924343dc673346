#include "ui/document/DocumentTranslationPage.h"

void DocumentTranslationPage::handleTaskProgress(const QString &, int, const QString &) {}
void DocumentTranslationPage::handleTaskLog(const QString &, const QString &, const QString &) {}
void DocumentTranslationPage::handleTaskDiagnostic(const QString &, const QString &, const QString &) {}
void DocumentTranslationPage::handleTaskCompleted(const QString &, const DocumentTaskResult &) {}
void DocumentTranslationPage::handleTaskFailed(const QString &, const QString &) {}
void DocumentTranslationPage::handleTaskCancelled(const QString &) {}
void DocumentTranslationPage::handleTaskSettlementFinished(const QString &, const TelvoCommerce::BillingSettlement &) {}
void DocumentTranslationPage::handleObservationReady(const QString &, const TelvoApp::BillingUsageMeasurement &) {}
void DocumentTranslationPage::handleObservationFailed(const QString &, const QString &, const QString &) {}
void DocumentTranslationPage::finalizeTask(const QString &, const DocumentTaskResult &) {}
void DocumentTranslationPage::accumulateBatchBilling(const QString &) {}
void DocumentTranslationPage::forgetTask(const QString &) {}
bool DocumentTranslationPage::isCheckpointTask(const QString &) const { return false; }
void DocumentTranslationPage::requestStopTranslation() {}
void DocumentTranslationPage::archiveActiveCheckpoint() {}
void DocumentTranslationPage::resetForAccountChange(const QString &) {}
