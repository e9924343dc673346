// Batches that fail as a whole are halved and sent again; long CAD texts are
// sent in segments and joined.

#include "translation/client/DeepSeekTranslator.h"

#include "translation/client/TranslationBatching.h"

#include <QHash>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// Smallest window, in UTF-16 units, that the shrinking and the search for a cut work down to. A
// piece can still end up shorter when a cut is moved in front of a placeholder.
constexpr int kMinimumWindow = 128;

// How many times a batch may be halved, judged by its first request alone; 0 means a failed batch
// is not halved. With equal weights, five levels take 30 requests down to single ones: 30, 15, 8,
// 4, 2, 1.
int depthLimit(const TranslationRequest &first)
{
    if (first.profile == QLatin1StringView("filename"))
        return 0;
    if (first.kind == AiRequestKind::ProtectionRepair
        && profileOrCad(first.profile.trimmed()) == QLatin1StringView("cad"))
        return 0;
    if (first.profile == QLatin1StringView("cad-quality-repair")
        || first.profile == QLatin1StringView("cad-soft-quality-repair")
        || first.profile == QLatin1StringView("document-quality-repair"))
        return 2;
    return 5;
}

// One failure of the batch kind is enough to start the halving; failures of single items alone do
// not start it.
bool hasBatchFailure(const QList<TranslationResult> &results)
{
    return std::any_of(results.begin(), results.end(), [](const TranslationResult &result) {
        return !result.success && result.failureKind == TranslationFailureKind::Batch;
    });
}

// Works on its own copy, so the caller's batch keeps its kind. The new kind also tells
// splitLongTextRequest to leave the text whole, as it cuts only initial requests.
QList<TranslationRequest> asSplitRetries(QList<TranslationRequest> requests)
{
    for (TranslationRequest &request : requests)
        request.kind = AiRequestKind::SplitRetry;
    return requests;
}

// Only a context that says nothing but the industry lets a text be cut.
bool contextAllowsSegments(const QString &context)
{
    if (context.trimmed().isEmpty())
        return true;
    QJsonObject object;
    if (!contextObject(context, &object))
        return false;
    object.remove(QLatin1StringView("industry"));
    return object.isEmpty();
}

// A half-open range of UTF-16 positions: end is the first position after the token, so a cut
// exactly at start or end is allowed.
struct Span
{
    qsizetype start;
    qsizetype end;
};

// Moves a cut out of a placeholder token and off a surrogate pair.
qsizetype adjustCut(const QString &text, const QList<Span> &spans, qsizetype f, qsizetype p)
{
    for (const Span &span : spans) {
        if (span.start < p && p < span.end) {
            // A token that begins at the segment start f cannot be left to the next piece, as
            // nothing would remain in this one; the cut then goes behind it. For a token at 100 to
            // 112 and p = 105, f = 0 gives 100 and f = 100 gives 112.
            p = span.start > f ? span.start : span.end;
            break;
        }
    }
    if (p > f && p < text.size() && text.at(p - 1).isHighSurrogate() && text.at(p).isLowSurrogate())
        --p;
    return p;
}

// Takes the request by value so that the slice can replace its text without touching the caller's.
// The other fields stay, so that the weight is that of the request as it would be sent.
qint64 weightOfSlice(TranslationRequest request, const QString &text, qsizetype from, qsizetype to)
{
    request.text = text.mid(from, to - from);
    return requestWeight(request);
}

} // namespace

// Finds the cut where the two sides differ least in weight: |2 * prefix - total| is that
// difference. Weights 10, 20, 30 give 40 at index 1 and 0 at index 2, so the result is 2. From two
// requests on, the result leaves both sides non-empty; on a tie the earlier index wins.
qsizetype DeepSeekTranslator::balancedSplitIndex(const QList<TranslationRequest> &requests) const
{
    const qsizetype n = requests.size();
    if (n < 2)
        return 0;
    QList<qint64> weights;
    weights.reserve(n);
    qint64 total = 0;
    for (const TranslationRequest &request : requests) {
        // The floor of 1 makes weightless requests count by number: four of weight 0 are split 2
        // and 2, where plain zeros would give 1 and 3.
        weights.append(std::max<qint64>(1, requestWeight(request)));
        total += weights.last();
    }
    qsizetype best = 1;
    qint64 bestGap = std::numeric_limits<qint64>::max();
    qint64 prefix = 0;
    for (qsizetype i = 1; i < n; ++i) {
        prefix += weights[i - 1];
        const qint64 gap = std::abs(2 * prefix - total);
        if (gap < bestGap) {
            bestGap = gap;
            best = i;
        }
    }
    return best;
}

