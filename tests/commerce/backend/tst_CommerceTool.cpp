// commercetool request against the loopback service, run as a process.

#include "CommerceTests.h"

class CommerceToolTest : public QObject
{
    Q_OBJECT
};

std::unique_ptr<QObject> makeCommerceToolTest()
{
    return std::make_unique<CommerceToolTest>();
}

#include "tst_CommerceTool.moc"
