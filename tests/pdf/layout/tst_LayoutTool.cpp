#include "LayoutTests.h"

#include <QTest>

namespace {

class LayoutToolTest : public QObject
{
    Q_OBJECT
};

} // namespace

std::unique_ptr<QObject> makeLayoutToolTest()
{
    return std::make_unique<LayoutToolTest>();
}

#include "tst_LayoutTool.moc"
