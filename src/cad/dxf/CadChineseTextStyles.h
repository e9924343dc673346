#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/ParseResult.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class MTextRecordWalks;

// One translated entity that may need a Chinese-capable text style.
struct CadChineseFontTarget
{
    QString handle;          // the entity's id as the writer keys it
    QString text;            // the text that will be written for it
    bool patchEntity = true; // false: only report the style name
};

// Edits that add one Chinese-capable STYLE per Latin-only source style and
// point the translated entities at it.
struct CadChineseFontPlan
{
    DxfByteEdits edits;
    QMap<QString, QByteArray> styleByHandle; // trimmed, upper-cased handle -> new style name
    quint64 maxHandle = 0;                   // highest handle in use after the plan
};

// Font of the styles the plan adds.
inline constexpr char cadChineseFontFile[] = "PingFang.ttc";
inline constexpr char cadChineseFontFamily[] = "PingFang SC";

// Plans the style edits for the targets; reads the indexed DXF, changes
// nothing. A drawing it cannot read with certainty keeps its styles.
// `handseed` is a lower bound for new handles. `walks`, when given, holds
// the writer's reads of the target records (requested before its first use);
// otherwise the plan reads them itself.
CadChineseFontPlan planCadChineseFonts(const ParseResult &parse, QList<CadChineseFontTarget> targets,
                                       quint64 handseed, MTextRecordWalks *walks = nullptr);
