#pragma once

#include <QByteArray>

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

private:
    EVP_MD_CTX *m_ctx;
};
