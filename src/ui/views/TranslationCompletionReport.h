#pragma once

#include "batch/CadFailureArtifactWriter.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/DocumentTaskTypes.h"

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

// What the completion overlay shows about one finished run. A plain value;
// the overlay completes its report paths, id and time when it writes the
// report files.
struct TranslationCompletionReport
{
    enum Tone { Success = 0, Attention = 1, Failed = 2, Cancelled = 3, Pending = 4 };

    Tone tone = Success;
    QString title = QStringLiteral("完成");
    QString subtitle = QStringLiteral("翻译完成");
    QString detail;
    int totalFiles = 0;
    int succeededFiles = 0;
    int failedFiles = 0;
    int reviewFiles = 0;
    int processedFiles = 0;
    qint64 billedPages = -1; // below 0: unknown
    qint64 chargedPoints = 0;
    QString billingText;
    qint64 durationMs = 0;
    qint64 balancePoints = 0;
    bool balanceKnown = false;
    QString outputPath;
    QString runId;
    QString outputBaseName;
    qint64 finishedAtMs = 0;

    // The run's id, its output and how long it took, ended now.
    void stampRun(const QString &id, const QString &output, qint64 elapsedMs)
    {
        durationMs = qMax<qint64>(0, elapsedMs);
        outputPath = output;
        runId = id;
        outputBaseName = QFileInfo(output).completeBaseName();
        finishedAtMs = QDateTime::currentMSecsSinceEpoch();
    }
    QString summaryReportPath;
    QString reviewReportPath;
    QString detailReportPath;
    int hintCount = -1;   // below 0: hints plus failures
    int reviewCount = -1; // below 0: unresolved plus review records
    bool reviewRequired = false;
    QList<UnresolvedTranslationRecord> unresolvedRecords;
    QList<DocumentReviewRecord> reviewRecords;
    QList<CadFailureArtifact> failures;
    QList<QString> hints;
    QList<QString> summaryHints;

    // The headline, its subtitle and the billing line, set together.
    void setHeadline(Tone newTone, const QString &newTitle, const QString &newSubtitle, const QString &billing)
    {
        tone = newTone;
        title = newTitle;
        subtitle = newSubtitle;
        billingText = billing;
    }
    // A folder run where some files did not finish: the headline and, unless
    // a review note already stands there, the line under it say how many were
    // output and how many were not, so neither claims more than happened.
    void setUnfinishedHeadline(int outputFiles, int unfinishedFiles, const QString &billing)
    {
        setHeadline(Attention, QObject::tr("需处理"),
                    outputFiles > 0 ? QObject::tr("翻译已输出，部分文件未完成") : QObject::tr("翻译未完成"), billing);
        if (!detail.isEmpty())
            return;
        detail = unfinishedFiles > 0
            ? QObject::tr("已输出 %1 个文件，%2 个文件未完成，原因见问题清单").arg(outputFiles).arg(unfinishedFiles)
            : QObject::tr("译文已输出，部分文件的记录未完成，详见提示");
    }
    // The billing line of points charged: "已扣费 N 点", or "未产生扣费" below 1.
    static QString chargedText(qint64 points)
    {
        return points > 0 ? QObject::tr("已扣费 %1 点").arg(points) : QObject::tr("未产生扣费");
    }
};

Q_DECLARE_METATYPE(TranslationCompletionReport)
