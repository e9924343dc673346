#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <vector>

struct DxfTextLocation;

// The bytes of one entity record and of up to lookAhead bytes after it
// (fewer at the end of the source), valid during the visit only.
struct DxfRecordView
{
    enum class Error { None, SourceUnavailable, Incomplete };
    Error error = Error::None;
    QByteArrayView record;
    QByteArrayView after;
};

// Reads the records of chosen text locations of an indexed DXF in one
// buffered forward pass, in file order, and hands each to a visitor: the
// writers' checks and plans of one record then share one read instead of
// a seek, a read and a fresh stream reader each. Not thread-safe.
class DxfRecordPass
{
public:
    // How far past a record's end a view reaches: enough to read the group 0
    // pair that must start there.
    static constexpr qint64 lookAhead = 512;
    static constexpr qint64 maxRecordBytes = 8388608;

    DxfRecordPass(const QString &path, qint64 sourceSize);

    void request(const DxfTextLocation &location);

    // Visits every requested location once (ranges the source cannot hold
    // with Error::Incomplete, all with Error::SourceUnavailable when the file
    // is missing or changed size), in the order of their offsets.
    using Visitor = std::function<void(const DxfTextLocation &location, const DxfRecordView &view)>;
    void run(const Visitor &visit);

    // One record read on its own, for a location that was not requested;
    // the view points into `storage`.
    DxfRecordView readOne(const DxfTextLocation &location, QByteArray *storage) const;

    qint64 sourceSize() const { return m_sourceSize; }

private:
    QString m_path;
    qint64 m_sourceSize = 0;
    std::vector<const DxfTextLocation *> m_requests;
};
