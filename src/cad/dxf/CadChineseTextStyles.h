#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/DxfSpanPairs.h"
#include "cad/dxf/ParseResult.h"

#include <QByteArray>
#include <QList>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

#include <optional>
#include <unordered_map>
#include <vector>

class DxfLocationIndex;
class DxfRecordPass;
class MTextRecordWalks;
struct DxfRecordView;

// One translated entity that may need a Chinese-capable text style.
struct CadChineseFontTarget
{
    QString handle;          // the entity's id as the writer keys it
    QString text;            // the text that will be written for it
    bool patchEntity = true; // false: only report the style name
    bool reportStyle = true; // false: leave it out of styleOfTarget
};

// A target whose handle and text stay the caller's: a dense drawing's
// writer hands its placements' strings over without copying them.
struct CadChineseFontTargetView
{
    const QString &handle;
    const QString &text;
    bool patchEntity = true;
    bool reportStyle = true;
};

// Edits that add one Chinese-capable STYLE per Latin-only source style and
// point the translated entities at it.
struct CadChineseFontPlan
{
    DxfByteEdits edits;
    // Per target, in the targets' order, its new style's index in
    // styleNames, or -1 (sized to the targets).
    std::vector<qint32> styleOfTarget;
    QList<QByteArray> styleNames;
    quint64 maxHandle = 0;                   // highest handle in use after the plan
    // Keys of the texts given Chinese in a style that may not draw it, for
    // which no Chinese-capable style could be added.
    QStringList unstyled;
};

// Where each styled text record names its style (group 7) or may have one
// inserted, gathered during the writer's pass over the records; a record
// the pass did not visit is read on its own.
class CadEntityStyleSlots
{
public:
    struct Slot
    {
        QByteArray style;          // trimmed group 7, or "STANDARD"
        qint64 slotOffset = -1;    // value line of group 7
        qint64 slotLength = 0;
        qint64 insertOffset = -1;  // code line of the first text group, when there is no group 7
    };

    // Keeps the slots of `locations`' own entries (a parse's list, which must
    // outlive this) in a table by position rather than a hash by address.
    void indexBy(const QList<DxfTextLocation> &locations);

    void visit(const DxfTextLocation &location, const DxfRecordView &view);
    // As `visit`, and `walks.visit` of the same record, with one read of
    // its pairs for both.
    void visitWith(MTextRecordWalks &walks, const DxfTextLocation &location, const DxfRecordView &view);
    // False when the record cannot be read with certainty.
    bool slotOf(const DxfTextLocation &location, const DxfRecordPass &pass, Slot *slot);

private:
    void scan(const DxfTextLocation &location, const DxfRecordView &view, const DxfSpanPairList *pairs);
    // Null while the location has not been scanned.
    std::optional<Slot> *stored(const DxfTextLocation &location);
    std::optional<Slot> &store(const DxfTextLocation &location, std::optional<Slot> slot);

    std::unordered_map<const DxfTextLocation *, std::optional<Slot>> m_slots;
    const DxfTextLocation *m_tableBase = nullptr;
    std::vector<std::optional<Slot>> m_table; // by position from m_tableBase
    std::vector<bool> m_tableSeen;
    std::vector<QByteArray> m_names;          // style names met, shared by the slots
    DxfSpanPairList m_pairs; // of the record being visited
};

// The front of the indexed DXF that a plan reads (its line end and STYLE
// table), read on a second thread from construction on, when a plan for
// `texts` (the translations) may get that far; handed to
// planCadChineseFonts, which takes it instead of reading it. Writers start
// it before reading their records. `parse` must outlive this.
class CadStyleTableAhead
{
public:
    CadStyleTableAhead(const ParseResult &parse, const QStringList &texts);
    ~CadStyleTableAhead();
    CadStyleTableAhead(const CadStyleTableAhead &) = delete;
    CadStyleTableAhead &operator=(const CadStyleTableAhead &) = delete;

    struct Scan;
    const Scan &take(); // waits for the scan; reads it now when not started

private:
    struct Work;
    std::unique_ptr<Work> m_work;
};

// Font of the styles the plan adds.
inline constexpr char cadChineseFontFile[] = "PingFang.ttc";
inline constexpr char cadChineseFontFamily[] = "PingFang SC";
// Big font of the styles added to R11/R12 drawings (GB 2312 SHX).
inline constexpr char cadChineseBigFont[] = "gbcbig.shx";
// The writers' warning for a plan's `unstyled` texts; empty when none.
QString cadUnstyledChineseWarning(const QStringList &unstyled);

// Plans the style edits for the targets; reads the indexed DXF, changes
// nothing. A drawing it cannot read with certainty keeps its styles.
// `handseed` is a lower bound for new handles. `walks` and `styles`, when
// given, hold what the writer's pass found in the target records; otherwise
// the plan makes its own pass over them. `locations`, when given, is the
// writer's index of `parse`; `ahead`, when given, the front of `parse`'s
// file read ahead.
CadChineseFontPlan planCadChineseFonts(const ParseResult &parse, QList<CadChineseFontTarget> targets,
                                       quint64 handseed, MTextRecordWalks *walks = nullptr,
                                       CadEntityStyleSlots *styles = nullptr,
                                       const DxfLocationIndex *locations = nullptr,
                                       CadStyleTableAhead *ahead = nullptr);
CadChineseFontPlan planCadChineseFonts(const ParseResult &parse, const std::vector<CadChineseFontTargetView> &targets,
                                       quint64 handseed, MTextRecordWalks *walks, CadEntityStyleSlots *styles,
                                       const DxfLocationIndex *locations, CadStyleTableAhead *ahead);

// Font facts of a text style, for the bilingual layout's ink measures.
struct CadStyleFont
{
    QString fontFile;            // group 3
    QString bigFont;             // group 4
    bool chineseCapable = false; // shows Chinese as it stands (no new style needed)
};

// The drawing's text styles by trimmed, upper-cased name; empty when the
// STYLE table cannot be read with certainty (the plan then adds no style).
QHash<QString, CadStyleFont> readCadStyleFonts(const ParseResult &parse);

// Whether the text holds a special code ("%%" and three digits, "%<", or
// "\M+" with a digit 1-5 and four hex digits): 1 or 0, found without a
// regular expression; -1 where the text is not plain enough to tell (a
// surrogate, or a non-ASCII character where a digit may stand).
int cadSpecialCodeByHand(const QString &text);
