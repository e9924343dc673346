#include "PublishTests.h"

#include <QTest>

namespace {

class PublicationTest : public QObject
{
    Q_OBJECT
};

} // namespace

std::unique_ptr<QObject> makePublicationTest()
{
    return std::make_unique<PublicationTest>();
}

#include "tst_Publication.moc"