// Sends a batch and, on a batch failure, calls itself with smaller ones. depth counts the halvings
// so far and starts at 0; it ends the recursion together with the shrinking size. Results come
// back in batch order, and ids must be unique within the batch because retried results are merged
// by id.
QList<TranslationResult> DeepSeekTranslator::translateResilientBatch(const QList<TranslationRequest> &batch,
                                                                     const Settings &settings, int depth,
                                                                     RunState *run)
{
    if (batch.size() == 1) {
        const QList<LongTextSegment> segments = splitLongTextRequest(batch.first(), settings);
        if (segments.size() > 1)
            return {translateSegmentedRequest(batch.first(), segments, settings, depth, run)};
    }

    const QList<TranslationResult> results = translateNetworkBatch(batch, settings, run);
    const bool allGood = std::all_of(results.begin(), results.end(),
                                     [](const TranslationResult &result) { return result.success; });
    // A batch of one cannot be halved, and item failures would not be helped by a smaller batch,
    // so these results go back as they are.
    if (results.isEmpty() || allGood || !hasBatchFailure(results) || batch.size() < 2
        || depth >= depthLimit(batch.first()))
        return results;

    // Under the fail-safe budget every smaller batch is refused: the texts
    // keep the failure of the whole batch, which the refusals would hide.
    const bool failsafe = underFailsafeBudget(batch);
    QHash<QString, TranslationResult> firstFailures;
    for (const TranslationResult &result : results) {
        if (!result.success)
            firstFailures.insert(result.id, result);
    }
    // Puts the first failure back only where the retry was refused for its budget; a success or
    // another error from the retry stands.
    const auto keepFirstFailure = [&](QList<TranslationResult> retried) {
        if (!failsafe)
            return retried;
        for (TranslationResult &result : retried) {
            if (!result.success && result.errorCode == QLatin1StringView("AI_RETRY_BUDGET_EXCEEDED")
                && firstFailures.contains(result.id))
                result = firstFailures.value(result.id);
        }
        return retried;
    };

    QHash<QString, TranslationResult> kept;
    QList<TranslationRequest> failed;
    // Results are matched to requests by position here. Requests beyond the end of a short result
    // list count as failed and are sent again.
    for (qsizetype i = 0; i < batch.size(); ++i) {
        if (i < results.size() && results[i].success)
            kept.insert(results[i].id, results[i]);
        else
            failed.append(batch[i]);
    }

    // Part of the batch succeeded: only the rest is sent again, including requests that failed as
    // single items, and the finished translations are kept.
    if (failed.size() < batch.size()) {
        failed = asSplitRetries(failed);
        QList<TranslationResult> retried;
        if (failed.size() >= 2) {
            const qsizetype k = balancedSplitIndex(failed);
            retried += translateResilientBatch(failed.first(k), settings, depth + 1, run);
            retried += translateResilientBatch(failed.sliced(k), settings, depth + 1, run);
        } else {
            retried = translateResilientBatch(failed, settings, depth + 1, run);
        }
        for (const TranslationResult &result : keepFirstFailure(retried))
            kept.insert(result.id, result);
        QList<TranslationResult> merged;
        merged.reserve(batch.size());
        // Restores the batch order after the retries. An id without a result gets a
        // default-constructed one.
        for (const TranslationRequest &request : batch)
            merged.append(kept.value(request.id));
        return merged;
    }

    // Nothing succeeded, so the whole batch is halved. It holds at least two requests here, which
    // keeps k from being 0. The second half is sent only after the first has returned.
    const qsizetype k = balancedSplitIndex(batch);
    const QList<TranslationRequest> halves = asSplitRetries(batch);
    QList<TranslationResult> merged = translateResilientBatch(halves.first(k), settings, depth + 1, run);
    merged += translateResilientBatch(halves.sliced(k), settings, depth + 1, run);
    return keepFirstFailure(merged);
}

