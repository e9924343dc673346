#include "RewriteTests.h"

#include <QObject>

class RealPagesTest : public QObject
{
    Q_OBJECT
};

std::unique_ptr<QObject> makeRealPagesTest()
{
    return std::make_unique<RealPagesTest>();
}

#include "tst_RealPages.moc"
