#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

struct zip;
class OoxmlSpool;

// Outcome of reading one part. `kind` says why the bytes are missing; the
// message is what a loader reports for the part.
struct OoxmlPartRead
{
    enum class Kind { Ok, NoSuchPart, TooLarge, Damaged };
    Kind kind = Kind::Ok;
    QByteArray data;
    QString message;

    bool ok() const { return kind == Kind::Ok; }
};

// How much one package object inflates: per part and over all its reads.
struct OoxmlPackageLimits
{
    qint64 partBytes = qint64(256) << 20;
    qint64 packageBytes = qint64(2048) << 20;
};

// An Office Open XML package (DOCX, XLSX, PPTX) opened read-only through
// libzip. The archive stays open for the object's life and every read goes
// through it. One thread at a time per object; distinct objects are independent.
//
// Opening refuses what could harm a copy or a reader: entry names that climb
// out of the package ("../", absolute, drive letters, "\", control bytes),
// duplicates and overlapping entries, encrypted entries and compression
// methods other than stored and deflate. Reads inflate in chunks and stop at
// the declared size and at the size limits below; copied entries are never
// inflated.
class OoxmlPackage
{
public:
    explicit OoxmlPackage(const QString &path, OoxmlPackageLimits limits = {});
    ~OoxmlPackage();
    OoxmlPackage(const OoxmlPackage &) = delete;
    OoxmlPackage &operator=(const OoxmlPackage &) = delete;

    bool isReadable() const { return m_errorMessage.isEmpty(); }
    QString errorMessage() const { return m_errorMessage; }
    QString path() const { return m_path; }

    // True when both names reach one file (a hard link, a symlinked folder, "..").
    static bool namesSameFile(const QString &a, const QString &b);

    // File entries in central-directory order; folders and symbolic links left out.
    QStringList filePaths() const;
    // Uncompressed bytes of the entry with exactly that path; empty when absent or unreadable.
    QByteArray fileData(const QString &path) const;
    OoxmlPartRead readPart(const QString &path) const;

    // Writes a copy in which the entries named in replacedParts carry the given
    // bytes; see the .cpp for the order of steps. `error` must not be null.
    bool writeModified(const QString &outputPath, const QHash<QString, QByteArray> &replacedParts,
                       bool overwrite, QString *error) const;
    // The same with the bytes in spools, read as the archive is written.
    using Replacements = QHash<QString, std::shared_ptr<OoxmlSpool>>;
    bool writeSpooled(const QString &outputPath, const Replacements &replacedParts, bool overwrite,
                      QString *error) const;

private:
    struct Entry
    {
        QByteArray rawName;
        QString path;
        quint64 index = 0;
        quint64 size = 0;
        qint32 method = 0;
        quint32 mtime = 0;
        bool isFile = true;
    };

    bool open();
    bool commitOutput(const QString &tempPath, const QString &outputPath, QString *error) const;

    QString m_path;
    OoxmlPackageLimits m_limits;
    zip *m_archive = nullptr;
    QString m_errorMessage;
    QList<Entry> m_entries;
    QHash<QString, qsizetype> m_fileIndex; // path -> position in m_entries (files only)
    mutable qint64 m_bytesRead = 0;        // counted against m_limits.packageBytes
};
