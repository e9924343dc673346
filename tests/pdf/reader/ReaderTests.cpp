/*
 * Records consumer calls, captures standard error and writes test documents. Each consumer
 * callback fills just its own fields of a Call and appends it, so calls keeps the walk's order and
 * of() can filter it by kind. The capture swaps file descriptor 2 for a temporary file until
 * text() puts it back.
 */
#include "ReaderTests.h"

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ReaderTest {

using namespace plexa::pdf;

void RecordingConsumer::begin_page(double width, double height)
{
    Call c;
    c.kind = "begin";
    c.width = width;
    c.height = height;
    calls.push_back(std::move(c));
}

void RecordingConsumer::add_path(const PathOp *ops, std::size_t count, const PathStyle &style)
{
    Call c;
    c.kind = "path";
    // The operations are copied, so a record stays valid after the caller's array is gone.
    c.ops.assign(ops, ops + count);
    c.pathStyle = style;
    calls.push_back(std::move(c));
}

void RecordingConsumer::add_text(const TextRun &run, const TextStyle &style)
{
    Call c;
    c.kind = "text";
    c.run = run;
    c.textStyle = style;
    calls.push_back(std::move(c));
}

void RecordingConsumer::add_image(const ImageInfo &image)
{
    Call c;
    c.kind = "image";
    c.image = image;
    calls.push_back(std::move(c));
}

void RecordingConsumer::end_page()
{
    Call c;
    c.kind = "end";
    calls.push_back(std::move(c));
}

std::vector<const RecordingConsumer::Call *> RecordingConsumer::of(const std::string &kind) const
{
    std::vector<const Call *> out;
    for (const Call &c : calls) {
        if (c.kind == kind)
            out.push_back(&c);
    }
    return out;
}

StderrCapture::StderrCapture()
{
    char name[] = "/tmp/reader-stderr-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // Flushed before the swap, otherwise output buffered earlier would land in the capture file.
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
}

StderrCapture::~StderrCapture()
{
    text();
}

std::string StderrCapture::text()
{
    // The first call ends the capture and deletes the file; later calls, including the
    // destructor's, find done_ set.
    if (!done_) {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        done_ = true;
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        text_ = s.str();
        std::remove(path_.c_str());
    }
    return text_;
}

QString writePdf(const QTemporaryDir &dir, const QByteArray &bytes, const QString &name)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

} // namespace ReaderTest
