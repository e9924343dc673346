/*
 * Opens an Office package through libzip, checks its entries before serving any, reads parts
 * within size limits and writes a copy with some parts replaced. open() fills m_entries and
 * m_fileIndex, and reading and writing go by them afterwards. m_archive stays open because
 * untouched entries are copied from it, still compressed. A write goes to a temporary file, which
 * is opened again as a package and only then takes the output's name; an older output is kept as a
 * backup until that is done.
 */
#include "office/OoxmlPackage.h"

#include "office/OoxmlMemory_p.h"
#include "office/OoxmlSpool_p.h"
#include "office/OoxmlWritePlace_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QThread>
#include <QUuid>
#include <QtDebug>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

const char *const notReadableZip = "The Office package is not a readable ZIP archive.";
const char *const notOfficePackage = "The archive is not a valid Office Open XML package.";

constexpr qint64 readChunk = 64 * 1024;
// Unix mode values in octal. ZIP keeps the mode in the upper 16 bits of the external attributes,
// hence the shifts by 16 where these are used.
constexpr quint32 unixFileType = 0170000;
constexpr quint32 unixDirectory = 0040000;
constexpr quint32 unixSymlink = 0120000;
constexpr quint32 unixRegular0644 = 0100644;

// Entry names that could leave the output folder or confuse a reader are
// refused: the copy writes every name back as it stands.
bool safeEntryName(const QByteArray &name)
{
    if (name.isEmpty() || name.front() == '/')
        return false;
    // Refuses drive prefixes such as "C:". Setting bit 0x20 folds upper case to lower, so 'C'
    // (0x43) is compared as 'c' (0x63).
    if (name.size() >= 2 && name.at(1) == ':' && ((name.at(0) | 0x20) >= 'a' && (name.at(0) | 0x20) <= 'z'))
        return false;
    for (const char c : name) {
        // As a signed char, the bytes of a UTF-8 name above 0x7f would be negative and pass for
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    QByteArrayView body(name);
    // One closing slash marks a directory entry and is allowed. Only one is cut, so "a//" still
    // ends in an empty segment and is refused.
    if (body.endsWith('/'))
        body.chop(1);
    qsizetype start = 0;
    // The comparison includes the end, so that the empty segment behind a slash is seen: for "a/"
    // the second round starts at 2, finds nothing and refuses the name.
    while (start <= body.size()) {
        qsizetype end = body.indexOf('/', start);
        if (end < 0)
            end = body.size();
        const QByteArrayView segment = body.sliced(start, end - start);
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
        start = end + 1;
    }
    return true;
}

quint16 le16(const uchar *p)
{
    // Put together byte by byte, so neither the host's byte order nor the alignment of p matters.
    return quint16(p[0] | (p[1] << 8));
}

quint32 le32(const uchar *p)
{
    // The upper half is widened before the shift; as an int, a value from 0x8000 up would
    // overflow.
    return quint32(le16(p)) | (quint32(le16(p + 2)) << 16);
}

quint64 le64(const uchar *p)
{
    return quint64(le32(p)) | (quint64(le32(p + 4)) << 32);
}

// libzip hands out names with a NUL turned into a space, so the raw central
// directory is read here to see them. A directory this reader cannot follow
// is left to libzip's own checks.
bool centralDirectoryNameHoldsNul(QFile &file)
{
    // A result of false means only that no NUL was found. It is also the answer for each directory
    // that can't be followed.
    constexpr qint64 eocdSize = 22;
    const qint64 size = file.size();
    if (size < eocdSize)
        return false;
    // The end record is 22 bytes and may be followed by a comment of up to 0xffff bytes, so it has
    // to start within this tail.
    const qint64 tailStart = std::max<qint64>(0, size - (eocdSize + 0xffff));
    if (!file.seek(tailStart))
        return false;
    const QByteArray tail = file.read(size - tailStart);
    qsizetype at = tail.size() - eocdSize;
    const auto *bytes = reinterpret_cast<const uchar *>(tail.constData());
    for (; at >= 0; --at) {
        // Searches backwards and also requires the comment length to reach exactly to the end of
        // the file, so a signature that happens to occur inside the comment is not taken for the
        // record.
        if (le32(bytes + at) == 0x06054b50 && at + eocdSize + le16(bytes + at + 20) == tail.size())
            break;
    }
    if (at < 0)
        return false;
    quint64 directorySize = le32(bytes + at + 12);
    quint64 directoryOffset = le32(bytes + at + 16);
    // A field at its maximum says that the true value is in the ZIP64 record. Its locator takes
    // the 20 bytes just before the end record and holds the record's offset at byte 8.
    if ((directorySize == 0xffffffffu || directoryOffset == 0xffffffffu || le16(bytes + at + 10) == 0xffff)
        && at >= 20 && le32(bytes + at - 20) == 0x07064b50) {
        uchar record[56];
        if (!file.seek(qint64(le64(bytes + at - 20 + 8)))
            || file.read(reinterpret_cast<char *>(record), 56) != 56 || le32(record) != 0x06064b50)
            return false;
        directorySize = le64(record + 40);
        directoryOffset = le64(record + 48);
    }
    // Written as a subtraction because the sum of two 64-bit values from the file could wrap
    // around. The first test keeps the subtraction itself from doing so.
    if (directoryOffset > quint64(size) || directorySize > quint64(size) - directoryOffset
        || !file.seek(qint64(directoryOffset)))
        return false;
    const QByteArray directory = file.read(qint64(directorySize));
    const auto *entry = reinterpret_cast<const uchar *>(directory.constData());
    const auto *end = entry + directory.size();
    // A central header is 46 fixed bytes, then name, extra field and comment, whose lengths stand
    // at 28, 30 and 32.
    while (end - entry >= 46 && le32(entry) == 0x02014b50) {
        const qsizetype nameLength = le16(entry + 28);
        const qsizetype next = 46 + nameLength + le16(entry + 30) + le16(entry + 32);
        if (end - entry < next)
            return false;
        if (std::memchr(entry + 46, 0, size_t(nameLength)))
            return true;
        entry += next;
    }
    return false;
}

// libzip's consistency checks refuse what Office, LibreOffice and Python
// read: bytes after the end record (a text-mode transfer adds one) and local
// headers that carry sizes beside a data descriptor (Info-ZIP, macOS). This
// walk allows those two and nothing else: every entry's local header must
// match its central record, and entries may neither overlap nor run into the
// central directory, which must end where the end record starts. Archives of
// ZIP64 records are left to libzip.
bool soundBeyondStrictChecks(QFile &file)
{
    constexpr qint64 eocdSize = 22;
    constexpr qint64 trailingAllowed = 0x10000;
    const qint64 size = file.size();
    if (size < eocdSize)
        return false;
    // Reaches further back than the search above, by the number of trailing bytes that are
    // tolerated.
    const qint64 tailStart = std::max<qint64>(0, size - (eocdSize + 0xffff + trailingAllowed));
    if (!file.seek(tailStart))
        return false;
    const QByteArray tail = file.read(size - tailStart);
    const auto *bytes = reinterpret_cast<const uchar *>(tail.constData());
    qsizetype at = tail.size() - eocdSize;
    quint64 directorySize = 0;
    quint64 directoryOffset = 0;
    qint64 count = 0;
    for (; at >= 0; --at) {
        // Here the comment only has to fit into the file, since bytes may follow it.
        if (le32(bytes + at) != 0x06054b50 || at + eocdSize + le16(bytes + at + 20) > tail.size())
            continue;
        directorySize = le32(bytes + at + 12);
        directoryOffset = le32(bytes + at + 16);
        count = le16(bytes + at + 10);
        // This is what singles out the real end record: a directory at 1000 with 200 bytes needs a
        // record at 1200. Other candidates are passed over and the search goes on towards the
        // front.
        if (directoryOffset + directorySize == quint64(tailStart + at))
            break;
    }
    // The maximum values point to ZIP64 records. The disk numbers must be 0 and both entry counts
    // equal, which leaves only archives in a single volume.
    if (at < 0 || count == 0xffff || directorySize == 0xffffffffu || directoryOffset == 0xffffffffu
        || le16(bytes + at + 4) != 0 || le16(bytes + at + 6) != 0 || le16(bytes + at + 8) != count
        || !file.seek(qint64(directoryOffset)))
        return false;
    const QByteArray directory = file.read(qint64(directorySize));
    if (quint64(directory.size()) != directorySize)
        return false;
    struct Central
    {
        quint64 offset;
        quint32 crc;
        quint32 compressed;
        quint32 uncompressed;
        quint16 method;
        quint16 flags;
        QByteArray name;
    };
    std::vector<Central> entries;
    QSet<QByteArray> names;
    const auto *entry = reinterpret_cast<const uchar *>(directory.constData());
    const auto *const end = entry + directory.size();
    for (qint64 i = 0; i < count; ++i) {
        if (end - entry < 46 || le32(entry) != 0x02014b50)
            return false;
        const qsizetype nameLength = le16(entry + 28);
        const qsizetype next = 46 + nameLength + le16(entry + 30) + le16(entry + 32);
        if (end - entry < next)
            return false;
        Central central{le32(entry + 42), le32(entry + 16), le32(entry + 20), le32(entry + 24),
                        le16(entry + 10), le16(entry + 8),
                        QByteArray(reinterpret_cast<const char *>(entry + 46), nameLength)};
        // Values at the maximum again mean ZIP64. A repeated name is refused because readers may
        // differ on which entry they take.
        if (central.compressed == 0xffffffffu || central.uncompressed == 0xffffffffu
            || central.offset == 0xffffffffu || central.name.contains('\0') || names.contains(central.name))
            return false;
        names.insert(central.name);
        entries.push_back(std::move(central));
        entry += next;
    }
    // The counted entries must fill the directory exactly, with no bytes left over.
    if (entry != end)
        return false;
    // The directory may list entries in another order than they lie in the file. Sorted by offset,
    // each entry needs comparing only with its next neighbour.
    std::sort(entries.begin(), entries.end(), [](const Central &a, const Central &b) { return a.offset < b.offset; });
    for (size_t i = 0; i < entries.size(); ++i) {
        const Central &central = entries[i];
        uchar local[30];
        // The checks run from left to right, and the name is read from where the 30-byte header
        // ended, so this order must stay.
        if (!file.seek(qint64(central.offset)) || file.read(reinterpret_cast<char *>(local), 30) != 30
            || le32(local) != 0x04034b50 || le16(local + 8) != central.method
            || file.read(le16(local + 26)) != central.name)
            return false;
        // Flag bit 3 says that the checksum and sizes follow the data in a descriptor.
        const bool described = le16(local + 6) & 0x8;
        // Beside a descriptor a local value is either left 0 or the true one.
        const auto agrees = [described](quint32 local, quint32 central) {
            return local == central || (described && local == 0);
        };
        if (!agrees(le32(local + 14), central.crc) || !agrees(le32(local + 18), central.compressed)
            || !agrees(le32(local + 22), central.uncompressed))
            return false;
        // Name and extra lengths come from the local header, as its extra field may differ from
        // the central one. At offset 0, with a name of 19 bytes, no extra field and 300 bytes of
        // data, the data ends at 349.
        quint64 dataEnd = central.offset + 30 + le16(local + 26) + le16(local + 28) + central.compressed;
        if (described) {
            uchar descriptor[16];
            if (!file.seek(qint64(dataEnd)) || file.read(reinterpret_cast<char *>(descriptor), 16) < 12)
                return false;
            // The descriptor's signature is optional, so it takes 16 bytes with it and 12 without.
            const qsizetype skip = le32(descriptor) == 0x08074b50 ? 4 : 0;
            if (le32(descriptor + skip) != central.crc)
                return false;
            dataEnd += quint64(skip) + 12;
        }
        // The last entry is limited by the central directory. A gap before the limit is accepted,
        // an overlap is not.
        const quint64 limit = i + 1 < entries.size() ? entries[i + 1].offset : directoryOffset;
        if (dataEnd > limit)
            return false;
    }
    return true;
}

// An OLE compound file: what it holds, told by the names of its streams.
// Directory entries lie on 128-byte boundaries: UTF-16 name, its byte
// length with the terminator, then the type (2: stream).
QString compoundFileMessage(QFile &file)
{
    static const QByteArray magic = QByteArray::fromHex("d0cf11e0a1b11ae1");
    // An empty result means that the file is no compound file or holds none of the streams below,
    // and the caller falls back to its general message.
    if (!file.seek(0) || file.read(8) != magic)
        return {};
    const auto utf16 = [](const char *name) {
        QByteArray out;
        for (; *name; ++name)
            out += QByteArray(1, *name) + QByteArray(1, '\0');
        return out;
    };
    // The number is both the kind and its rank: the lowest one found wins, and 0, a protected
    // document, ends the search.
    static const QList<std::pair<QByteArray, int>> streams{
        {utf16("EncryptionInfo"), 0}, {utf16("EncryptedPackage"), 0},
        {utf16("WordDocument"), 1},   {utf16("Workbook"), 2},
        {utf16("Book"), 2},           {utf16("PowerPoint Document"), 3}};
    int found = -1;
    constexpr qint64 chunk = 1 << 20;
    // The header takes the first 512 bytes. Every 128-byte slot after it is tried without
    // following the directory's chain, and as the chunk is a multiple of 128, no entry is split
    // between two blocks.
    for (qint64 offset = 512; offset < file.size() && found != 0; offset += chunk) {
        if (!file.seek(offset))
            break;
        const QByteArray block = file.read(chunk);
        for (qsizetype at = 0; at + 128 <= block.size() && found != 0; at += 128) {
            const auto *record = reinterpret_cast<const uchar *>(block.constData() + at);
            if (record[66] != 2)
                continue;
            const qsizetype length = le16(record + 64);
            for (const auto &[name, kind] : streams) {
                // The stored length counts the two-byte terminator: "Workbook" is 16 bytes and is
                // stored as 18. Comparing lengths keeps a longer name with the same beginning from
                // matching.
                if (length == name.size() + 2 && std::memcmp(record, name.constData(), size_t(name.size())) == 0
                    && (found < 0 || kind < found))
                    found = kind;
            }
        }
    }
    switch (found) {
    case 0:
        return QStringLiteral("The Office document is protected by a password; remove the password in Office and "
                              "try again.");
    case 1:
        return QStringLiteral("The file is a Word 97-2003 document (.doc) named as .docx; save it as .docx in "
                              "Office and try again.");
    case 2:
        return QStringLiteral("The file is an Excel 97-2003 workbook (.xls) named as .xlsx; save it as .xlsx in "
                              "Office and try again.");
    case 3:
        return QStringLiteral("The file is a PowerPoint 97-2003 presentation (.ppt) named as .pptx; save it as "
                              ".pptx in Office and try again.");
    default:
        return {};
    }
}

QString limitMessage(qint64 limit)
{
    return QStringLiteral("Office package part exceeds the safe uncompressed size limit (%1 MiB)")
        .arg(limit >> 20);
}

// Removes a file that may be held briefly by a scanner or indexer.
bool removeWithRetries(const QString &path)
{
    // Tries three times and waits 200 ms at most in total. Success is judged by the file being
    // gone, so one that was missing from the start counts as removed.
    for (const int waitMs : { 0, 50, 150 }) {
        if (waitMs)
            QThread::msleep(waitMs);
        QFile::remove(path);
        if (!QFileInfo::exists(path))
            return true;
    }
    return false;
}

// A spool read by libzip as it writes the archive; stated like a buffer of
// the same bytes, so the entry comes out as from zip_source_buffer.
struct SpoolSource
{
    // Shared, because libzip reads the spool only in zip_close(), long after the source was made.
    std::shared_ptr<OoxmlSpool> spool;
    qint64 offset = 0;
    zip_error_t error;
};

// The callback libzip drives the source through. Errors are kept in the state and fetched
// afterwards with ZIP_SOURCE_ERROR.
zip_int64_t readSpool(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto *source = static_cast<SpoolSource *>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // Opening rewinds, so the spool can be read more than once from its start.
        source->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // A call hands out 1 GiB at most. Returning less than was asked for is allowed, and 0
        // tells libzip that the data has ended.
        const qint64 got = source->spool->readAt(source->offset, static_cast<char *>(data),
                                                 qint64(qMin<zip_uint64_t>(length, zip_uint64_t(1) << 30)));
        if (got < 0) {
            zip_error_set(&source->error, ZIP_ER_READ, 0);
            return -1;
        }
        source->offset += got;
        return got;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
        if (!stat)
            return -1;
        zip_stat_init(stat);
        // Only the fields named here are to be believed. The bytes are declared as stored, so
        // libzip does the compression that writeSpooled() asks for.
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        stat->size = stat->comp_size = zip_uint64_t(source->spool->size());
        stat->comp_method = ZIP_CM_STORE;
        stat->encryption_method = ZIP_EM_NONE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    // The last command for a source; the state is gone after it and must not be touched again.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered, so libzip reads from front to back. The -1 ends the argument
        // list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

zip_source_t *spoolSource(zip_t *archive, const std::shared_ptr<OoxmlSpool> &spool)
{
    auto *state = new SpoolSource{spool, 0, {}};
    zip_error_init(&state->error);
    zip_source_t *source = zip_source_function(archive, readSpool, state);
    // Without a source libzip never took over the state, so it is freed here. After success only
    // ZIP_SOURCE_FREE may delete it.
    if (!source) {
        zip_error_fini(&state->error);
        delete state;
    }
    return source;
}

} // namespace

OoxmlPackage::OoxmlPackage(const QString &path, OoxmlPackageLimits limits)
    : m_path(path)
    , m_limits(limits)
{
    // A failure does not throw; it is left in m_errorMessage for the caller to find.
    open();
}

OoxmlPackage::~OoxmlPackage()
{
    // The archive is only read, so it is dropped without writing anything.
    if (m_archive)
        zip_discard(m_archive);
}

bool OoxmlPackage::open()
{
    const QFileInfo info(m_path);
    QFile probe(m_path);
    if (m_path.isEmpty() || !info.isFile() || !probe.open(QIODevice::ReadOnly)) {
        m_errorMessage = QString::fromLatin1(notReadableZip);
        return false;
    }
    // Only noted here and acted on after libzip has opened the file, so that a file that is no ZIP
    // at all still gets its more exact message.
    const bool nulInName = centralDirectoryNameHoldsNul(probe);

    int zipError = 0;
    const QByteArray name = QFile::encodeName(m_path);
    m_archive = zip_open(name.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &zipError);
    // Only an inconsistency is given a second chance, and only after the own walk accepts the
    // file. Other errors stand.
    if (!m_archive && zipError == ZIP_ER_INCONS && soundBeyondStrictChecks(probe))
        m_archive = zip_open(name.constData(), ZIP_RDONLY, &zipError);
    if (!m_archive) {
        const QString compound = zipError == ZIP_ER_NOZIP ? compoundFileMessage(probe) : QString();
        m_errorMessage = !compound.isEmpty() ? compound
                                             : QString::fromLatin1(zipError == ZIP_ER_OPEN ? notReadableZip
                                                                                           : notOfficePackage);
        return false;
    }
    probe.close();

    // Leaves the object without entries, so that a later readPart() finds no part even though the
    // archive is still open.
    const auto refuse = [this] {
        m_entries.clear();
        m_fileIndex.clear();
        m_errorMessage = QString::fromLatin1(notOfficePackage);
        return false;
    };
    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    if (count < 0 || nulInName)
        return refuse();
    m_entries.reserve(count);
    QSet<QString> seen;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The raw flag gives the name's bytes unconverted, as writeSpooled() has to write the same
        // bytes back.
        if (zip_stat_index(m_archive, i, ZIP_FL_ENC_RAW, &stat) != 0 || !stat.name)
            return refuse();
        Entry entry;
        entry.rawName = QByteArray(stat.name);
        entry.index = i;
        entry.size = stat.size;
        entry.method = stat.comp_method;
        entry.mtime = quint32(stat.mtime);
        if (!safeEntryName(entry.rawName))
            return refuse();
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            return refuse();
        // Any other compression method makes the whole package refused, not just the entry.
        if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
            return refuse();
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(m_archive, i, 0, &system, &attributes);
        // The upper half of the attributes is a Unix mode only if the entry says that it was made
        // on Unix; otherwise the type counts as unknown.
        const quint32 unixType = system == ZIP_OPSYS_UNIX ? (attributes >> 16) & unixFileType : 0;
        // Directories and symbolic links stay in m_entries but can't be read as parts, and
        // writeSpooled() leaves them out of the copy.
        entry.isFile = !entry.rawName.endsWith('/') && unixType != unixDirectory && unixType != unixSymlink;
        entry.path = QString::fromUtf8(entry.rawName);
        // libzip refuses byte-equal duplicates; names that decode alike are refused here.
        if (seen.contains(entry.path))
            return refuse();
        seen.insert(entry.path);
        // The index is the position the entry is about to get, so this has to come before the
        // append.
        if (entry.isFile)
            m_fileIndex.insert(entry.path, m_entries.size());
        m_entries.append(entry);
    }

    // Needs m_entries and m_fileIndex complete, as it goes through the normal read. What it reads
    // already counts towards the package limit.
    const OoxmlPartRead types = readPart(QStringLiteral("[Content_Types].xml"));
    if (!types.ok() || types.data.isEmpty())
        return refuse();
    return true;
}

