/*
 * Signs a file and wraps the signature as PKCS #7 text, and verifies such signatures against the
 * file through CryptoAPI. Verification decodes the message, requires exactly one signer and finds
 * that signer's certificate in the message. Without signed attributes the signature is checked
 * over the file itself; with them the file's hash must equal the messageDigest attribute and the
 * signature is checked over the re-encoded attributes. Both ways end in VerifyHashSignedData, and
 * hashing in this code gets its provider from CryptAcquireContextbyAlgorithm.
 */
#include "sdk/access/CryptoAPIFileSigning.h"

#include "platform/core/LastError.h"
#include "platform/crypt/CryptHandles.h"
#include "platform/crypt/encode/CryptEncode.h"
#include "platform/crypt/msg/CryptMsg.h"
#include "sdk/access/AccessFile.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CryptoAPISigning.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/objects.h>
#include <vector>

// A macro so that __LINE__ is that of the failing step. It needs a kFunction in scope, as a local
// constant or, in the helpers, as a parameter naming the public function on whose behalf they run.
#define FILESIGN_FAIL(step, reason, code)                                                          \
    TraceFailure(u"CryptoAPIFileSigning", __LINE__, kFunction, step, reason, code)

namespace {

constexpr DWORD kEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kContentTypeOID[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigestOID[] = "1.2.840.113549.1.9.4";
// DER tags: 0x04 opens the messageDigest value, and 0x31 opens the set of attributes that was
// signed.
constexpr BYTE kOctetStringTag = 0x04;
constexpr BYTE kSetTag = 0x31;

using Buffer = std::unique_ptr<BYTE[]>;

struct HashOid {
    const char* oid;
    ALG_ID algId;
};
// A new entry needs a provider that CryptAcquireContextbyAlgorithm selects for it, and a digest
// under 128 bytes, since VerifyFileSignature compares the digest's length as a single octet.
constexpr HashOid kHashOids[] = {
    {"1.3.14.3.2.26", CALG_SHA1},
    {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
    {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
    {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
    {"1.2.840.113549.2.5", CALG_MD5},
};

struct SignedMsgClose {
    void operator()(CryptMsgObject* h) const { CryptMsgClose(h); }
};
using SignedMsgHandle = std::unique_ptr<CryptMsgObject, SignedMsgClose>;

// A message parameter in a new buffer, size first.
ErrorCode MessageParam(LPCWSTR kFunction, HCRYPTMSG hMsg, DWORD dwParamType, Buffer& out)
{
    // Index 0 is passed for every parameter. For the signer parameters that means the sole signer,
    // which VerifyFileSignature has made sure of before it asks. Structures returned this way
    // point into the buffer, so it must outlive them.
    DWORD cb = 0;
    if (!CryptMsgGetParam(hMsg, dwParamType, 0, nullptr, &cb))
        return FILESIGN_FAIL(u"CryptMsgGetParam(size)", u"FALSE == bResult", LastErrorCode());
    out.reset(new (std::nothrow) BYTE[cb == 0 ? 1 : cb]());
    if (!out) return FILESIGN_FAIL(u"New memory", u"NULL == pbParam", E_OUTOFMEMORY);
    if (!CryptMsgGetParam(hMsg, dwParamType, 0, out.get(), &cb))
        return FILESIGN_FAIL(u"CryptMsgGetParam", u"FALSE == bResult", LastErrorCode());
    return VELM_OK;
}

// A DER length header.
void AppendHeader(std::vector<BYTE>& out, BYTE tag, size_t length)
{
    out.push_back(tag);
    // Short form: lengths from 0 to 127 are a single octet, so an empty body gives the tag and
    // 0x00.
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    // Long form. The loop collects the octets from the lowest up, and they are written out in
    // reverse. For 300, which is 0x012C, bytes holds 2C 01 and n is 2, so the header ends in 82 01
    // 2C.
    BYTE bytes[sizeof(size_t)];
    int n = 0;
    for (size_t v = length; v != 0; v >>= 8)
        bytes[n++] = static_cast<BYTE>(v & 0xFF);
    out.push_back(static_cast<BYTE>(0x80 | n));
    while (n > 0)
        out.push_back(bytes[--n]);
}

// What a signer with signed attributes signed: the attributes as a DER SET, in their order in
// the message, each re-encoded from its type and values.
ErrorCode SignedAttributesDer(LPCWSTR kFunction, const CRYPT_ATTRIBUTES& attributes,
                              std::vector<BYTE>& der)
{
    // The body is collected first because its total length must be known before the header can be
    // written.
    std::vector<BYTE> body;
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
        BYTE* pbEncoded = nullptr;
        DWORD cbEncoded = 0;
        ErrorCode nResult =
            EncodeObject(&attributes.rgAttr[i], &cbEncoded, PKCS_ATTRIBUTE, &pbEncoded);
        // Takes the encoder's buffer before the result is looked at, so it is freed on the error
        // return too. The raw pointer stays usable until the end of this round.
        Buffer encoded(pbEncoded);
        if (nResult != VELM_OK)
            return FILESIGN_FAIL(u"EncodeObject(PKCS_ATTRIBUTE)", u"VELM_OK != nResult", nResult);
        body.insert(body.end(), pbEncoded, pbEncoded + cbEncoded);
    }
    der.clear();
    // In the message the attributes stand under a context-specific tag, but the signature is made
    // over them with the SET tag. Hashing the bytes under the wrong tag would make a good
    // signature fail.
    AppendHeader(der, kSetTag, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return VELM_OK;
}

// The one value of the one attribute of that type, or null.
const CRYPT_ATTR_BLOB* AttributeValue(const CRYPT_ATTRIBUTES& attributes, LPCSTR pszType)
{
    const CRYPT_ATTR_BLOB* pValue = nullptr;
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = attributes.rgAttr[i];
        if (a.pszObjId == nullptr || std::strcmp(a.pszObjId, pszType) != 0) continue;
        // A second attribute of the same type, or one with no value or several, gives null just
        // like an absent one. The callers then report it as missing instead of picking one of the
        // candidates.
        if (pValue != nullptr || a.cValue != 1) return nullptr;
        pValue = &a.rgValue[0];
    }
    return pValue;
}

// Signed attributes name the type of the content they were made for: the content-type
// attribute must be the message's inner content type.
ErrorCode CheckContentTypeAttribute(LPCWSTR kFunction, HCRYPTMSG hMsg,
                                    const CRYPT_ATTRIBUTES& attributes)
{
    const CRYPT_ATTR_BLOB* type = AttributeValue(attributes, kContentTypeOID);
    // d2i_ASN1_OBJECT moves the pointer it is given, so it works on this copy and the attribute
    // keeps its own.
    const unsigned char* p = type != nullptr ? type->pbData : nullptr;
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(
        p != nullptr ? d2i_ASN1_OBJECT(nullptr, &p, type->cbData) : nullptr, &ASN1_OBJECT_free);
    char szType[128] = "";
    // The final 1 asks for dotted numbers and not a name, because the message parameter compared
    // below is a dotted OID string. An absent attribute and an undecodable one both end here.
    if (!object || OBJ_obj2txt(szType, sizeof szType, object.get(), 1) <= 0)
        return FILESIGN_FAIL(u"Check contentType", u"missing", CRYPT_E_AUTH_ATTR_MISSING);
    Buffer inner;
    ErrorCode nResult = MessageParam(kFunction, hMsg, CMSG_INNER_CONTENT_TYPE_PARAM, inner);
    if (nResult != VELM_OK) return nResult;
    if (std::strcmp(szType, reinterpret_cast<const char*>(inner.get())) != 0)
        return FILESIGN_FAIL(u"Compare contentType", u"not the inner content type",
                             CRYPT_E_UNEXPECTED_MSG_TYPE);
    return VELM_OK;
}

// The file's hash under the algorithm, through CryptoAPI.
ErrorCode FileHashValue(LPCWSTR kFunction, ALG_ID algHash, LPCWSTR lpwszFileName,
                        std::vector<BYTE>& value)
{
    // The provider is declared before the hash and so is destroyed after it; a hash must not
    // outlive the provider it was created in.
    CryptProvHandle provider;
    ErrorCode nResult = CryptAcquireContextbyAlgorithm(&provider.h, algHash);
    if (nResult != VELM_OK) return nResult;
    CryptHashHandle hash;
    if (!CryptCreateHash(provider.h, algHash, 0, 0, &hash.h))
        return FILESIGN_FAIL(u"CryptCreateHash", u"FALSE == bResult", LastErrorCode());
    if ((nResult = CalculateFileHash(lpwszFileName, hash.h)) != VELM_OK) return nResult;
    DWORD cb = 0;
    if (!CryptGetHashParam(hash.h, HP_HASHVAL, nullptr, &cb, 0))
        return FILESIGN_FAIL(u"CryptGetHashParam(size)", u"FALSE == bResult", LastErrorCode());
    value.assign(cb, 0);
    if (!CryptGetHashParam(hash.h, HP_HASHVAL, value.data(), &cb, 0))
        return FILESIGN_FAIL(u"CryptGetHashParam", u"FALSE == bResult", LastErrorCode());
    // Cut to the length the second call reports, because VerifyFileSignature uses the vector's
    // size as the expected digest length.
    value.resize(cb);
    return VELM_OK;
}

} // namespace

ErrorCode SignFile(BSTR* pbstrSignature, LPCWSTR lpwszFileName, PCCERT_CONTEXT pCertContext,
                   ALG_ID algHash)
{
    constexpr LPCWSTR kFunction = u"SignFile";
    TraceHelper th(kFunction);
    LPCSTR pszSignatureOID = nullptr;
    LPCSTR pszDigestOID = nullptr;
    // Maps the hash algorithm to both OIDs first, so an unknown one is refused before the file is
    // read or the private key is used.
    if (!GetAlgorithmIdentifiers(&pszSignatureOID, &pszDigestOID, algHash))
        return FILESIGN_FAIL(u"GetAlgorithmIdentifiers", u"unknown ALG_ID", NTE_BAD_ALGID);
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;
    ErrorCode nResult =
        CalculateFileHashandSign(pCertContext, lpwszFileName, algHash, &pbSignature, &cbSignature);
    // Owned before the result is checked, so that a buffer is freed on either path.
    Buffer signature(pbSignature);
    if (nResult != VELM_OK)
        return FILESIGN_FAIL(u"CalculateFileHashandSign", u"VELM_OK != nResult", nResult);
    // Neither the file's name nor its contents are passed on, just the finished signature, the
    // certificate and the two OIDs. Whoever verifies must have the file, which is why
    // VerifyFileSignature takes its name.
    return EncapsulatePKCS7(pCertContext, pszDigestOID, pszSignatureOID, nullptr, 0, nullptr, false,
                            false, signature.get(), cbSignature, ATL_BASE64_FLAG_NOCRLF,
                            pbstrSignature, nullptr);
}

ErrorCode VerifyFileSignature(const BYTE* pbPKCS7, DWORD cbPKCS7, LPCWSTR lpwszFileName)
{
    constexpr LPCWSTR kFunction = u"VerifyFileSignature";
    TraceHelper th(kFunction);
    if (pbPKCS7 == nullptr || lpwszFileName == nullptr)
        return FILESIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    // Detached: the signed content is not in the message, so the message is not asked to check the
    // signature. It serves as a parser here, and the hashing and checking are done below.
    SignedMsgHandle msg(
        CryptMsgOpenToDecode(kEncodingType, CMSG_DETACHED_FLAG, CMSG_SIGNED, 0, nullptr, nullptr));
    if (!msg) return FILESIGN_FAIL(u"CryptMsgOpenToDecode", u"NULL == hMsg", LastErrorCode());
    // The whole encoding goes in as one final update, so a truncated message fails at this point.
    if (!CryptMsgUpdate(msg.get(), pbPKCS7, cbPKCS7, TRUE))
        return FILESIGN_FAIL(u"CryptMsgUpdate", u"FALSE == bResult", LastErrorCode());
    // A view of the certificates carried in the message. The store is declared after the message
    // and therefore closes before it.
    CertStorePtr store(CertOpenStore(CERT_STORE_PROV_MSG, kEncodingType, 0, 0, msg.get()));
    if (!store) return FILESIGN_FAIL(u"CertOpenStore", u"NULL == hStore", LastErrorCode());
    DWORD cSigners = 0;
    DWORD cb = sizeof cSigners;
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_COUNT_PARAM, 0, &cSigners, &cb))
        return FILESIGN_FAIL(u"CryptMsgGetParam(CMSG_SIGNER_COUNT_PARAM)", u"FALSE == bResult",
                             LastErrorCode());
    // The rest reads signer index 0 alone. With two signers, accepting the message would say
    // nothing about the second, and with none there is nothing to check.
    if (cSigners != 1)
        return FILESIGN_FAIL(u"Check signer count", u"1 != dwSignerCount", VELM_E_TOO_MANY_SIGNERS);
    Buffer certInfo, signerInfo;
    ErrorCode nResult = MessageParam(kFunction, msg.get(), CMSG_SIGNER_CERT_INFO_PARAM, certInfo);
    if (nResult != VELM_OK) return nResult;
    if ((nResult = MessageParam(kFunction, msg.get(), CMSG_SIGNER_INFO_PARAM, signerInfo)) !=
        VELM_OK)
        return nResult;
    // The certificate info names the signer by issuer and serial number, and the store is searched
    // for that pair. A message that does not carry its signer's certificate fails here.
    CertContextPtr signer(CertGetSubjectCertificateFromStore(
        store.get(), kEncodingType, reinterpret_cast<PCERT_INFO>(certInfo.get())));
    if (!signer)
        return FILESIGN_FAIL(u"CertGetSubjectCertificateFromStore", u"NULL == pSignerCert",
                             LastErrorCode());
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerInfo.get());
    ALG_ID algHash = 0;
    if ((nResult = GetHashALGID(info->HashAlgorithm.pszObjId, &algHash)) != VELM_OK) return nResult;
    // Without signed attributes the signature covers the file's hash directly, so the last
    // argument selects the file as the data and no separate bytes are passed.
    if (info->AuthAttrs.cAttr == 0)
        return VerifyHashSignedData(algHash, signer.get(), nullptr, 0, info->EncryptedHash.pbData,
                                    info->EncryptedHash.cbData, lpwszFileName, true);

