#include "BillingControlTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <vector>

int printOperationIdMap(const QStringList &pairs);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The id-assignment test starts this program again, once per process
    // seed, to print how the caller's ids were assigned.
    const QStringList args = app.arguments();
    if (args.size() > 1 && args.at(1) == QLatin1String("--print-operation-ids"))
        return printOperationIdMap(args.mid(2));
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeAccessControllerTest());
    tests.push_back(makePreflightTest());
    tests.push_back(makeSettlementTest());
    tests.push_back(makeAccessHttpsTest());
    tests.push_back(makeBillRunToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