QStringList OoxmlPackage::filePaths() const
{
    // Goes through m_entries and not the hash, so the paths come in the archive's order.
    QStringList paths;
    paths.reserve(m_fileIndex.size());
    for (const Entry &entry : m_entries) {
        if (entry.isFile)
            paths.append(entry.path);
    }
    return paths;
}

QByteArray OoxmlPackage::fileData(const QString &path) const
{
    // An empty result may be an empty part or a failed read; readPart() tells them apart.
    return readPart(path).data;
}

OoxmlPartRead OoxmlPackage::readPart(const QString &path) const
{
    OoxmlPartRead result;
    const auto found = m_fileIndex.constFind(path);
    if (!m_archive || found == m_fileIndex.cend()) {
        result.kind = OoxmlPartRead::Kind::NoSuchPart;
        result.message = QStringLiteral("Office package part %1 is missing.").arg(path);
        return result;
    }
    const Entry &entry = m_entries.at(*found);
    // Clears the data, so a caller never gets a part that was read halfway.
    const auto fail = [&](OoxmlPartRead::Kind kind, const QString &message) {
        result.kind = kind;
        result.data.clear();
        result.message = message;
        return result;
    };
    // Checked against the declared size before the buffer is allocated. Passing it also means that
    // the size fits the signed arithmetic below.
    if (entry.size > quint64(m_limits.partBytes))
        return fail(OoxmlPartRead::Kind::TooLarge, limitMessage(m_limits.partBytes));
    // The sum runs over the life of the object and counts repeated reads too: with a limit of 100
    // MiB and 90 read, a part of 20 is refused although it would fit alone.
    if (m_bytesRead + qint64(entry.size) > m_limits.packageBytes)
        return fail(OoxmlPartRead::Kind::TooLarge, limitMessage(m_limits.packageBytes));

    const auto damaged = [&](const QString &why) {
        return fail(OoxmlPartRead::Kind::Damaged,
            QStringLiteral("Could not read Office package part %1: %2").arg(path, why));
    };
    zip_file_t *file = zip_fopen_index(m_archive, entry.index, 0);
    if (!file)
        return damaged(QString::fromLocal8Bit(zip_strerror(m_archive)));

    // Size fields are outside input: read at most what they declare, then
    // make sure the stream really ends there (which also checks the CRC).
    result.data.resize(qsizetype(entry.size));
    // Placed between the allocation and the first write, since the advice helps only for pages not
    // yet touched.
    OoxmlMemory::adviseHugePages(result.data.constData(), size_t(result.data.size()));
    qint64 got = 0;
    while (got < qint64(entry.size)) {
        const zip_int64_t n = zip_fread(
            file, result.data.data() + got, zip_uint64_t(qMin(readChunk, qint64(entry.size) - got)));
        if (n < 0) {
            const QString why = QString::fromLocal8Bit(zip_file_strerror(file));
            zip_fclose(file);
            return damaged(why);
        }
        // An early end only leaves the loop here; it is reported below, once the file is closed
        // and the bytes are counted.
        if (n == 0)
            break;
        got += n;
    }
    char extra = 0;
    // Asks for one byte more than declared: 0 is a proper end, 1 means the data goes on, and a
    // negative value is an error such as a wrong checksum.
    const zip_int64_t tail = got == qint64(entry.size) ? zip_fread(file, &extra, 1) : 0;
    // The text belongs to the open file, so it is copied before zip_fclose().
    const QString tailError = tail < 0 ? QString::fromLocal8Bit(zip_file_strerror(file)) : QString();
    zip_fclose(file);
    // Counted before the checks, so a damaged part uses up the package limit as well.
    m_bytesRead += got;
    if (got < qint64(entry.size))
        return damaged(QStringLiteral("the data ends before its declared size"));
    if (tail > 0)
        return damaged(QStringLiteral("the data inflates past its declared size"));
    if (tail < 0)
        return damaged(tailError);
    return result;
}

