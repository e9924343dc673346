#include "OfficeTaskTests.h"

#include <QTest>

class OfficeBatchToolTest : public QObject
{
    Q_OBJECT
};

std::unique_ptr<QObject> makeOfficeBatchToolTest()
{
    return std::make_unique<OfficeBatchToolTest>();
}

#include "tst_batch_tool.moc"