    // Signed attributes: the file's hash is the messageDigest attribute's, and the signature is
    // over the attributes.
    const CRYPT_ATTR_BLOB* digest = AttributeValue(info->AuthAttrs, kMessageDigestOID);
    // The value is still DER, so at least a tag and a length octet must be there before pbData[0]
    // and pbData[1] may be read.
    if (digest == nullptr || digest->cbData < 2 || digest->pbData[0] != kOctetStringTag)
        return FILESIGN_FAIL(u"Check messageDigest", u"missing", CRYPT_E_AUTH_ATTR_MISSING);
    if ((nResult = CheckContentTypeAttribute(kFunction, msg.get(), info->AuthAttrs)) != VELM_OK)
        return nResult;
    std::vector<BYTE> fileHash;
    // The check has two links, and both are needed: this hash ties the file to the attributes, and
    // the signature further down ties the attributes to the signer's key. For SHA-256 the value
    // must be 34 bytes: 04, then 20 in hex, then the 32 bytes of the hash.
    if ((nResult = FileHashValue(kFunction, algHash, lpwszFileName, fileHash)) != VELM_OK)
        return nResult;
    // A short-form length: every digest named above is under 128 octets.
    if (digest->pbData[1] != fileHash.size() || digest->cbData != fileHash.size() + 2 ||
        std::memcmp(digest->pbData + 2, fileHash.data(), fileHash.size()) != 0)
        return FILESIGN_FAIL(u"Compare messageDigest", u"differs from the file's hash",
                             CRYPT_E_HASH_VALUE);
    std::vector<BYTE> attributes;
    if ((nResult = SignedAttributesDer(kFunction, info->AuthAttrs, attributes)) != VELM_OK)
        return nResult;
    // Here the attributes are the signed data and the file is not read again; its hash has been
    // compared above.
    return VerifyHashSignedData(algHash, signer.get(), attributes.data(),
                                static_cast<DWORD>(attributes.size()), info->EncryptedHash.pbData,
                                info->EncryptedHash.cbData, nullptr, false);
}

