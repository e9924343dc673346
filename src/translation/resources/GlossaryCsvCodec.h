#pragma once

#include "records/GlossaryTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct GlossaryCsvDecodeResult
{
    QList<GlossaryTerm> terms; // accepted records, file order
    QStringList messages;      // one per skipped record and per limited priority
    int skipped = 0;
    QString error;             // the whole file was refused; terms is then empty
};

// Glossary terms to and from CSV files as spreadsheet programs and text
// editors write them. Stateless.
class GlossaryCsvCodec
{
public:
    GlossaryCsvCodec() = delete;

    // UTF-8 with byte-order mark, every field quoted, CR LF, formula-like
    // fields guarded by a leading zero-width space.
    static QByteArray encode(const QList<GlossaryTerm> &terms);
    // UTF-8 (with or without mark), UTF-16 with mark, or GB18030/GBK.
    static GlossaryCsvDecodeResult decode(const QByteArray &bytes);

    // One field as encode() writes it: quoted, quotes doubled, a leading
    // =, +, - or @ guarded so that spreadsheets do not run it as a formula.
    // Shared by every CSV file the application writes from outside text.
    static QString quoteField(const QString &field);
};
