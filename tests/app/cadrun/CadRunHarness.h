#pragma once

#include "app/window/MainWindow.h"
#include "cad/dxf/IParser.h"
#include "cad/dxf/NativeDxfParser.h"
#include "support/ChatCompletionsServer.h"
#include "support/CommerceStandin.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

class DeepSeekTranslator;
class Scheduler;
class QTableWidget;

namespace TelvoCommerce {
class HttpCommerceBackend;
} // namespace TelvoCommerce

namespace TelvoApp {
class TranslationBillingController;
} // namespace TelvoApp

// The real parser, counting the drawings the scheduler's tasks parse.
class CountingParser : public IParser
{
public:
    ParseResult parse(const QString &path) const override;
    ParseResult parse(const QString &path, const ParseProgressCallback &progress) const override;
    ParseResult parseFromMemory(const QByteArray &bytes) const override;
    int calls() const { return m_calls.load(); }

private:
    NativeDxfParser m_inner;
    mutable std::atomic<int> m_calls{0};
};

// The main window as the process entry builds it, on the commerce stand-in
// (over HTTPS, leasing the loopback chat-completions server) with a real
// scheduler, translator and drawing services. One per test.
class CadRunHarness
{
public:
    CadRunHarness();
    ~CadRunHarness();

    // Servers, backend, translator, scheduler and the window signed in as demo.
    bool open(QString *error);

    ChatCompletionsServer chat;
    std::unique_ptr<CommerceStandin> standin;
    std::unique_ptr<TelvoCommerce::HttpCommerceBackend> backend;
    std::shared_ptr<DeepSeekTranslator> translator;
    std::shared_ptr<CountingParser> parser;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;

    // The demo account's prices and balance on the stand-in; the window sees
    // them after a profile refresh, which this waits for.
    bool setAccountFigures(qint64 cadPointsPerPage, qint64 balance, qint64 charsPerPage);

    TelvoApp::TranslationBillingController *billing() const;
    QString userLog() const;
    // State and stage texts of a task row; empty when there is no row.
    QString rowState(const QString &taskId) const;
    QString rowStage(const QString &taskId) const;
    QTableWidget *taskTable() const;

    // A copy of the sample R12 drawing whose one text carries a tag, a size
    // and a count, which the protection rules hide behind placeholders.
    QString copyDrawing(const QString &name, const QString &folder = QString()) const;
    // Sets input and output on the drawing page (the output stays automatic
    // when empty) and clicks the start button.
    void start(const QString &input, const QString &output = QString());
};

inline constexpr char kDemoAccount[] = "fake-user-1";