// Cuts a long text window by window, preferably at a natural break. A text that must not or need
// not be cut comes back as a single segment, which is why callers test for more than one.
QList<DeepSeekTranslator::LongTextSegment> DeepSeekTranslator::splitLongTextRequest(const TranslationRequest &request,
                                                                                    const Settings &settings) const
{
    const QString &text = request.text;
    const QList<LongTextSegment> whole{LongTextSegment{text, QString()}};
    const QString profile = profileOrCad(request.profile.trimmed());
    if (!request.segmentable || request.kind != AiRequestKind::Initial || profile != QLatin1StringView("cad")
        || text.isEmpty() || !contextAllowsSegments(request.context))
        return whole;

    const RequestBatchLimits limits =
        batchLimitsFor(request, settings.batchSize, settings.batchMaxCharacters, settings.maxTokens);
    const qsizetype len = text.size();
    // Both limits must hold: a text short enough in characters may still have too large an
    // expected reply.
    if (len <= limits.maxSourceCharacters && requestWeight(request) <= limits.maxResponseTokens)
        return whole;

    // Matches tokens such as __ZVK_A12__. Their ranges are collected once for the whole text, so
    // positions stay valid for each window.
    static const QRegularExpression placeholder(QStringLiteral("__(?:ZVK|ZWK)_[A-Z]\\d+__"));
    QList<Span> spans;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        spans.append(Span{match.capturedStart(), match.capturedEnd()});
    }

    QList<LongTextSegment> segments;
    qsizetype f = 0;
    // Each round takes the window from f to l, shrinks it to the reply limit, looks for a break
    // and moves f behind the piece and its white space.
    while (f < len) {
        qsizetype l = adjustCut(text, spans, f, std::min<qsizetype>(len, f + std::max(kMinimumWindow, limits.maxSourceCharacters)));
        // Takes off about a tenth per round, 1000 to 900 to 810, until the slice fits or the
        // minimum is reached.
        while (l - f > kMinimumWindow && weightOfSlice(request, text, f, l) > limits.maxResponseTokens) {
            const qsizetype shrunk =
                adjustCut(text, spans, f, f + std::max<qsizetype>(kMinimumWindow, (l - f) * 9 / 10));
            // A placeholder can push the shortened end back to l or beyond; without this exit the
            // loop would not finish. The window then stays as it is.
            if (!(f < shrunk && shrunk < l))
                break;
            l = shrunk;
        }
        if (l >= len) {
            segments.append(LongTextSegment{text.mid(f), QString()});
            break;
        }

        // Breaks are sought only in the last two fifths, so that an early one does not leave a
        // tiny piece: a window of 1000 is searched from 600 on. In a window of 128 or less m
        // reaches l and the cut stays at the end.
        const qsizetype m = f + std::max<qsizetype>(kMinimumWindow, (l - f) * 3 / 5);
        qsizetype cut = l;
        if (m < l) {
            qsizetype lineBreak = -1, sentence = -1, clause = -1, space = -1;
            // Keeps the last position of each sort of break. A line break or blank is cut in
            // front, so that it falls into the separator; punctuation is cut behind, so that it
            // stays with its piece.
            for (qsizetype i = m; i < l; ++i) {
                const QChar c = text.at(i);
                const char16_t u = c.unicode();
                if (u == u'\n' || u == u'\r')
                    lineBreak = i;
                if (u == u'.' || u == u'!' || u == u'?' || u == 0x3002 || u == 0xFF01 || u == 0xFF1F)
                    sentence = i + 1;
                if (u == u',' || u == u';' || u == 0xFF0C || u == 0xFF1B)
                    clause = i + 1;
                if (c.isSpace())
                    space = i;
            }
            // The sort of break decides before the position: a line break at 650 beats a full stop
            // at 900.
            cut = lineBreak >= 0 ? lineBreak : sentence >= 0 ? sentence : clause >= 0 ? clause : space >= 0 ? space : l;
        }
        cut = adjustCut(text, spans, f, cut);
        // Keeps every piece non-empty and f moving forward.
        if (cut <= f)
            cut = l;

        // White space behind the cut is not sent for translation; it is stored as the separator
        // and may reach past l. If it runs to the end of the text, the loop ends without a further
        // piece.
        qsizetype after = cut;
        while (after < len && text.at(after).isSpace())
            ++after;
        const QString piece = text.mid(f, cut - f);
        if (piece.isEmpty())
            return whole;
        segments.append(LongTextSegment{piece, text.mid(cut, after - cut)});
        f = after;
    }
    return segments.size() > 1 ? segments : whole;
}

