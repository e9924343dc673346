#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

// One user correction of a machine translation.
struct CorrectionRecord
{
    QString id;               // empty: a new UUID without braces is assigned
    QString taskId;
    QString userId;
    QString filePath;
    QString entityHandle;
    QString originalText;
    QString aiTranslation;
    QString userCorrectedText;
    QString category;
    QString reason;
    qint64 timestamp = 0;     // ms since the Unix epoch; <= 0 means now
    bool highPriority = false;
};

// A correction rule of the rule engine.
struct CorrectionRule
{
    QString id;
    QString name;
    QString description;
    QString userId;
    int priority = 0;
    bool enabled = true;
    QString conditionType;    // such as "TEXT_EXACT"
    QVariant conditionValue;
    QString actionType;       // such as "REPLACE_TEXT"
    QVariant actionValue;
    qint64 createTime = 0;
    qint64 updateTime = 0;
};

Q_DECLARE_METATYPE(CorrectionRecord)
Q_DECLARE_METATYPE(CorrectionRule)
