#pragma once

#include "office/OoxmlXmlTree.h"

class OoxmlPackage;

#include <QList>
#include <QString>

#include <functional>
#include <vector>

// Reading rules shared by extraction and the rewrite, so that both find the
// same elements and the same texts.
namespace OoxmlText {

// The node itself when it is an element with that local name, then every such
// descendant, in document order.
QList<qint32> elementsNamed(const OoxmlXmlTree &tree, qint32 node, QStringView localName);

// The paragraphs ("p") under the document element, each list in document
// order: the leaves hold no other paragraph; the anchors hold another (a
// Word paragraph anchoring a text box), and their own runs are read without
// the paragraphs inside.
struct Paragraphs
{
    QList<qint32> leaves;
    QList<qint32> anchors;
};
Paragraphs paragraphs(const OoxmlXmlTree &tree);

// The header and footer elements of a worksheet ("oddHeader", "oddFooter",
// "evenHeader", "evenFooter", "firstHeader", "firstFooter" of "headerFooter"),
// under the sheet and under its custom views, in document order.
QList<qint32> headerFooterElements(const OoxmlXmlTree &tree);

// A header or footer string cut into its "&" codes (kept byte for byte) and
// the text between them ("&&" read as "&").
struct HeaderFooterText
{
    QStringList codes;
    // The text with each code standing as "{{n}}", n from 1; empty when the
    // text itself holds "{{", which would read as a code.
    QString text;
};
HeaderFooterText splitHeaderFooter(const QString &value);
// The header string of `translation` (a text of "{{n}}" marks as made from
// `source`): the codes back in place and "&" doubled. Empty when a mark is
// missing, repeated, unknown or out of order.
QString joinHeaderFooter(const HeaderFooterText &source, const QString &translation);

// The text of a paragraph, "si" or "is": runs, tabs and breaks, leaving out
// hidden runs, deleted and moved-away text and properties; trailing tabs go,
// and a tab that spaces out a CJK label ("日\t期：") is dropped.
QString unitText(const OoxmlXmlTree &tree, qint32 element);

// The same, for many elements of one tree: looks the names up once.
class UnitTextReader
{
public:
    explicit UnitTextReader(const OoxmlXmlTree &tree);
    // With `textElements`, also the "t" elements read, in reading order.
    QString text(qint32 element, QList<qint32> *textElements = nullptr) const;

private:
    const OoxmlXmlTree &m_tree;
    qint32 m_run, m_runProperties, m_vanish, m_webHidden, m_deleted, m_movedFrom, m_paragraph;
    qint32 m_paragraphProperties, m_tab, m_lineBreak, m_carriageReturn, m_textElement;
    mutable std::vector<qint32> m_resume;
    mutable QString m_raw; // reused across calls: one exact allocation per text
};

// What one package may hold: a parsed element costs some 50 bytes and a
// one-letter text about 1 KB in all (its elements, unit and translation), so
// a package of a million such paragraphs would take well over a gigabyte. Within these
// limits a write stays under 1 GiB (399,000 such paragraphs or short cell
// strings peak at some 410 MB under doctool office apply, in either layout);
// beyond them the task is refused with one of the messages below.
inline constexpr qint64 packageElementLimit = 8'000'000;
inline constexpr qsizetype packageUnitLimit = 400'000;
// Long texts weigh by their characters: each is held as read, with its
// context, as answered, as restored and as written. 399,000 paragraphs of 98
// Chinese characters (39 million) translated into English, whose answers run
// four times as long, peaked at 1.05 GiB through the whole task; within this
// limit such a task stays under 1 GiB.
inline constexpr qint64 packageCharacterLimit = 30'000'000;
QString tooManyElementsMessage();
QString tooManyUnitsMessage();
QString tooMuchTextMessage();

// Elements the parts of one package may still hold; a part that would pass
// the limit is refused before it is parsed.
struct ElementBudget
{
    qint64 left = packageElementLimit;
};

// Start tags in `bytes` (a "<" not followed by "/", "?" or "!").
qint64 countElements(const QByteArray &bytes);

// Reads and parses one part as extraction and the rewrite do: a missing part
// fails like a broken one. False with `*message` set on failure.
// A part an extraction kept (keepParsedPart) is handed over instead, once.
// With `budget`, a part holding more elements than it has left is refused
// (tooManyElementsMessage) and the others are taken from it.
bool loadPart(const OoxmlPackage &package, const QString &part, OoxmlXmlTree *tree, QString *message,
              ElementBudget *budget = nullptr);
// Keeps the unedited tree of one part for the write that usually follows an
// extraction in the same process, so the largest part is not parsed twice.
// One tree is kept at a time; it is handed over only while the package file
// keeps its size and modification time.
void keepParsedPart(const OoxmlPackage &package, const QString &part, OoxmlXmlTree &&tree);
void forgetParsedPart();

// Calls `visit`(cell, index) for every cell ("c" with t="s") of a sheet that
// shows a shared string, with the index its "v" holds (cells without a
// readable index are passed over).
void forEachSharedStringCell(const OoxmlXmlTree &sheet, const std::function<void(qint32, qint64)> &visit);

// True when the text holds a Unicode letter (\p{L}).
bool hasLetter(const QString &text);

} // namespace OoxmlText
