/*
 * Runs the test objects of the translate stage one after another in a single process and supplies
 * the request builder that they share.
 */
#include "TranslateTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>

#include <vector>

TranslationRequest repairRequest(const QString &id, const QString &text, const QString &source,
                                 const QString &target, const QString &context)
{
    TranslationRequest request;
    request.id = id;
    request.text = text;
    request.sourceLanguage = source;
    request.targetLanguage = target;
    request.context = context;
    return request;
}

int main(int argc, char **argv)
{
    // Created before the test objects, so that they are also destroyed while the application
    // object still exists.
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeRepairContextTest());
    tests.push_back(makeRepairTest());
    tests.push_back(makeReportTest());
    tests.push_back(makeTranslateStageTest());
    tests.push_back(makeTranslateDrawingTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
