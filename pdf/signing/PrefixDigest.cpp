/*
 * Hashes the first bytes of a file for several signatures in one pass. The constructor starts one
 * digest per pending record, the watcher hands blocks of the file to Feed, and DigestOf gives out
 * the running state for a record. The digests advance in step, so one count of hashed bytes serves
 * them all. If one fails to start or update, none is handed out.
 */
#include "pdf/signing/PrefixDigest.h"

#include "pdf/signing/PdfSignatureWriter.h"

#include <algorithm>
#include <new>
#include <openssl/objects.h>

namespace pdfsign {

// An unknown subfilter gives NID_undef, for which NewSignatureDigest finds no digest type and
// fails.
int DigestNid(const PdfSignerRecord* record)
{
    switch (record->subFilter) {
    case SUBFILTER_PKCS7_DETACHED: return record->hashNID;
    case SUBFILTER_PKCS7_SHA1: return NID_sha1;
    case SUBFILTER_SM2_DETACHED:
    case SUBFILTER_SM2_ATTACHED:
    case SUBFILTER_SM2_POLICY1_DETACHED:
    case SUBFILTER_SM2_POLICY1_ATTACHED: return NID_sm3;
    default: return NID_undef;
    }
}

// The caller owns the result. Null with *failedStep still null means the context could not be
// allocated.
EVP_MD_CTX* NewSignatureDigest(const PdfSignerRecord* record, const char** failedStep)
{
    *failedStep = nullptr;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) return nullptr;
    const EVP_MD* type = EVP_get_digestbynid(DigestNid(record));
    if (type == nullptr || EVP_DigestInit_ex(md, type, nullptr) != 1) {
        *failedStep = "EVP_DigestInit_ex";
        EVP_MD_CTX_free(md);
        return nullptr;
    }
    // The detached SM2 kinds hash the Z value ahead of the file's bytes, so it must go in before
    // the first Feed.
    bool withZ = record->zValue != nullptr && (record->subFilter == SUBFILTER_SM2_DETACHED ||
                                               record->subFilter == SUBFILTER_SM2_POLICY1_DETACHED);
    if (withZ && EVP_DigestUpdate(md, record->zValue, kZValueSize) != 1) {
        *failedStep = "EVP_DigestUpdate";
        EVP_MD_CTX_free(md);
        return nullptr;
    }
    return md;
}

PrefixDigest::PrefixDigest(const SignatureFixup* pending, int64_t end)
    : m_end(end), m_watcher{[](void* self, int64_t pos, const unsigned char* data, size_t size) {
                                static_cast<PrefixDigest*>(self)->Feed(pos, data, size);
                            },
                            this}
{
    for (const SignatureFixup* f = pending; f != nullptr; f = f->next)
        ++m_count;
    // Zeroed arrays let the destructor free a partly filled set, as EVP_MD_CTX_free accepts null.
    m_records = new (std::nothrow) const PdfSignerRecord*[m_count > 0 ? m_count : 1]();
    m_digests = new (std::nothrow) EVP_MD_CTX*[m_count > 0 ? m_count : 1]();
    if (m_records == nullptr || m_digests == nullptr || end < 0) return;
    int i = 0;
    const char* failedStep = nullptr;
    for (const SignatureFixup* f = pending; f != nullptr; f = f->next, ++i) {
        m_records[i] = f->record;
        m_digests[i] = f->record != nullptr ? NewSignatureDigest(f->record, &failedStep) : nullptr;
        // Completing the signature starts that digest afresh and reports why it fails.
        if (m_digests[i] == nullptr) return;
    }
    m_ready = true;
}

PrefixDigest::~PrefixDigest()
{
    if (m_digests != nullptr)
        for (int i = 0; i < m_count; ++i)
            EVP_MD_CTX_free(m_digests[i]);
    delete[] m_digests;
    delete[] m_records;
}

void PrefixDigest::Feed(int64_t pos, const unsigned char* data, size_t size)
{
    // A block starting past m_hashed would leave a gap, so it is ignored; one that overlaps adds
    // only its new bytes. With m_hashed 100 and m_end 150, 100 bytes at 60 give skip 40 and n 50.
    if (!m_ready || pos > m_hashed || m_hashed >= m_end) return;
    int64_t skip = m_hashed - pos;
    if (skip >= static_cast<int64_t>(size)) return;
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size) - skip, m_end - m_hashed));
    for (int i = 0; i < m_count; ++i)
        if (EVP_DigestUpdate(m_digests[i], data + skip, n) != 1) {
            // The digests no longer agree on what they hold: none is used.
            m_ready = false;
            return;
        }
    m_hashed += static_cast<int64_t>(n);
}

// The context stays owned by this object and covers m_hashed bytes, which may be fewer than m_end.
const EVP_MD_CTX* PrefixDigest::DigestOf(const PdfSignerRecord* record) const
{
    if (!m_ready) return nullptr;
    for (int i = 0; i < m_count; ++i)
        if (m_records[i] == record) return m_digests[i];
    return nullptr;
}

} // namespace pdfsign
