#pragma once

#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

#include <limits>

class QJsonObject;

// How a list of translation requests is cut into the batches that are each
// sent as one chat-completions request. Everything here is a pure function of
// its arguments and safe to call from several threads at once.

// The request profile, with a blank one counted as "cad"; any other profile
// as it stands (callers that ignore surrounding blanks trim it first).
QString profileOrCad(const QString &profile);
// The JSON object a request context holds; false for a blank context and
// for text that is not a JSON object.
bool contextObject(const QString &context, QJsonObject *object);

// Writing system implied by a language code.
enum class ScriptFamily : int {
    Unknown = 0,
    Chinese = 1,
    Latin = 2,
    Cyrillic = 3,
    JapaneseKorean = 4,
    OtherScript = 5,
};

// Code points of a text by Unicode script.
struct ScriptCharacterCounts
{
    int han = 0;
    int latin = 0;
    int cyrillic = 0;
    int kanaHangul = 0;
    int other = 0;            // Common, Inherited and every other script
};

// The limits that one request imposes on the batch that holds it.
struct RequestBatchLimits
{
    int maxItems = 0;
    int maxSourceCharacters = 0;    // also the segment window of long texts
    int maxPayloadCharacters = 0;   // text plus context
    qint64 maxResponseTokens = std::numeric_limits<qint64>::max();
    bool scriptAware = false;       // source characters and tokens are checked
};

// What a request's contexts say about its place among related texts.
struct FragmentGroupInfo
{
    bool structured = false;
    bool grouped = false;
    QString groupId;
    int position = -1;
};

// One batch as cut, with the limits and sums it was cut against.
struct PlannedTranslationBatch
{
    QList<TranslationRequest> requests;
    RequestBatchLimits limits;      // the tightest limits of its requests
    qint64 sourceCharacters = 0;
    qint64 payloadCharacters = 0;
    qint64 responseTokens = 0;      // weights plus the reply overhead
    int batchClass = 0;             // 0 ordinary, 1 structured zh->ru, 2 short en->zh labels
};

// Estimated reply tokens of an empty reply object.
inline constexpr qint64 kBatchReplyOverheadTokens = 64;

ScriptFamily scriptFamilyOf(const QString &languageCode);
// Trimmed and lower-cased, up to the first '-' ('_' is not a separator here).
QString baseLanguageCode(const QString &code);
ScriptCharacterCounts countScriptCharacters(const QString &text);

// Estimated reply tokens of the request's item.
qint64 requestWeight(const TranslationRequest &request);
RequestBatchLimits batchLimitsFor(const TranslationRequest &request, int batchSize,
                                  int batchMaxCharacters, int maxTokens);

bool isInitialCadZhToRuRequest(const TranslationRequest &request);
bool isInitialCadEnToZhRequest(const TranslationRequest &request);
// A one-line label of 2 to 6 words such as 'PUMP ROOM 2' or 'VALVE V12'.
bool isShortNaturalLanguageCadLabel(QString text);
bool needsCadLabelSeparation(const QList<TranslationRequest> &requests);

FragmentGroupInfo fragmentGroupInfo(const TranslationRequest &request);
void readFragmentGroup(FragmentGroupInfo &info, const QString &jsonText);

// The batches in sending order; every request is in exactly one of them.
QList<PlannedTranslationBatch> planTranslationBatches(const QList<TranslationRequest> &requests,
                                                      int batchSize, int batchMaxCharacters,
                                                      int maxTokens);
