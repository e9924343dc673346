#include "ViewsTests.h"

#include "ui/views/TaskActivityGuard.h"

std::unique_ptr<QObject> makeActivityGuardTest()
{
    return std::make_unique<QObject>();
}