ErrorCode VerifyFileSignatureBase64(LPCWSTR lpwszPKCS7, LPCWSTR lpwszFileName)
{
    constexpr LPCWSTR kFunction = u"VerifyFileSignatureBase64";
    TraceHelper th(kFunction);
    BYTE* pbDer = nullptr;
    DWORD cbDer = 0;
    ErrorCode nResult = DecodeBase64Text(lpwszPKCS7, &pbDer, &cbDer);
    // Owns the decoded bytes before the result is tested, and keeps them until the verification
    // has returned.
    Buffer der(pbDer);
    if (nResult != VELM_OK) return nResult;
    return VerifyFileSignature(der.get(), cbDer, lpwszFileName);
}

ErrorCode GetHashALGID(LPCSTR pszOID, ALG_ID* pAlgId)
{
    constexpr LPCWSTR kFunction = u"GetHashALGID";
    if (pAlgId == nullptr)
        return FILESIGN_FAIL(u"Check parameter", u"NULL == pAlgId", E_INVALIDARG);
    *pAlgId = 0;
    // A null OID matches no entry and ends as an unknown algorithm, with *pAlgId left at 0.
    for (const HashOid& h : kHashOids) {
        if (pszOID != nullptr && std::strcmp(pszOID, h.oid) == 0) {
            *pAlgId = h.algId;
            return VELM_OK;
        }
    }
    return FILESIGN_FAIL(u"Check hash OID", u"unknown OID", NTE_BAD_ALGID);
}

