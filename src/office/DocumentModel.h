#pragma once

#include "DocumentUnitDisposition.h"

#include <QList>
#include <QString>
#include <QStringList>

// The text of one Office file as extraction sees it. A unit's key
// "PART#LOCATION#INDEX" is how planning, the engine and the rewrite refer to
// the same text.

enum class DocumentKind : qint32 { Docx = 0, Xlsx = 1, Pptx = 2, Unsupported = 3 };

// AnchorParagraph: the own text of a Word paragraph that holds another (the
// one anchoring a text box), numbered among such paragraphs. HeaderFooter: a
// worksheet's header or footer, its "&" codes standing as "{{n}}".
enum class DocumentUnitLocation : qint32 {
    Paragraph = 0,
    SharedString = 1,
    InlineString = 2,
    SheetName = 3,
    AnchorParagraph = 4,
    HeaderFooter = 5
};

enum class DocumentUnitKind : qint32 { Body = 0, SheetName = 1, Comment = 2, Notes = 3 };

struct DocumentTextUnit
{
    QString partPath;
    DocumentUnitLocation location = DocumentUnitLocation::Paragraph;
    DocumentUnitKind kind = DocumentUnitKind::Body;
    qint64 index = 0;   // among all elements of its sort in the part, units or not
    QString text;       // always holds a letter
    // The leading text of the unit before it in the same part, for a
    // paragraph (that unit's own text when short enough, so shared with it).
    QString previous;

    // Made when asked, not stored: a document of tiny texts held more in keys
    // than in the texts themselves.
    QString key() const { return keyOf(partPath, location, index); }
    static QString keyOf(const QString &part, DocumentUnitLocation location, qint64 index);

    // What the unit's place says of it: "part=PART" for a paragraph, the
    // sort of cell text otherwise.
    QString contextHead() const;
    // The context sent with the text: "HEAD; previous=PREVIOUS", or the head
    // alone without a previous text.
    QString context() const
    {
        return previous.isEmpty() ? contextHead() : contextHead() + QStringLiteral("; previous=") + previous;
    }

    bool operator==(const DocumentTextUnit &other) const = default;
};

Q_DECLARE_TYPEINFO(DocumentTextUnit, Q_RELOCATABLE_TYPE);

struct DocumentModel
{
    DocumentKind kind = DocumentKind::Unsupported;
    QList<DocumentTextUnit> units;
    QStringList partPaths;
    qint64 fileSize = 0;
    bool ok = false;
    QString error;
};
