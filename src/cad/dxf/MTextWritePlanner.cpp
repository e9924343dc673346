/*
 * Decides whether a new value may be written into one MTEXT record and, if so, which byte edits do
 * it. A walk over the record's group pairs compares them with the indexed location and keeps
 * either facts or a refusal reason; planning then turns the facts and the encoded value into
 * edits. Facts are cached by the location's address, so visits during a shared pass and later
 * plans and validations share one walk. The visits must be over before two threads ask, because
 * visiting takes no lock.
 */
#include "cad/dxf/MTextWritePlanner.h"

#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/DxfSpanPairs.h"
#include "cad/dxf/DxfTextCodecs.h"

#include <QFile>

#include <cctype>
#include <mutex>

namespace {

constexpr qint64 maxRecordBytes = 8388608;
constexpr qint64 maxValueBytes = 8388608;
constexpr qint64 boundaryProbeBytes = 512;
constexpr int chunkChars = 250;

// Serves measuring and the search for codes; the bytes written come from the value itself. Lengths
// are thus UTF-16 units: 250 characters of three UTF-8 bytes each count as 250, not 750.
QString decodeValue(const QByteArray &value)
{
    return DxfTextCodecs::resolveUnicodeEscapes(QString::fromUtf8(value));
}

// The captured codes of "\\\\|(\\[fFHhWwTtQqAaCcpsS][^;]*;)", in order, by a
// hand scan: the expression rescanned the rest for every code without ";".
QStringList inlineFormatCodes(const QString &text)
{
    QStringList codes;
    const qsizetype n = text.size();
    // The next semicolon, kept between codes so that the text is searched again only after the
    // scan has passed it; n means none is left, which ends further searching.
    qsizetype semicolon = -1;
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (text[i] != QLatin1Char('\\'))
            continue;
        // An escaped backslash is skipped as a pair, so its second half cannot open a code: two
        // backslashes followed by H2; hold none.
        if (text[i + 1] == QLatin1Char('\\')) {
            ++i;
            continue;
        }
        if (!mtextArgumentCodeLetters.contains(text[i + 1]))
            continue;
        if (semicolon < i + 2) {
            semicolon = text.indexOf(QLatin1Char(';'), i + 2);
            if (semicolon < 0)
                semicolon = n;
        }
        if (semicolon < n) {
            codes << text.mid(i, semicolon + 1 - i);
            // Continues behind the semicolon, so a backslash inside the argument starts no code of
            // its own: \fArial\H2; is one code.
            i = semicolon;
        }
    }
    return codes;
}

// An odd count means the last backslash is unpaired and would escape whatever is appended; two at
// the end are one escaped backslash and do no harm.
int trailingBackslashes(const QByteArray &value)
{
    int count = 0;
    for (qsizetype i = value.size() - 1; i >= 0 && value.at(i) == '\\'; --i)
        ++count;
    return count;
}

