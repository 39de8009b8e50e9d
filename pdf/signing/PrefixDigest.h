// The signed bytes of a document begin with everything the file held before the save, and the
// save reads those bytes anyway (to check the file against the document and that the output
// starts with it). Each pending signature's digest is fed from those passes, so completing the
// signature reads only what the save appended.
#pragma once

#include "pdf/engine/DescriptorStream.h"
#include "pdf/engine/PdfSigningState.h"

#include <cstdint>
#include <openssl/evp.h>

namespace pdfsign {

// The digest a signature's sub-filter fixes; NID_undef for none.
int DigestNid(const PdfSignerRecord* record);

// A digest context for the record, started (with the Z value where the sub-filter takes one);
// null with *failedStep naming the OpenSSL step that failed ("EVP_DigestInit_ex",
// "EVP_DigestUpdate"), or null step for lack of memory.
EVP_MD_CTX* NewSignatureDigest(const PdfSignerRecord* record, const char** failedStep);

class PrefixDigest {
public:
    // Digests of the file's first `end` bytes, one per pending signature. Check Ready().
    PrefixDigest(const SignatureFixup* pending, int64_t end);
    ~PrefixDigest();
    PrefixDigest(const PrefixDigest&) = delete;
    PrefixDigest& operator=(const PrefixDigest&) = delete;

    bool Ready() const { return m_ready; }
    // Feeds the digests from blocks read at any offset: only the bytes that extend the digested
    // run from the file's start, up to the end, go in.
    const BlockWatcher* Watcher() const { return &m_watcher; }
    void Feed(int64_t pos, const unsigned char* data, size_t size);
    bool Complete() const { return m_ready && m_hashed == m_end; }
    int64_t Hashed() const { return m_ready ? m_hashed : 0; }
    // The record's digest over the first Hashed() bytes (not to be changed), or null.
    const EVP_MD_CTX* DigestOf(const PdfSignerRecord* record) const;

private:
    int64_t m_end;
    int64_t m_hashed = 0;
    int m_count = 0;
    const PdfSignerRecord** m_records = nullptr;
    EVP_MD_CTX** m_digests = nullptr;
    bool m_ready = false;
    BlockWatcher m_watcher;
};

} // namespace pdfsign