// Checks one signature over either a file or a buffer. bFile decides which: when it is true pbData
// is ignored, and when it is false the file name may be null. An empty buffer is accepted as data.
ErrorCode VerifyHashSignedData(ALG_ID algHash, PCCERT_CONTEXT pCertContext, const BYTE* pbData,
                               DWORD cbData, const BYTE* pbSignature, DWORD cbSignature,
                               LPCWSTR lpwszFileName, bool bFile)
{
    constexpr LPCWSTR kFunction = u"VerifyHashSignedData";
    TraceHelper th(kFunction);
    if (pCertContext == nullptr || pbSignature == nullptr || (bFile && lpwszFileName == nullptr) ||
        (!bFile && pbData == nullptr && cbData != 0))
        return FILESIGN_FAIL(u"Check parameter", u"NULL parameter", E_INVALIDARG);
    // CryptoAPI takes signatures least significant byte first; the caller's stays as it is.
    std::vector<BYTE> signature(pbSignature, pbSignature + cbSignature);
    // Signatures in PKCS #7 have the most significant byte first, so the copy is reversed: 01 02
    // 03 becomes 03 02 01.
    SwapByteOrder(signature.data(), cbSignature);
    CryptProvHandle provider;
    // Provider, hash and key are declared in this order so that they are destroyed in reverse, the
    // provider last. The key is imported into the same provider that holds the hash, as
    // CryptVerifySignatureW requires.
    ErrorCode nResult = CryptAcquireContextbyAlgorithm(&provider.h, algHash);
    if (nResult != VELM_OK) return nResult;
    CryptHashHandle hash;
    if (!CryptCreateHash(provider.h, algHash, 0, 0, &hash.h))
        return FILESIGN_FAIL(u"CryptCreateHash", u"FALSE == bResult", LastErrorCode());
    if (bFile) {
        if ((nResult = CalculateFileHash(lpwszFileName, hash.h)) != VELM_OK) return nResult;
    } else if (!CryptHashData(hash.h, pbData, cbData, 0)) {
        return FILESIGN_FAIL(u"CryptHashData", u"FALSE == bResult", LastErrorCode());
    }
    CryptKeyHandle key;
    // The public key comes from the certificate alone; no key container is involved, which suits a
    // provider opened for verification.
    if (!CryptImportPublicKeyInfo(provider.h, kEncodingType,
                                  &pCertContext->pCertInfo->SubjectPublicKeyInfo, &key.h))
        return FILESIGN_FAIL(u"CryptImportPublicKeyInfo", u"FALSE == bResult", LastErrorCode());
    if (!CryptVerifySignatureW(hash.h, signature.data(), cbSignature, key.h, nullptr, 0))
        return FILESIGN_FAIL(u"CryptVerifySignature", u"FALSE == bResult", LastErrorCode());
    return VELM_OK;
}