// Accepts 1 to 16 hex digits, which is what 64 bits hold, with a value other than zero.
bool isHexHandle(QByteArrayView value)
{
    if (value.isEmpty() || value.size() > 16)
        return false;
    bool ok = false;
    const quint64 number = value.toULongLong(&ok, 16);
    if (!ok || number == 0)
        return false;
    // The number parser also takes a prefix, as in 0x1F, so the characters are checked one by one.
    for (char c : value) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool allowedInEmbeddedObject(int code)
{
    return code == 10 || code == 11 || code == 20 || code == 21 || code == 30 || code == 31
        || (code >= 40 && code <= 46) || (code >= 70 && code <= 74) || code == 210 || code == 220
        || code == 230;
}

// Progress through an extension dictionary block: after its opening 102 a 360 handle is due, after
// the handle the closing brace. Other than None it implies that m_depth is above zero.
enum class DictState { None, WaitHandle, WaitClose };

MTextWritePlan refusal(const DxfTextLocation &location, const QString &reason)
{
    MTextWritePlan plan;
    plan.message = QStringLiteral("MTEXT write failed for %1: %2").arg(location.id, reason);
    return plan;
}

QString unsafeBounds()
{
    return QStringLiteral("unsafe text write bounds.");
}

// The range is half-open and must lie within the source. A location without value slots fails too,
// so later steps can count on a last slot.
bool boundsSafe(const DxfTextLocation &location, qint64 sourceSize)
{
    const qint64 start = location.entityStart;
    const qint64 end = location.entityEnd;
    return location.entityType == QLatin1String("MTEXT") && !location.valueSlots.isEmpty() && start >= 0
        && start < end && end <= sourceSize && end - start <= maxRecordBytes;
}

// A line break would end the value's line early and shift the code and value pairs after it.
bool valueSafe(const QByteArray &value)
{
    return value.size() <= maxValueBytes && !value.isEmpty() && !value.contains('\r') && !value.contains('\n');
}

// Walks one MTEXT record, checking that it looks exactly as the text index
// says; what a write plan needs of it is kept in `facts`.
class MTextRecordWalk
{
public:
    explicit MTextRecordWalk(const DxfTextLocation &location)
        : m_location(location)
        , m_missingTail(hasOnlyMTextContinuations(location))
    {
    }

    // Good for one call: the facts are moved out and the walk state is not reset.
    MTextRecordFacts run(const DxfRecordView &view, qint64 sourceSize, const DxfSpanPairList *pairs = nullptr)
    {
        m_facts.reason = check(view, sourceSize, pairs);
        if (m_facts.reason.isEmpty()) {
            m_facts.matched = m_matched;
            m_facts.inEmbedded = m_inEmbedded;
            // The code offset counts from the start of the file, the view from entityStart: 1040
            // in a record at 1000 is byte 40. The bytes are copied because the facts outlive the
            // view's buffer.
            if (m_facts.lastCodeOffset >= 0)
                m_facts.lastCodeLine = m_record
                                           .sliced(m_facts.lastCodeOffset - m_location.entityStart,
                                                   m_facts.lastCodeLength)
                                           .toByteArray();
        } else {
            m_facts.sourceRun.clear();
            m_facts.lastCodeLine.clear();
        }
        return std::move(m_facts);
    }

private:
    QString check(const DxfRecordView &view, qint64 sourceSize, const DxfSpanPairList *pairs);
    template <typename PairReader>
    QString walkRecord(PairReader &reader);
    QString walkPair(const DxfSpanPair &pair);

    const DxfTextLocation &m_location;
    const bool m_missingTail;

    int m_depth = 0;
    DictState m_dict = DictState::None;
    bool m_dictSeen = false;
    bool m_lastWasHandle = false;
    bool m_handleSeen = false;
    bool m_handleVerified = false;
    bool m_subclassSeen = false;
    bool m_mtextSubclassSeen = false;
    // Refers to bytes of the pairs, which must stay alive until the walk ends.
    QByteArrayView m_lastSubclass;
    qsizetype m_matched = 0;
    bool m_group1Matched = false;
    bool m_lastMatchedGroup1 = false;
    // Set once something other than text follows the run; a later group 1 or 3 is then refused.
    bool m_runClosed = false;
    bool m_xdataSeen = false;
    bool m_inEmbedded = false;
    int m_embeddedPairs = 0;
    bool m_embedded70Seen = false;
    // A reason that is held back: it refuses the record only if an Embedded Object follows a run
    // without group 1. Otherwise the oddity is tolerated.
    QString m_carried;
    QByteArrayView m_record;
    MTextRecordFacts m_facts;
};

QString MTextRecordWalk::check(const DxfRecordView &view, qint64 sourceSize, const DxfSpanPairList *pairs)
{
    const qint64 start = m_location.entityStart;
    // Must come before the view is used, since walked() hands in an empty one when the bounds
    // fail.
    if (!boundsSafe(m_location, sourceSize))
        return unsafeBounds();
    switch (view.error) {
    case DxfRecordView::Error::None:
        break;
    case DxfRecordView::Error::SourceUnavailable:
        return QStringLiteral("indexed source is unavailable or changed size.");
    case DxfRecordView::Error::Incomplete:
        return QStringLiteral("incomplete entity record.");
    }
    m_record = view.record;
    const QByteArrayView after = view.after;

    // The bytes behind the record must begin with a group 0 pair, which shows that entityEnd is a
    // real entity boundary and not a cut inside this one.
    DxfSpanPair pair;
    QString error;
    {
        DxfSpanPairs reader(after);
        if (!reader.next(&pair, &error) || pair.code != 0)
            return QStringLiteral("unverified entity end boundary.");
    }

    // Both readers must give offsets from the start of the file, because walkPair compares them
    // with the slots.
    if (pairs) {
        DxfSpanPairReplay reader(*pairs);
        return walkRecord(reader);
    }
    DxfSpanPairs reader(m_record, start);
    return walkRecord(reader);
}

template <typename PairReader>
QString MTextRecordWalk::walkRecord(PairReader &reader)
{
    DxfSpanPair pair;
    QString error;
    if (!reader.next(&pair, &error) || pair.code != 0 || pair.value.trimmed().toByteArray().toUpper() != "MTEXT")
        return QStringLiteral("unverified entity start boundary.");

    bool readerFailed = false;
    for (;;) {
        // False means either the end or a read error; the error text tells them apart. The failure
        // is only noted here, so an unclosed group is reported first.
        if (!reader.next(&pair, &error)) {
            readerFailed = !error.isEmpty();
            break;
        }
        const QString reason = walkPair(pair);
        if (!reason.isEmpty())
            return reason;
    }

    if (m_depth > 0)
        return QStringLiteral("unclosed application-data group.");
    // Every indexed slot must have been met, and the run must end in group 1 unless the index
    // lists continuations alone. An Embedded Object needs at least two pairs.
    if (readerFailed || !m_handleVerified || m_matched != m_location.valueSlots.size()
        || (!m_missingTail && !m_lastMatchedGroup1) || (m_inEmbedded && m_embeddedPairs < 2))
        return QStringLiteral("incomplete or inconsistent text record.");
    return {};
}

// One step of the state machine; an empty result means go on. The order of the tests matters:
// application data, XDATA and the embedded object are dealt with first, so their pairs are never
// taken for the entity's own handle, subclass or text.
QString MTextRecordWalk::walkPair(const DxfSpanPair &pair)
{
    const int c = pair.code;
    const QByteArrayView trimmed = pair.value.trimmed();

    if (c == 0)
        return QStringLiteral("unexpected entity boundary inside MTEXT.");

    if (c == 360 && m_dict == DictState::WaitHandle) {
        if (!isHexHandle(trimmed))
            m_carried = QStringLiteral("invalid extension dictionary handle before embedded MTEXT.");
        m_dict = DictState::WaitClose;
        return {};
    }

    // A dictionary block that departs from handle, then closing brace, replaces the held reason,
    // and the branches below store it in m_carried.
    const QString reason = m_dict != DictState::None
        ? QStringLiteral("invalid extension dictionary group before embedded MTEXT.")
        : m_carried;
    if (m_dict == DictState::WaitClose && c == 102) {
        m_dict = DictState::None;
        if (trimmed == "}") {
            --m_depth;
            return {};
        }
    }

    if (c == 102) {
        if (m_xdataSeen || (m_missingTail && m_inEmbedded))
            return QStringLiteral("ambiguous application-data scope.");
        // Only a first dictionary block that follows the handle, outside other groups, passes
        // without a held reason, and only in a record lacking group 1.
        if (trimmed == "{ACAD_XDICTIONARY" && m_missingTail && m_depth == 0 && m_lastWasHandle && !m_dictSeen) {
            m_depth = 1;
            m_dict = DictState::WaitHandle;
            m_dictSeen = true;
            m_carried = reason;
        } else {
            m_carried = reason.isEmpty()
                ? QStringLiteral("unsupported application-data group before embedded MTEXT.")
                : reason;
            if (m_matched > 0)
                m_runClosed = true;
            if (trimmed.startsWith('{'))
                ++m_depth;
            else if (trimmed == "}" && m_depth > 0)
                --m_depth;
            else
                return QStringLiteral("ambiguous application-data scope.");
            m_dict = DictState::None;
        }
        m_xdataSeen = false;
        return {};
    }

    // Other codes in the block are passed over, so a group 5 in here is not checked against the
    // entity handle.
    if (m_depth > 0) {
        if (c == 1 || c == 3 || c >= 1000 || c == 101)
            return QStringLiteral("ambiguous application-data text scope.");
        m_carried = reason;
        m_dict = DictState::None;
        return {};
    }

    if (c >= 1000) {
        if (m_missingTail && m_inEmbedded)
            return QStringLiteral("ambiguous embedded-object payload.");
        // From here on only further XDATA may follow; another code is refused.
        m_xdataSeen = true;
        if (m_matched > 0)
            m_runClosed = true;
        return {};
    }
    if (m_xdataSeen)
        return QStringLiteral("ambiguous text or geometry after XDATA.");

    if (c == 101) {
        if (m_inEmbedded)
            return QStringLiteral("duplicate Embedded Object marker.");
        if (trimmed != "Embedded Object")
            return QStringLiteral("unsupported group 101 marker.");
        // The held reason takes effect here, as the embedded tail is where such a record gets its
        // special suffix.
        if (m_missingTail && !m_carried.isEmpty())
            return m_carried;
        if (!m_handleVerified || m_matched < 1 || (m_missingTail && !m_mtextSubclassSeen)
            || m_matched != m_location.valueSlots.size()
            || !(m_lastSubclass.isEmpty() || m_lastSubclass == "AcDbMText"))
            return QStringLiteral("Embedded Object follows an unverified primary text run.");
        m_inEmbedded = true;
        m_runClosed = true;
        return {};
    }

    if (m_inEmbedded) {
        if (c == 1 || c == 3)
            return QStringLiteral("text group inside Embedded Object.");
        // The payload must open with its single group 70: 70, 10, 20 passes, while 10, 70 or a
        // second 70 is refused.
        const bool first = m_embeddedPairs == 0;
        if (!allowedInEmbeddedObject(c) || (first && c != 70) || (!first && c == 70 && m_embedded70Seen))
            return QStringLiteral("ambiguous embedded-object payload.");
        if (c == 70)
            m_embedded70Seen = true;
        ++m_embeddedPairs;
        return {};
    }

    m_lastWasHandle = c == 5;
    if (c == 5) {
        const QString handle = QString::fromLatin1(trimmed).toUpper();
        if (m_handleSeen || handle != m_location.id.trimmed().toUpper())
            return QStringLiteral("entity handle does not match the text index.");
        m_handleSeen = true;
        m_handleVerified = true;
    } else if (c == 100) {
        // Markers are optional, but those present must come before the text, AcDbEntity ahead of
        // AcDbMText and neither twice.
        bool inOrder = false;
        if (m_matched == 0) {
            if (trimmed == "AcDbMText")
                inOrder = !m_mtextSubclassSeen;
            else if (trimmed == "AcDbEntity")
                inOrder = !m_subclassSeen;
        }
        if (!inOrder) {
            if (!m_missingTail)
                return QStringLiteral("ambiguous primary text subclass.");
            m_carried = QStringLiteral("ambiguous primary text subclass.");
        }
        m_lastSubclass = trimmed;
        m_subclassSeen = true;
        if (trimmed == "AcDbMText")
            m_mtextSubclassSeen = true;
    }

    // The text pairs must be adjacent, so any other code after the first of them closes the run.
    if (c != 1 && c != 3) {
        if (m_matched > 0)
            m_runClosed = true;
        return {};
    }

    const DxfValueSlots &slots = m_location.valueSlots;
    // With the slot check below, this admits 3, 3, 1 or, without a tail, 3, 3; nothing may follow
    // a group 1.
    if (!m_handleVerified || m_group1Matched || m_runClosed
        || !(m_lastSubclass.isEmpty() || m_lastSubclass == "AcDbMText") || m_matched >= slots.size())
        return QStringLiteral("text slots do not form one primary text run.");
    const DxfValueSlot &slot = slots.at(m_matched);
    if (slot.groupCode != c || slot.offset != pair.valueOffset || slot.length != pair.valueLength)
        return QStringLiteral("continuation offsets do not match the source record.");
    ++m_matched;
    m_lastMatchedGroup1 = c == 1;
    if (c == 1)
        m_group1Matched = true;
    // Joined as raw bytes and decoded later in one go, so a character or escape split between two
    // chunks is still read whole.
    m_facts.sourceRun += pair.value;
    m_facts.lastCodeOffset = pair.codeOffset;
    m_facts.lastCodeLength = pair.codeLength;
    return {};
}

// Leaves the shared facts untouched, so one record can be planned repeatedly with different
// values.
MTextWritePlan planFromFacts(const DxfTextLocation &location, const MTextRecordFacts &facts,
                             const QByteArray &newValue)
{
    QByteArray value = newValue;
    const QString text = decodeValue(value);
    const qint64 n = text.size();
    const QStringList codes = inlineFormatCodes(text);
    const bool missingTail = hasOnlyMTextContinuations(location);
    const bool embeddedTail = missingTail && facts.inEmbedded;

    // Padding is needed before an embedded object in a record without group 1, or when a value
    // without codes fills whole chunks, such as 500 characters.
    if (embeddedTail || (codes.isEmpty() && n % chunkChars == 0)) {
        if (trailingBackslashes(value) % 2 == 1)
            return refusal(location, QStringLiteral("unsafe replacement suffix escape."));
        const QString source = decodeValue(facts.sourceRun);
        qint64 q = n;
        if (!codes.isEmpty()) {
            // The length shift below is trusted only if both texts carry the same codes in the
            // same order.
            if (inlineFormatCodes(source) != codes)
                return refusal(location, QStringLiteral("ambiguous replacement formatting for embedded tail."));
            // Adds the room the source left unused in its chunks: with 2 slots, 480 source
            // characters and 300 new ones, q is 300 + 500 - 480 = 320.
            q = n + qint64(chunkChars) * facts.matched - source.size();
        }
        QByteArray suffix = embeddedTail ? QByteArray("{}") : mtextPlainBoundarySuffix(value);
        // Neither length may end on a chunk boundary. With n and q at 248 the first pair of braces
        // gives 250, so a second is added and the result is 252.
        while ((q + suffix.size()) % chunkChars == 0 || (n + suffix.size()) % chunkChars == 0)
            suffix += "{}";
        if (q <= 0 || value.size() + suffix.size() > maxValueBytes)
            return refusal(location, QStringLiteral("unsafe embedded-tail replacement length."));
        value += suffix;
    }

    MTextWritePlan result;
    if (missingTail) {
        QByteArray codeLine = facts.lastCodeLine;
        // Only a lone 3 with optional padding is accepted, so exchanging one character keeps the
        // line's length and layout.
        if (codeLine.trimmed() != "3")
            return refusal(location, QStringLiteral("unsupported continuation code representation."));
        // The last continuation becomes the group 1 that ends the text. This edit is listed ahead
        // of slots with smaller offsets, so the list is not in file order.
        codeLine[codeLine.indexOf('3')] = '1';
        result.edits.append(DxfByteEdit{facts.lastCodeOffset, facts.lastCodeLength, codeLine});
    }
    const DxfValueSlots &slots = location.valueSlots;
    for (qsizetype i = 0; i < slots.size(); ++i) {
        const DxfValueSlot &slot = slots.at(i);
        // The whole value goes into the last slot and the others are emptied: slots 3, 3, 1 become
        // empty, empty, value. It is not split into chunks again.
        result.edits.append(DxfByteEdit{slot.offset, slot.length, i + 1 == slots.size() ? value : QByteArray()});
    }
    result.ok = true;
    return result;
}

} // namespace

