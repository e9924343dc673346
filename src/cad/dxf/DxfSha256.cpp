/*
 * Feeds bytes in pieces of any size to a libcrypto digest context that the object owns, and
 * ofFile() does so for a whole file in 1 MiB reads.
 */
#include "cad/dxf/DxfSha256.h"

#include <QFile>

#include <openssl/evp.h>

DxfSha256::DxfSha256()
    : m_ctx(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
}

DxfSha256::~DxfSha256()
{
    EVP_MD_CTX_free(m_ctx);
}

void DxfSha256::addData(const char *data, qsizetype size)
{
    if (size > 0)
        EVP_DigestUpdate(m_ctx, data, size_t(size));
}

QByteArray DxfSha256::result() const
{
    // Finalizing ends a context's use for further data, so a copy is finalized and addData() can
    // go on afterwards.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX_copy_ex(copy, m_ctx);
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QByteArray DxfSha256::ofFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    DxfSha256 sha;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        // A read error discards the partial digest, which would otherwise pass for that of a
        // shorter file.
        if (got < 0)
            return {};
        if (got == 0)
            break;
        sha.addData(buffer.constData(), qsizetype(got));
    }
    return sha.result();
}