ErrorCode ReadFileSimple(LPCWSTR lpwszFileName, BYTE** ppbData, DWORD* pcbData)
{
    constexpr LPCWSTR kFunction = u"ReadFileSimple";
    TraceHelper th(kFunction);
    if (lpwszFileName == nullptr)
        return FILESIGN_FAIL(u"Check parameter", u"NULL == lpwszFileName", E_INVALIDARG);
    SourceFile file;
    ErrorCode nResult = file.Open(lpwszFileName);
    if (nResult != VELM_OK) return FILESIGN_FAIL(u"CreateFileW", u"INVALID_HANDLE_VALUE", nResult);
    // The largest size accepted is 0xFFFFFFFE. With one more byte, the buffer size below would
    // wrap to 0 where size_t has 32 bits.
    if (file.Size() >= 0xFFFFFFFFull)
        return FILESIGN_FAIL(u"GetFileSizeEx", u"size over a DWORD", VELM_E_FILE_SIZE_EXCEEDED);
    const auto cbFile = static_cast<DWORD>(file.Size());
    // A null ppbData asks for the size alone, and nothing is read. The file is opened again by a
    // later call, so that size is no promise about what the second call will find.
    if (ppbData == nullptr) {
        if (pcbData != nullptr) *pcbData = cbFile;
        return VELM_OK;
    }
    // One zero byte follows the contents and is not counted in *pcbData, so text can be used as a
    // string. An empty file still gives a one-byte buffer.
    Buffer data(new (std::nothrow) BYTE[static_cast<size_t>(cbFile) + 1]());
    if (!data) return FILESIGN_FAIL(u"New memory", u"NULL == pbData", E_OUTOFMEMORY);
    if ((nResult = file.ReadExactly(data.get(), cbFile)) != VELM_OK)
        return FILESIGN_FAIL(u"ReadFile", u"dwRead != dwFileSize", nResult);
    *ppbData = data.release();
    if (pcbData != nullptr) *pcbData = cbFile;
    return VELM_OK;
}

