#include "ScanTests.h"

#include <QTest>

namespace {

class ScanToolTest : public QObject
{
    Q_OBJECT
};

} // namespace

std::unique_ptr<QObject> makeScanToolTest() { return std::make_unique<ScanToolTest>(); }

#include "tst_ScanTool.moc"