bool OoxmlPackage::writeModified(const QString &outputPath, const QHash<QString, QByteArray> &replacedParts,
    bool overwrite, QString *error) const
{
    // Wraps each array in a spool, so that both kinds of write share one path.
    Replacements spooled;
    for (auto it = replacedParts.cbegin(); it != replacedParts.cend(); ++it) {
        auto spool = std::make_shared<OoxmlSpool>();
        spool->adopt(it.value());
        spooled.insert(it.key(), std::move(spool));
    }
    return writeSpooled(outputPath, spooled, overwrite, error);
}

bool OoxmlPackage::writeSpooled(const QString &outputPath, const Replacements &replacedParts, bool overwrite,
                                QString *error) const
{
    if (!isReadable()) {
        *error = m_errorMessage;
        return false;
    }
    // Replacing the source by way of a backup would delete it at the end.
    if (namesSameFile(m_path, outputPath)) {
        *error = QStringLiteral("The Office output path must be different from the source file.");
        return false;
    }
    if (QFileInfo::exists(outputPath) && !overwrite) {
        *error = QStringLiteral("The document output already exists; overwrite is disabled.");
        return false;
    }
    const QString folder = QFileInfo(outputPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("Could not create the document output directory.");
        return false;
    }
    const QString place = OoxmlWritePlace::folderFor(folder);
    OoxmlWritePlace::sweepLeftovers(place);
    QTemporaryFile temp(OoxmlWritePlace::temporaryTemplate(place));
    if (!temp.open()) {
        *error = temp.errorString();
        return false;
    }
    const QString tempPath = temp.fileName();
    // Closed so that the file can be removed and made again under the same name.
    temp.close();
    {
        // QTemporaryFile makes its file 0600; made again as any new file, the
        // output follows the umask as the drawings do. The name stays reserved
        // for the removal at the end.
        QFile::remove(tempPath);
        QFile fresh(tempPath);
        // NewOnly fails if something else has taken the name since the removal, instead of writing
        // into it.
        if (!fresh.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            *error = fresh.errorString();
            return false;
        }
    }

    int zipError = 0;
    zip_t *out = zip_open(QFile::encodeName(tempPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &zipError);
    if (!out) {
        *error = QStringLiteral("Could not finalize the Office package.");
        return false;
    }
    for (const Entry &entry : m_entries) {
        if (!entry.isFile)
            continue;
        // The loop follows the source's entries, so order and names stay the same, and a
        // replacement whose path is not in the package is not added.
        const auto replaced = replacedParts.constFind(entry.path);
        const bool replacing = replaced != replacedParts.cend();
        // Untouched entries travel compressed: same bytes, same CRC, no inflating.
        zip_source_t *source = replacing ? spoolSource(out, *replaced)
                                         : zip_source_zip(out, m_archive, entry.index, ZIP_FL_COMPRESSED, 0, -1);
        zip_int64_t added = -1;
        if (source) {
            added = zip_file_add(out, entry.rawName.constData(), source, ZIP_FL_ENC_GUESS);
            // libzip takes over the source only when the entry was added; after a failure it is
            // still the caller's to free.
            if (added < 0)
                zip_source_free(source);
        }
        // The test of added comes first because the calls after it use it as an index. Replaced
        // parts are deflated, while copied ones keep their method, which must match the compressed
        // bytes they bring. The modification time is the source's in both cases.
        const bool set = added >= 0
            && zip_set_file_compression(
                   out, zip_uint64_t(added), replacing ? ZIP_CM_DEFLATE : entry.method, 0)
                == 0
            && zip_file_set_external_attributes(
                   out, zip_uint64_t(added), 0, ZIP_OPSYS_UNIX, unixRegular0644 << 16)
                == 0
            && zip_file_set_mtime(out, zip_uint64_t(added), time_t(entry.mtime), 0) == 0;
        if (!set) {
            // Gives up the archive unwritten. The temporary file itself is removed by temp, as on
            // the other early returns.
            zip_discard(out);
            *error = QStringLiteral("Could not write Office package part %1").arg(entry.path);
            return false;
        }
    }
    // The reading, compressing and writing happen here, so m_archive and the spools must live
    // until now. A failed close leaves the archive open, hence the discard.
    if (zip_close(out) != 0) {
        zip_discard(out);
        *error = QStringLiteral("Could not finalize the Office package.");
        return false;
    }
    {
        // Puts the result through the same checks as a source file. The inner scope closes it
        // again before the file is renamed, which Windows would refuse for an open file.
        const OoxmlPackage check(tempPath, m_limits);
        if (!check.isReadable()) {
            *error
                = QStringLiteral("Generated Office package validation failed: %1").arg(check.errorMessage());
            return false;
        }
    }
    if (!commitOutput(tempPath, outputPath, error))
        return false;
    // commitOutput() has moved or removed the temporary file by itself, so its name is no longer
    // for temp to clean up.
    temp.setAutoRemove(false);
    return true;
}

bool OoxmlPackage::commitOutput(const QString &tempPath, const QString &outputPath, QString *error) const
{
    QString backup;
    // exists() follows links and is false for one whose target is gone, so links are asked for
    // separately. The rename then moves the link, not its target.
    if (QFileInfo::exists(outputPath) || QFileInfo(outputPath).isSymLink()) {
        backup = outputPath + QStringLiteral(".zvk-backup-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!QFile::rename(outputPath, backup)) {
            *error = QStringLiteral(
                "Could not move the existing document output to a temporary backup before replacement.");
            return false;
        }
    }
    bool copied = false;
    // QFile::rename() does not overwrite, which is why the old output had to be moved away first.
    bool placed = QFile::rename(tempPath, outputPath);
    if (!placed) {
        // A copy is the second try when renaming fails. It leaves the temporary file behind, which
        // copied records for the clean-up below.
        placed = QFile::copy(tempPath, outputPath);
        copied = placed;
    }
    if (!placed) {
        // Puts the earlier output back under its name; a first write has no backup to restore.
        if (!backup.isEmpty())
            QFile::rename(backup, outputPath);
        *error = QStringLiteral(
            "Could not move the completed Office package into place; the previous output was restored.");
        return false;
    }
    if (!backup.isEmpty())
        QFile::remove(backup);
    // By now the output is complete, so a temporary file that can't be removed gives only a
    // warning and not a failure.
    if (copied && !removeWithRetries(tempPath))
        qWarning().noquote() << "Could not remove completed Office temporary package:" << tempPath;
    return true;
}

bool OoxmlPackage::namesSameFile(const QString &a, const QString &b)
{
    std::error_code failed;
    // Asks the file system for the identity of the files, so hard links, symbolic links and
    // different spellings of one path are recognised.
    const bool same = std::filesystem::equivalent(std::filesystem::path(QFile::encodeName(a).toStdString()),
        std::filesystem::path(QFile::encodeName(b).toStdString()), failed);
    if (!failed)
        return same;
    // Reached when the comparison failed, for instance because a file does not exist. A missing
    // file has an empty canonical path; without the check for that, two missing files would count
    // as the same.
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}