MTextRecordWalks::MTextRecordWalks(DxfRecordPass &pass)
    : m_pass(pass)
{
}

void MTextRecordWalks::visit(const DxfTextLocation &location, const DxfRecordView &view,
                             const DxfSpanPairList *pairs)
{
    // The key is the address, so locations must neither move nor be destroyed while this object is
    // in use. A second visit changes nothing.
    if (location.entityType == QLatin1String("MTEXT") && m_walked.find(&location) == m_walked.end())
        m_walked.emplace(&location, MTextRecordWalk(location).run(view, m_pass.sourceSize(), pairs));
}

const MTextRecordFacts &MTextRecordWalks::walked(const DxfTextLocation &location)
{
    // Plans and checks may ask from two threads once the pass is over.
    const std::lock_guard lock(m_walkedMutex);
    auto found = m_walked.find(&location);
    if (found == m_walked.end()) {
        // Backs the view for the length of this walk only; the facts hold their own copies.
        QByteArray storage;
        const DxfRecordView view = boundsSafe(location, m_pass.sourceSize()) ? m_pass.readOne(location, &storage)
                                                                             : DxfRecordView();
        found = m_walked.emplace(&location, MTextRecordWalk(location).run(view, m_pass.sourceSize())).first;
    }
    // The reference stays valid after the lock is released, since inserting into an unordered_map
    // does not move its elements.
    return found->second;
}

