#pragma once

#include "records/DocumentTaskTypes.h"
#include "pdf/translation/engine/PdfDocumentEngine_p.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

std::unique_ptr<QObject> makeEngineChecksTest();
std::unique_ptr<QObject> makeEngineResultsTest();
std::unique_ptr<QObject> makeJobLockTest();
std::unique_ptr<QObject> makePageCountingTest();
std::unique_ptr<QObject> makePdfTranslateToolTest();
std::unique_ptr<QObject> makePdfTranslateRunsTest();

namespace EngineTests {

// The committed translation fixtures (tests/data/pdf/translation/NAME).
QString fixture(const QString &name);

// doctool beside the test programs.
QString doctool();

// doctool pdf translate against `endpoint` (trusting the loopback CA) with the
// key in `keyVariable`, then `options`, IN and OUT.
QStringList translateArgs(const QUrl &endpoint, const QString &keyVariable, const QStringList &options,
                          const QString &in, const QString &out);

// A task from `input` to `output` on a usable lease of `endpoint`, no expiry.
DocumentTaskConfig task(const QString &input, const QString &output,
                        const QUrl &endpoint = QUrl(QStringLiteral("https://127.0.0.1:9/chat/completions")));

// Everything a task reports, in order; log lines may come from any thread.
class Recorder
{
public:
    TelvoPdf::PdfDocumentEngine::ProgressCallback progress();
    TelvoPdf::PdfDocumentEngine::LogCallback log();
    TelvoPdf::PdfDocumentEngine::LogCallback diagnostics();

    QList<int> percents() const;
    QStringList stages() const;
    QStringList logs() const;        // "LEVEL message"
    QStringList diagnosticLines() const; // "LEVEL message"
    bool hasLog(const QString &line) const { return logs().contains(line); }

private:
    mutable QMutex m_mutex;
    QList<int> m_percents;
    QStringList m_stages;
    QStringList m_logs;
    QStringList m_diagnostics;
};

// A pipeline stand-in: records the options it got, then answers `result`
// after writing `outputBytes` to the output (nothing when empty).
struct StandIn
{
    plexa::translation::PdfTranslateResult result;
    QByteArray outputBytes;
    plexa::translation::PdfTranslateOptions seen;
    std::string seenInput;
    std::string seenOutput;
    int calls = 0;

    TelvoPdf::detail::PdfPipelineRun run();
};

} // namespace EngineTests
