#include "OfficeTaskTests.h"

#include <QTest>

class DocumentBatchPlannerTest : public QObject
{
    Q_OBJECT
};

std::unique_ptr<QObject> makeDocumentBatchPlannerTest()
{
    return std::make_unique<DocumentBatchPlannerTest>();
}

#include "tst_batch_planner.moc"
