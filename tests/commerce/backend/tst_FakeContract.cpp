// The demo customer's run on the offline backend itself.

#include "ContractScenario.h"
#include "FakeBackendTests.h"

using namespace TelvoCommerce;

class FakeContractTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void demoCustomerRun()
    {
        FakeCommerceBackend fake;
        // Must be set before the run starts. The first two confirmations then answer Pending, so
        // payment takes a third one and the scenario has to cope with waiting.
        fake.setPaymentConfirmationPendingAttempts(2);
        const ContractRun run = runContract(fake);
        checkContractRun(run);
    }
};

std::unique_ptr<QObject> makeFakeContractTest()
{
    return std::make_unique<FakeContractTest>();
}

#include "tst_FakeContract.moc"
