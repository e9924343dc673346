#pragma once

#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfValueSlot.h"
#include "cad/dxf/ParseResult.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

class QTextCodec;
struct CadContrastPlacement;

// What follows an edit's tag in messages: a text's height edits are tagged
// by its key, without a string made for each.
enum class CadContrastTagSuffix : quint8 { None, Height, InlineHeight };

// One byte edit of the indexed DXF planned by the bilingual writer.
struct CadContrastEdit
{
    qint64 offset = 0;
    qint64 length = 0;
    QByteArray bytes;
    QString tag;        // names the edit in messages, with tagSuffix
    bool active = true; // false: withdrawn, dropped before sorting
    CadContrastTagSuffix tagSuffix = CadContrastTagSuffix::None;

    // The tag as messages show it.
    QString name() const;
};

Q_DECLARE_TYPEINFO(CadContrastEdit, Q_RELOCATABLE_TYPE);

// An edit's tag as messages show it: `tag` with its suffix.
QString contrastEditName(const QString &tag, CadContrastTagSuffix suffix);

// From AC1021 on values are UTF-8; from AC1012 on entities carry group 100
// subclass markers. Any other version text gives false.
bool dxfVersionUsesUtf8(const QString &version);
bool dxfVersionHasSubclassMarkers(const QString &version);

// New texts go without handles (after every text, so that the reader
// numbers them next) into a drawing without any, and into one before R13
// whose header keeps no $HANDSEED.
bool contrastRecordsWithoutHandles(const ParseResult &parse);

// CR LF, CR and LF become "\P".
QString mtextParagraphBreaks(const QString &text);

// UTF-8, or printable ASCII and TAB with every other UTF-16 unit as "\U+XXXX".
QByteArray encodeDxfText(const QString &text, bool utf8);

// The lines of a translation that a drawing without MTEXT shows as TEXT
// records of their own: split at "\P" and line breaks, blank lines left out.
QStringList contrastTextLines(const QString &translation);

// The handle of record `line` of a new placement (its first is `handle`),
// and the last handle its records use.
QString contrastRecordHandle(const CadContrastPlacement &placement, qint32 line);
quint64 contrastLastHandle(const CadContrastPlacement &placement);
quint64 contrastLastHandle(quint64 first, qint32 textLines);

// The whole new TEXT or MTEXT record of a placement (the TEXT records of all
// its lines, for a placement of several `textLines`), each pair ended by
// lineEnding. Layer, style and layout names go out through nameCodec (the
// drawing's legacy code page) when the drawing is not UTF-8 and one is
// given, so that they name the drawing's existing table records; else UTF-8.
// Without `withHandle` the record has no group 5, like the records of a
// drawing without handles.
QByteArray buildContrastEntityRecord(const CadContrastPlacement &placement, bool utf8, bool markers,
                                     const QByteArray &lineEnding, QTextCodec *nameCodec = nullptr,
                                     bool withHandle = true);

// Reconciles several requests to change one shared group 40 value: the
// smallest request wins, a slot seen with two lengths keeps its height.
class SharedTextHeightIndex
{
public:
    explicit SharedTextHeightIndex(QList<CadContrastEdit> &edits);

    void reserve(qsizetype slots);
    void requestHeight(const DxfValueSlot &slot, const QString &tag, double height)
    {
        requestHeight(slot, tag, CadContrastTagSuffix::None, height);
    }
    void requestHeight(const DxfValueSlot &slot, const QString &tag, CadContrastTagSuffix suffix, double height);
    const QStringList &warnings() const { return m_warnings; }

private:
    struct Entry
    {
        qsizetype editIndex = -1; // -1: a free table slot
        qint64 slotLength = 0;
        double height = 0.0;
        bool inconsistent = false;
        bool warned = false; // one warning per slot
        bool used() const { return editIndex >= 0; }
    };

    void warn(Entry &entry, const QString &text);
    // Most texts share a few heights: the last one's digits are kept.
    QByteArray digitsOf(double height);

    QList<CadContrastEdit> &m_edits;
    DxfKeyTable<Entry> m_entries; // by slot offset
    QStringList m_warnings;
    bool m_haveLast = false;
    double m_lastHeight = 0.0;
    QByteArray m_lastDigits;
};
