/*
 * Runs the test objects of the translator core in one process and returns the number that failed
 * as the exit code. It also defines the request builder and data path that those tests share.
 */
#include "ClientCoreTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTest>

TranslationRequest makeRequest(const QString &id, const QString &text, const QString &source,
                               const QString &target, const QString &profile, AiRequestKind kind,
                               const QString &context)
{
    TranslationRequest request;
    request.id = id;
    request.text = text;
    request.sourceLanguage = source;
    request.targetLanguage = target;
    request.profile = profile;
    request.kind = kind;
    request.context = context;
    return request;
}

QString clientCoreDataDir()
{
    // Points into the source tree, so edited JSON files count without being copied to the build
    // folder.
    return TestSupport::sourceDir() + QStringLiteral("/tests/translation/client/core/data");
}

int main(int argc, char **argv)
{
    // Declared before the list, so the application outlives the test objects.
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeLanguageCodesTest());
    tests.push_back(makeBatchingTest());
    tests.push_back(makeRequestPayloadTest());
    tests.push_back(makeTranslatorSettingsTest());
    tests.push_back(makeCadToolTranslateTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
