// Shared by the CryptoAPI implementation files only: OpenSSL ownership, error helpers, the
// two-call output rule and a bounded DER reader.
#pragma once

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/crypt/DerCodec.h"
#include "platform/crypt/OpenSslPtr.h"
#include "platform/crypt/WinCrypt.h"

#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace crypt_detail {

template <typename T, void (*Free)(T*)> using Deleter = OpenSslDeleter<T, Free>;

// A byte buffer wiped before release: private keys and their encodings.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : m_data(n) {}
    SecretBytes(const BYTE* p, size_t n) : m_data(p, p + n) {}
    ~SecretBytes();
    SecretBytes(const SecretBytes& other) : m_data(other.m_data) {}
    SecretBytes& operator=(const SecretBytes& other);
    std::vector<BYTE>& Get() { return m_data; }
    const std::vector<BYTE>& Get() const { return m_data; }

private:
    std::vector<BYTE> m_data;
};

// Sets the thread's last error and returns FALSE (or null).
inline BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}
inline BOOL Fail(HRESULT hr)
{
    SetLastError(static_cast<DWORD>(hr));
    return FALSE;
}
template <typename T> T* FailNull(HRESULT hr)
{
    SetLastError(static_cast<DWORD>(hr));
    return nullptr;
}

// The two-call rule: a null pb asks for the size; a short buffer gives ERROR_MORE_DATA.
BOOL CopyOut(const void* pvSource, size_t cbSource, BYTE* pbData, DWORD* pcbData);
inline BOOL CopyOut(const std::vector<BYTE>& source, BYTE* pbData, DWORD* pcbData)
{
    return CopyOut(source.data(), source.size(), pbData, pcbData);
}
BOOL CopyOutDword(DWORD dwValue, BYTE* pbData, DWORD* pcbData);

// A DER element: tag byte (low tag numbers only), content and the whole encoding.
struct DerElement {
    BYTE tag = 0;
    const BYTE* content = nullptr;
    size_t length = 0;
    const BYTE* start = nullptr;
    size_t encodedLength = 0;
};

// Reads DER elements one after the other from a bounded span; never reads past it.
class DerReader {
public:
    DerReader(const BYTE* p, size_t n) : m_p(p), m_end(p + n) {}
    explicit DerReader(const DerElement& e) : m_p(e.content), m_end(e.content + e.length) {}
    bool AtEnd() const { return m_p == m_end; }
    // The next element; false at the end or on a malformed header.
    bool Next(DerElement& element);
    // The next element when it has the given tag.
    bool Expect(BYTE tag, DerElement& element);
    bool PeekTag(BYTE& tag) const;

private:
    const BYTE* m_p;
    const BYTE* m_end;
};

// Little-endian 32-bit fields, as key blobs and the stored records hold them.
inline DWORD GetU32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
inline void PutU32(std::vector<BYTE>& out, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Upper-case hexadecimal, two digits a byte, first byte first.
std::u16string HexUpper(const BYTE* p, size_t n);

// SHA-1 / MD5 of bytes, through OpenSSL's default provider.
std::vector<BYTE> Digest(const char* name, const BYTE* p, size_t n);

// The OpenSSL library context property that pins our algorithms to OpenSSL's default provider,
// so that a system's own registrations of SM2 or SM3 never stand in for them.
inline constexpr const char* kDefaultProvider = "provider=default";

// The certificate object behind a PCCERT_CONTEXT.
X509* CertX509(PCCERT_CONTEXT pCertContext);
// A context's KEY_PROV_INFO as owned strings; false when the context has none.
struct KeyProvInfo {
    std::u16string container;
    std::u16string provider;
    DWORD provType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
};
bool GetKeyProvInfo(PCCERT_CONTEXT pCertContext, KeyProvInfo& info);

// CERT_STORE_PROV_MSG: the certificates of a decoded signed message (its HCRYPTMSG).
HCERTSTORE OpenMessageCertStore(const void* pvMsg);

} // namespace crypt_detail