MTextWritePlan MTextRecordWalks::plan(const DxfTextLocation &location, const QByteArray &value)
{
    // Checked before the walk, so an unwritable value costs no read of the record.
    if (!boundsSafe(location, m_pass.sourceSize()) || !valueSafe(value))
        return refusal(location, unsafeBounds());
    const MTextRecordFacts &facts = walked(location);
    if (!facts.reason.isEmpty())
        return refusal(location, facts.reason);
    return planFromFacts(location, facts, value);
}

MTextWritePlan MTextRecordWalks::validate(const DxfTextLocation &location)
{
    const MTextRecordFacts &facts = walked(location);
    if (!facts.reason.isEmpty())
        return refusal(location, facts.reason);
    MTextWritePlan plan;
    plan.ok = true;
    return plan;
}

MTextWritePlan planMTextWrite(QFile &file, qint64 sourceSize, const DxfTextLocation &location,
                              const QByteArray &value)
{
    DxfRecordPass pass(file.fileName(), sourceSize);
    return MTextRecordWalks(pass).plan(location, value);
}

MTextWritePlan validateMTextSource(QFile &file, qint64 sourceSize, const DxfTextLocation &location)
{
    DxfRecordPass pass(file.fileName(), sourceSize);
    return MTextRecordWalks(pass).validate(location);
}

