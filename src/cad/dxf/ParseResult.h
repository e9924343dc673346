#pragma once

#include "cad/dxf/CadAxisSegment.h"
#include "cad/dxf/CadFailureKind.h"
#include "cad/dxf/DxfFileStamp.h"
#include "cad/dxf/DxfReadError.h"
#include "cad/dxf/DxfTextLocation.h"
#include "records/TextEntity.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// One parsed drawing. Shared read-only (std::shared_ptr<const ParseResult>);
// `entities` and `textLocations` always have the same length and order.
struct ParseResult
{
    bool success = false;
    QString errorMessage;
    CadFailureKind failureKind = CadFailureKind::Unclassified; // read only when !success
    // Kind and place of a failure of the DXF stream or its structure (null
    // for other failures); errorMessage is its message.
    DxfReadError readError;
    // Damage the read went past (a missing ENDSEC or EOF, an unknown code
    // page): the drawing was read, and the user should hear of it.
    QList<DxfReadError> warnings;
    QList<TextEntity> entities;
    int entityCount = 0;
    qint64 elapsedMs = 0;
    QString dxfVersion;              // $ACADVER as written, "unknown" when absent
    QString indexedDxfPath;          // the file the text index describes
    QString sourcePath;              // the user's input (DXF or DWG)
    qint64 indexedSize = -1;
    QByteArray indexedSha256;        // raw 32-byte digest of the indexed bytes
    // The indexed file as it was when hashed (invalid for memory input or
    // a file that changed while read): a write that finds the same settled
    // stamp copies the file without hashing it again.
    DxfFileStamp indexedStamp;
    QList<DxfTextLocation> textLocations;
    QList<CadAxisSegment> axisSegments;
    quint64 maxHandle = 0;
    // The reader numbers records without a handle 1, 2, ... in file order:
    // the number of the last one that gave a text (0: none).
    quint64 syntheticIds = 0;
    int handseedGroupCode = -1;
    qint64 handseedValueOffset = -1;
    qint64 handseedValueLength = 0;
    bool fromConverterSnapshot = false;
    // Keeps a converter snapshot's folder (and its "snapshot.dxf") alive for
    // as long as any copy of this result lives; null for a native parse.
    std::shared_ptr<QTemporaryDir> snapshotDirectory;
};
