#include "ui/document/DocumentTranslationPage.h"

void DocumentTranslationPage::translateOutputNamesAndContinue(const QString &, const QString &, quint64) {}
void DocumentTranslationPage::continueTranslation(const QString &, const QString &, quint64) {}
void DocumentTranslationPage::submitFolder(const QString &) {}
DocumentTaskConfig DocumentTranslationPage::taskConfig(const QString &, const QString &) const { return {}; }
QString DocumentTranslationPage::submit(const DocumentTaskConfig &, const QString &, bool) { return QString(); }
void DocumentTranslationPage::releasePendingFileNameBudget(const QString &) {}
void DocumentTranslationPage::stopRunWithBox(int, const QString &, const QString &) {}