MTextWritePlan planMissingMTextTail(const QString &path, qint64 sourceSize, const DxfTextLocation &location,
                                    const QByteArray &value)
{
    if (!hasOnlyMTextContinuations(location)) {
        MTextWritePlan plan;
        plan.message = QStringLiteral("MTEXT write failed for %1: not a missing-tail record.").arg(location.id);
        return plan;
    }
    // Carries the path only; it is not opened here, and the pass reads by name.
    QFile file(path);
    return planMTextWrite(file, sourceSize, location, value);
}

bool hasOnlyMTextContinuations(const DxfTextLocation &location)
{
    if (location.entityType != QLatin1String("MTEXT") || location.valueSlots.isEmpty())
        return false;
    for (const DxfValueSlot &slot : location.valueSlots) {
        if (slot.groupCode != 3)
            return false;
    }
    return true;
}

// Measures the decoded text: 250 plain characters give the braces, 249 or 251 give nothing, nor do
// 250 that include a formatting code.
QByteArray mtextPlainBoundarySuffix(const QByteArray &value)
{
    const QString text = decodeValue(value);
    if (text.isEmpty() || text.size() % chunkChars != 0 || !inlineFormatCodes(text).isEmpty())
        return {};
    return trailingBackslashes(value) % 2 == 1 ? QByteArray() : QByteArray("{}");
}