QList<TranslationRequest> DeepSeekTranslator::segmentRequests(const TranslationRequest &request,
                                                              const QList<LongTextSegment> &segments)
{
    QList<TranslationRequest> requests;
    requests.reserve(segments.size());
    for (qsizetype i = 0; i < segments.size(); ++i) {
        TranslationRequest segment = request;
        // Numbered from 0, so request 42 gives 42__mtext_0, 42__mtext_1 and so on.
        // translateSegmentedRequest finds the results again by these ids.
        segment.id = QStringLiteral("%1__mtext_%2").arg(request.id).arg(i);
        segment.text = segments[i].text;
        // Without this, a piece still over a limit would be cut again when it passes through
        // translateResilientBatch alone.
        segment.segmentable = false;
        requests.append(segment);
    }
    return requests;
}

// Sends the pieces as ordinary batches, one after another, and joins the answers in text order.
// One translated piece is enough for success; the result fails only when none was translated.
TranslationResult DeepSeekTranslator::translateSegmentedRequest(const TranslationRequest &request,
                                                                const QList<LongTextSegment> &segments,
                                                                const Settings &settings, int depth, RunState *run)
{
    const QList<TranslationRequest> pieces = segmentRequests(request, segments);
    QHash<QString, TranslationResult> table;
    for (const QList<TranslationRequest> &batch : splitBatches(pieces, settings)) {
        for (const TranslationResult &result : translateResilientBatch(batch, settings, depth, run))
            table.insert(result.id, result);
    }

    TranslationResult joined;
    joined.id = request.id;
    joined.sourceText = request.text;
    joined.confidence = 1.0;
    QStringList messages;
    int good = 0;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const TranslationResult piece = table.value(pieces[i].id);
        const QString translated = piece.translatedText.trimmed();
        // An answer of nothing but white space counts as a failed piece. The trimming above leaves
        // the spacing between pieces to the stored separators.
        if (piece.success && !translated.isEmpty()) {
            joined.translatedText += translated;
            // The joined confidence is the lowest of the pieces, with 0.8 standing for one that
            // reports none: 0.9 and 0 give 0.8.
            joined.confidence = std::min(joined.confidence, piece.confidence > 0 ? piece.confidence : 0.8);
            ++good;
        } else {
            // The source text fills the gap, so that a partial result still covers the whole text.
            joined.translatedText += segments[i].text;
            const QString message = piece.errorMessage.trimmed();
            messages.append(message.isEmpty() ? QStringLiteral("segment %1 returned no translation").arg(i + 1)
                                              : message);
            // The first failed piece sets the failure kind, while the error code comes from the
            // first one that has a code; these may be different pieces.
            if (messages.size() == 1)
                joined.failureKind = message.isEmpty() ? TranslationFailureKind::Item : piece.failureKind;
            if (joined.errorCode.isEmpty())
                joined.errorCode = piece.errorCode;
        }
        joined.translatedText += segments[i].separator;
    }

    if (good == segments.size()) {
        joined.success = true;
        joined.errorCode.clear();
    } else if (good > 0) {
        // A partial result counts as a success, with the confidence capped at 0.6; the code and
        // the joined messages are what tells it from a full one.
        joined.failureKind = TranslationFailureKind::None;
        joined.success = true;
        joined.confidence = std::min(joined.confidence, 0.6);
        joined.errorCode = QStringLiteral("CAD_SEGMENT_PARTIAL");
        joined.errorMessage = messages.join(QStringLiteral("; "));
    } else {
        joined.success = false;
        // The loop has filled this with source text, which must not pass for a translation.
        joined.translatedText.clear();
        joined.confidence = 0;
        joined.errorMessage = messages.join(QStringLiteral("; "));
    }
    return joined;
}
