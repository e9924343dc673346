#pragma once

// Bytes written once, in order, and read back: a rewritten part and the
// settled edits of one. Only src/office and its tests include this header.
//
// They stay in memory while small and go to a temporary file once past a
// megabyte: 250,000 rewritten paragraphs make some 60 MB of XML, and
// holding that beside the tree it comes from doubled the peak of a write.

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

class QTemporaryFile;

class OoxmlSpool : public QIODevice
{
public:
    // The file, when one is needed, goes to `folder` (the system's
    // temporary folder when empty) under OoxmlWritePlace's names.
    explicit OoxmlSpool(QString folder = {});
    ~OoxmlSpool() override;

    static constexpr qint64 defaultMemoryLimit = qint64(1) << 20;
    // Bytes kept in memory before the rest goes to the file.
    void setMemoryLimit(qint64 bytes) { m_memoryLimit = bytes; }

    // An empty spool takes `bytes` as written (shared, not copied), in memory.
    void adopt(const QByteArray &bytes);

    bool isSequential() const override { return true; }
    qint64 size() const override { return m_fileSize + m_pending.size(); }
    // False once a write or read of the file failed.
    bool healthy() const { return m_healthy; }
    bool inFile() const { return m_file != nullptr; }

    // Copies `count` bytes from `offset` into `out` (never this spool).
    bool copyTo(qint64 offset, qint64 count, QIODevice &out);
    // Up to `count` bytes from `offset`; fewer at the end.
    qint64 readAt(qint64 offset, char *data, qint64 count);
    QByteArray readAll(qint64 offset, qint64 count);
    // Drops everything from `bytes` on.
    bool truncate(qint64 bytes);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool flushPending();

    QString m_folder;
    qint64 m_memoryLimit = defaultMemoryLimit;
    QByteArray m_pending; // all bytes in memory, or those not yet in the file
    std::unique_ptr<QTemporaryFile> m_file;
    qint64 m_fileSize = 0;
    QByteArray m_cache; // a block of the file read back
    qint64 m_cacheOffset = -1;
    bool m_healthy = true;
};
