/*
 * Registers four pdf subcommands that list a page's text parts, remove chosen parts, compare two
 * PDFs and probe how a page survives regeneration. The ids printed by the listing are the ids that
 * removal takes, so a listing normally comes before a write. A write runs from the input bytes to
 * a prepared page, to a rewritten page, through an optional check, then a merge into the source
 * and last to disk. The command functions share no mutable state; the constants at the end tie
 * each one to its name.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/VectorEditProbe.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdint>
#include <set>
#include <vector>

using namespace plexa::pdfapi;
using namespace plexa::translation;

// doctool pdf native-parts / native-write / verify / probe: the native stream
// route from the command line. A failure prints the library's own message and
// exits 1; an OUT file is written through a temporary file and a rename, and
// only once everything before it succeeded.
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expects a valued option to sit in flags as one "--name=value" string. The '=' in the prefix
// keeps a longer option name that starts the same way from matching. The first match wins when an
// option is repeated. A missing option and an empty value both give an empty string, so callers
// that must tell them apart also ask hasValue.
QString pdfNativeStreamValue(const DocTool::Options &options, const QString &name)
{
    const QString prefix = name + QLatin1Char('=');
    for (const QString &flag : options.flags)
        if (flag.startsWith(prefix))
            return flag.mid(prefix.size());
    return {};
}

// Tells "--mapping=" with nothing after it from no "--mapping" at all, which the value lookup
// cannot do.
bool hasValue(const DocTool::Options &options, const QString &name)
{
    const QString prefix = name + QLatin1Char('=');
    for (const QString &flag : options.flags)
        if (flag.startsWith(prefix))
            return true;
    return false;
}

// A message from the option parser wins over the usage line. When parsing succeeded but the
// command's own checks did not, error is empty and the usage text is printed instead.
int pdfNativeStreamUsage(const DocTool::Options &options, const char *text)
{
    DocTool::printError(options.error.isEmpty() ? QStringLiteral("usage: doctool ") + QLatin1String(text)
                                                : options.error);
    return 2;
}

// Replaces whatever the buffer held. When the file cannot be opened the buffer is left untouched
// and the message is already printed, so callers just return 1.
bool readBytes(const QString &path, Bytes *bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        DocTool::printError(QStringLiteral("cannot read %1").arg(path));
        return false;
    }
    const QByteArray data = file.readAll();
    bytes->assign(data.begin(), data.end());
    return true;
}

bool writeBytes(const QString &path, const Bytes &bytes)
{
    QSaveFile file(path);
    // A short write counts as a failure too. In that case commit is not reached, QSaveFile drops
    // its temporary file, and a file already at path stays as it was.
    if (!file.open(QIODevice::WriteOnly)
        || file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size())
        || !file.commit()) {
        DocTool::printError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

// "3,5,8" into ids of 0 or more; false for anything else.
bool parseIds(const QString &text, std::set<int> *ids)
{
    // An empty list is an error rather than an empty set, so a write without --remove ends as a
    // usage error.
    if (text.trimmed().isEmpty())
        return false;
    for (const QString &item : text.split(QLatin1Char(','))) {
        bool ok = false;
        // Spaces around an id are accepted, so "3, 5" gives 3 and 5. An empty item, as in "3,,5",
        // fails the conversion and rejects the whole text. Ids before the bad item are already in
        // the set by then, so the set must not be used after false.
        const int id = item.trimmed().toInt(&ok);
        if (!ok || id < 0)
            return false;
        // Duplicates collapse: "3,3,5" leaves two ids, and a write then reports 2 as removed.
        ids->insert(id);
    }
    return true;
}

// Returns the message to print, or an empty string when the two paths may be used together.
QString sameFileError(const QString &in, const QString &out)
{
    // Canonical paths resolve links and relative parts, so "a.pdf" and "./a.pdf" count as the same
    // file. The existence test has to come first because a missing file has an empty canonical
    // path, and two missing files would then compare equal.
    if (QFileInfo::exists(out) && QFileInfo(in).canonicalFilePath() == QFileInfo(out).canonicalFilePath())
        return QStringLiteral("OUT must not be IN: the input is never written");
    return {};
}

// Opens FILE and prepares the 1-based page; null with the message printed.
std::unique_ptr<NativeStreamPage> preparePage(const Bytes &pdf, int page)
{
    NativeStreamDocument document;
    std::string error;
    if (!document.open(pdf, &error)) {
        DocTool::printError(QString::fromStdString(error));
        return nullptr;
    }
    // The command line counts pages from 1 and the library from 0, so --page 3 asks for index 2.
    // Callers have already refused values below 1.
    std::unique_ptr<NativeStreamPage> prepared = document.prepare(page - 1, &error);
    if (!prepared)
        DocTool::printError(QString::fromStdString(error));
    return prepared;
}

const char *kPartsUsage = "pdf native-parts --page N FILE [--mapping OUT.pdf]";

int runNativeParts(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--mapping")});
    if (!options.error.isEmpty() || options.positional.size() != 1 || options.page < 1)
        return pdfNativeStreamUsage(options, kPartsUsage);
    const QString in = options.positional.first();
    const QString mapping = pdfNativeStreamValue(options, QStringLiteral("--mapping"));
    // An explicit but empty --mapping is a usage error; otherwise it would pass for a run without
    // a mapping file.
    if (hasValue(options, QStringLiteral("--mapping")) && mapping.isEmpty())
        return pdfNativeStreamUsage(options, kPartsUsage);
    if (!mapping.isEmpty() && !sameFileError(in, mapping).isEmpty()) {
        DocTool::printError(sameFileError(in, mapping));
        return 1;
    }
    Bytes pdf;
    if (!readBytes(in, &pdf))
        return 1;
    std::unique_ptr<NativeStreamPage> page = preparePage(pdf, options.page);
    if (!page)
        return 1;
    // Written before the listing starts, so a failed write leaves no part lines on the output.
    if (!mapping.isEmpty() && !writeBytes(mapping, page->mapping_pdf()))
        return 1;
    // Parts are numbered from 0 without gaps.
    for (int id = 0;; ++id) {
        const NativeStreamPartInfo *info = page->part_info(id);
        if (!info)
            break;
        // The text is taken as raw bytes with an explicit length, so zero bytes inside it survive.
        // Hex keeps every byte exact whatever its encoding: the bytes of "AB" print as 4142.
        const QByteArray raw(info->text.data(), qsizetype(info->text.size()));
        // A null advance means that none is known, which keeps it apart from a real advance of 0.
        DocTool::printJsonLine(QJsonObject{
            {"id", id},
            {"textObject", info->text_object},
            {"bytes", QString::fromLatin1(raw.toHex())},
            {"advance", info->advance ? QJsonValue(*info->advance) : QJsonValue(QJsonValue::Null)},
            {"supported", page->supports_part(id)},
        });
    }
    return 0;
}

// The written page checked against the mapping page through the reading layer.
bool verifyWritten(const Bytes &mapping, const Bytes &written, const std::set<int> &removed, std::string *error)
{
    init_library();
    Document *source = load_mem_document64(mapping.data(), mapping.size(), nullptr);
    Document *candidate = load_mem_document64(written.data(), written.size(), nullptr);
    // Index 0 is right whatever --page was, because both the mapping PDF and the written PDF carry
    // the page in question first. A document that did not load leaves its page pointer null, and
    // the verifier is still called with it.
    Page *sourcePage = source ? load_page(source, 0) : nullptr;
    Page *candidatePage = candidate ? load_page(candidate, 0) : nullptr;
    const bool ok = verify_native_stream_page(sourcePage, candidatePage, removed, error);
    // Teardown runs inside out: pages, then documents, then the library. The byte vectors belong
    // to the caller and outlive both documents, which were loaded straight from that memory.
    if (candidatePage)
        close_page(candidatePage);
    if (sourcePage)
        close_page(sourcePage);
    close_document(candidate);
    close_document(source);
    destroy_library();
    return ok;
}

const char *kWriteUsage = "pdf native-write --page N --remove IDS [--overlay FILE] [--verify] IN OUT";

int runNativeWrite(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--verify")}, {QStringLiteral("--remove"), QStringLiteral("--overlay")});
    std::set<int> removed;
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page < 1
        || !parseIds(pdfNativeStreamValue(options, QStringLiteral("--remove")), &removed))
        return pdfNativeStreamUsage(options, kWriteUsage);
    const QString in = options.positional.at(0), out = options.positional.at(1);
    if (!sameFileError(in, out).isEmpty()) {
        DocTool::printError(sameFileError(in, out));
        return 1;
    }
    Bytes source, overlay;
    if (!readBytes(in, &source))
        return 1;
    // Without --overlay the buffer stays empty, and write receives it that way.
    const QString overlayPath = pdfNativeStreamValue(options, QStringLiteral("--overlay"));
    if (!overlayPath.isEmpty() && !readBytes(overlayPath, &overlay))
        return 1;
    std::unique_ptr<NativeStreamPage> page = preparePage(source, options.page);
    if (!page)
        return 1;
    // written holds the rewritten page on its own, merged the whole document with that page put
    // back.
    Bytes written, merged;
    std::string error;
    if (!page->write(removed, overlay, &written, &error)) {
        DocTool::printError(QString::fromStdString(error));
        return 1;
    }
    // The comparison is with the mapping PDF, not with IN, and it comes before the merge and the
    // save. A page that fails the check therefore leaves OUT untouched.
    if (options.flags.contains(QStringLiteral("--verify")) && !verifyWritten(page->mapping_pdf(), written, removed, &error)) {
        DocTool::printError(QString::fromStdString(error));
        return 1;
    }
    NativeStreamDocument document;
    // The patch index counts from 0 like the library, so --page 3 patches index 2 of the source
    // bytes.
    if (!document.merge(source, {NativeStreamPatch{options.page - 1, written}}, &merged, &error)) {
        DocTool::printError(QString::fromStdString(error));
        return 1;
    }
    if (!writeBytes(out, merged))
        return 1;
    DocTool::printJsonLine(QJsonObject{
        {"page", options.page},
        {"removed", qint64(removed.size())},
        {"bytes", qint64(merged.size())},
    });
    return 0;
}

const char *kVerifyUsage = "pdf verify [--targets IDS] SOURCE CANDIDATE";

int runVerify(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--targets")});
    std::set<int> targets;
    const bool hasTargets = hasValue(options, QStringLiteral("--targets"));
    // --page is refused because the comparison is fixed to the first page of each file. Leaving
    // out --targets means an empty set, while "--targets=" reaches parseIds and is rejected.
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page != 0
        || (hasTargets && !parseIds(pdfNativeStreamValue(options, QStringLiteral("--targets")), &targets)))
        return pdfNativeStreamUsage(options, kVerifyUsage);
    DocTool::PdfDocument source, candidate;
    QString openError;
    if (!source.open(options.positional.at(0), &openError) || !candidate.open(options.positional.at(1), &openError)) {
        DocTool::printError(openError);
        return 1;
    }
    // Declared after the documents so that the pages are destroyed before them.
    DocTool::PdfPage sourcePage(source.document, 0), candidatePage(candidate.document, 0);
    std::string error;
    const bool ok = verify_native_stream_page(sourcePage.page, candidatePage.page, targets, &error);
    // Printed for a mismatch as well, so a caller can read the reason from the JSON line and not
    // just from the exit status.
    DocTool::printJsonLine(QJsonObject{{"ok", ok}, {"error", QString::fromStdString(error)}});
    return ok ? 0 : 1;
}

const char *kProbeUsage = "pdf probe [--page N] [--scale S] FILE";

int runProbe(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--scale")});
    double scale = 0.5;
    if (hasValue(options, QStringLiteral("--scale"))) {
        bool ok = false;
        scale = pdfNativeStreamValue(options, QStringLiteral("--scale")).toDouble(&ok);
        if (!ok)
            return pdfNativeStreamUsage(options, kProbeUsage);
    }
    if (!options.error.isEmpty() || options.positional.size() != 1)
        return pdfNativeStreamUsage(options, kProbeUsage);
    DocTool::PdfDocument doc;
    QString openError;
    if (!doc.open(options.positional.first(), &openError)) {
        DocTool::printError(openError);
        return 1;
    }
    // Without --page the first page is probed; --page 4 becomes index 3.
    const VectorPageEditSafety safety =
        probe_vector_page_edit_safety(doc.document, options.page < 1 ? 0 : options.page - 1, scale);
    DocTool::printJsonLine(QJsonObject{
        {"measured", safety.measured},
        {"hadText", safety.had_text},
        {"stable", safety.stable},
        {"meanChannelError", safety.mean_channel_error},
        {"changedPixelRatio", safety.changed_pixel_ratio},
        {"comparedPixels", qint64(safety.compared_pixels)},
        {"error", QString::fromStdString(safety.error)},
    });
    // The exit status tells whether the probe ran, not what it found: an unstable page without an
    // error still exits 0, so scripts have to read "stable".
    return safety.error.empty() ? 0 : 1;
}

// The initialiser does the work: it runs during static initialisation and adds the command, so the
// registry must be usable that early.
const bool registeredParts = DocTool::registerCommand(
    "pdf", "native-parts", "pdf native-parts --page N FILE [--mapping OUT.pdf]  text-show parts of a page",
    &runNativeParts);
const bool registeredWrite = DocTool::registerCommand(
    "pdf", "native-write",
    "pdf native-write --page N --remove IDS [--overlay FILE] [--verify] IN OUT  remove parts in the page's own "
    "content, save OUT",
    &runNativeWrite);
const bool registeredVerify = DocTool::registerCommand(
    "pdf", "verify", "pdf verify [--targets IDS] SOURCE CANDIDATE  check a rewritten first page against its source",
    &runVerify);
const bool registeredProbe = DocTool::registerCommand(
    "pdf", "probe", "pdf probe [--page N] [--scale S] FILE  does regenerating the page keep its appearance",
    &runProbe);

} // namespace