ErrorCode GetAESProviderName(LPWSTR* ppwszName)
{
    constexpr LPCWSTR kFunction = u"GetAESProviderName";
    TraceHelper th(kFunction);
    if (ppwszName == nullptr)
        return FILESIGN_FAIL(u"Check parameter", u"NULL == ppwszName", E_INVALIDARG);
    *ppwszName = nullptr;
    DWORD dwType = 0;
    DWORD cbName = 0;
    // Passing a null name makes each round a query for the type and the size of the name. The loop
    // ends when the enumeration fails, which includes running out of providers.
    for (DWORD i = 0; CryptEnumProvidersW(i, nullptr, 0, &dwType, nullptr, &cbName); ++i) {
        if (dwType != PROV_RSA_AES) continue;
        // cbName counts bytes, so it is divided by the size of a character; the extra element
        // keeps the name terminated. The name is passed to the caller, who frees it with delete[].
        std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[cbName / sizeof(WCHAR) + 1]());
        if (!name) return FILESIGN_FAIL(u"New memory", u"NULL == pwszName", E_OUTOFMEMORY);
        if (!CryptEnumProvidersW(i, nullptr, 0, &dwType, name.get(), &cbName))
            return FILESIGN_FAIL(u"CryptEnumProvidersW", u"FALSE == bResult", LastErrorCode());
        *ppwszName = name.release();
        return VELM_OK;
    }
    return FILESIGN_FAIL(u"CryptEnumProvidersW", u"no PROV_RSA_AES provider", E_FAIL);
}

ErrorCode CryptAcquireContextbyAlgorithm(HCRYPTPROV* phProv, ALG_ID algId)
{
    constexpr LPCWSTR kFunction = u"CryptAcquireContextbyAlgorithm";
    TraceHelper th(kFunction);
    if (phProv == nullptr)
        return FILESIGN_FAIL(u"Check parameter", u"NULL == phProv", E_INVALIDARG);
    *phProv = 0;
    // These defaults serve algorithms that the switch does not list. The listed ones need the
    // enhanced provider or, for the SHA-2 family, the AES provider type.
    LPCWSTR lpwszProvider = MS_DEF_PROV_W;
    DWORD dwType = PROV_RSA_FULL;
    switch (algId) {
    case CALG_3DES:
    case CALG_3DES_112:
    case CALG_MD5:
    case CALG_SHA1: lpwszProvider = MS_ENHANCED_PROV_W; break;
    case CALG_SHA_256:
    case CALG_SHA_384:
    case CALG_SHA_512: {
        // The name only proves such a provider is installed; its type's default is opened.
        LPWSTR pwszName = nullptr;
        ErrorCode nResult = GetAESProviderName(&pwszName);
        // Freed before the check because the name is not used; it is still null if the lookup
        // failed, and delete[] accepts that.
        delete[] pwszName;
        if (nResult != VELM_OK) return nResult;
        lpwszProvider = nullptr;
        dwType = PROV_RSA_AES;
        break;
    }
    default: break;
    }
    // CRYPT_VERIFYCONTEXT opens the provider without a key container, so hashing and verification
    // work for a user who has no keys. With a null provider name, dwType alone selects the
    // provider.
    if (!CryptAcquireContextW(phProv, nullptr, lpwszProvider, dwType, CRYPT_VERIFYCONTEXT)) {
        *phProv = 0;
        return FILESIGN_FAIL(u"CryptAcquireContextW", u"FALSE == bResult", LastErrorCode());
    }
    return VELM_OK;
}
