#include "PublishTests.h"

#include <QTest>

namespace {

class PageWritingTest : public QObject
{
    Q_OBJECT
};

} // namespace

std::unique_ptr<QObject> makePageWritingTest()
{
    return std::make_unique<PageWritingTest>();
}

#include "tst_PageWriting.moc"
