#pragma once

#include <QString>

// The AI cost policy that arrives with a leased chat-completions credential.
// Defaults are those of a lease reply without a policy.

struct AiBudgetScenePolicy
{
    qint64 estimatedTokensPerBillingUnit = 0;
    qint64 mediumThreshold = 20000;
    qint64 largeThreshold = 100000;
    double smallRetryRatio = 0.1;
    double mediumRetryRatio = 0.07;
    double largeRetryRatio = 0.05;
    qint64 minRetryTokensPerFile = 0;
    qint64 maxRetryTokensPerFile = 0;
    int maxRetryRequestsPerFile = 0;
    int maxRepairUnitsPerFile = 0;
};

struct AiBudgetPolicy
{
    QString version;
    int enforcementMode = 0;          // 0 off, 1 shadow, 2 enforce
    bool enabled = false;
    bool retryEnabled = true;
    int utf8BytesPerToken = 3;
    double safetyFactor = 1.15;
    AiBudgetScenePolicy cad;
    AiBudgetScenePolicy word;
    AiBudgetScenePolicy excel;
    AiBudgetScenePolicy pdf;
    bool detailedTokenUsageReporting = false;
};
