#pragma once

#include "office/DocumentModel.h"

#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

std::unique_ptr<QObject> makeOfficeTranslateToolTest();
std::unique_ptr<QObject> makeOfficeResumeTest();

// `doctool office translate` against the loopback chat-completions service.
namespace OfficeRun {

QString doctool();
QString fixtureScript(const QString &name);
// The committed packages of tests/office/data.
QString dataDir();
// Writes make_run_packages.py's documents into dir.
bool makeRunPackages(const QString &dir);

// A stand-in translation that tests can predict for every unit: each Latin
// letter becomes one Han character, the protection tokens stay as they are.
QString pseudo(const QString &text);
// The final text of a unit whose request was answered with pseudo().
QString expectedTranslation(const DocumentTextUnit &unit);
// Every item translated with pseudo(); the industry classification answered
// "general" at a low confidence.
ChatCompletionsServer::Reply pseudoReply(const ChatCompletionsServer::Request &request);
// True for the industry classification request.
bool isIndustryRequest(const ChatCompletionsServer::Request &request);

// The environment that holds the test key.
QStringList keyEnvironment();
bool printsKey(const TestSupport::ProcessResult &run);
// "office translate --endpoint ... --key-env ... --ca-file ... --from en --to zh-CN" + extra + IN OUT.
QStringList translateArgs(const ChatCompletionsServer &server, const QStringList &extra, const QString &input,
                          const QString &output);
TestSupport::ProcessResult translate(const ChatCompletionsServer &server, const QStringList &extra,
                                     const QString &input, const QString &output);

} // namespace OfficeRun
