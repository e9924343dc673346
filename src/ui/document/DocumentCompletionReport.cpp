#include "ui/document/DocumentTranslationPage.h"

TranslationCompletionReport DocumentTranslationPage::completionReport(const QString &, const QString &, qint64, bool,
                                                                      bool, const QStringList &,
                                                                      const QList<DocumentReviewRecord> &, bool, bool)
{
    return {};
}
void DocumentTranslationPage::finishBatch(const QString &, bool, bool) {}
void DocumentTranslationPage::updateBatchProgress() {}
void DocumentTranslationPage::resetBatchAccumulators() {}
