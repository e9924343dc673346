#pragma once

#include <QByteArray>
#include <QString>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Running SHA-256 through libcrypto, which uses the CPU's SHA extensions:
// hashing is part of every parse and must not dominate it.
class DxfSha256
{
public:
    DxfSha256();
    ~DxfSha256();
    DxfSha256(const DxfSha256 &) = delete;
    DxfSha256 &operator=(const DxfSha256 &) = delete;

    void addData(const char *data, qsizetype size);
    QByteArray result() const; // raw 32 bytes; the running state is kept

    // Raw digest of a whole file; empty when it cannot be read.
    static QByteArray ofFile(const QString &path);

private:
    EVP_MD_CTX *m_ctx;
};
