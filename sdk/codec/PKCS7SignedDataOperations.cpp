/*
 * Builds signed-data messages as NodeEx trees, and takes such messages apart again into
 * certificate, signature, content, algorithm identifiers and signed attributes. Building goes from
 * the inside out: SignerInfo, then SignedData, then ContentInfo, and each step takes ownership of
 * the nodes handed to it once it has succeeded. Reading starts with DecodeAndLocate, which parses
 * the input and has LocateParts record where the parts lie; the later steps read their values
 * through those pointers. The pointers borrow from the parsed tree, so the root must outlive them.
 * Raw SM2 signatures travel as r || s in fixed halves of 32 octets, whichever encoding the message
 * uses.
 */
#include "sdk/codec/PKCS7SignedDataOperations.h"

#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/NodeExHelpers.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"

#include <climits>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

namespace {

// The version written into both the SignedData and the SignerInfo, and the one IsVersion1 looks
// for when a message is read.
constexpr BYTE kVersion1 = 0x01;
// A complete DER NULL, tag and length, given as the parameters of both the digest and the
// signature algorithm identifier.
constexpr BYTE kNullParameters[] = {0x05, 0x00};
// The OCTET STRING tag 0x04 with the constructed bit 0x20 set: the value is a row of smaller
// strings and not the content itself.
constexpr BYTE kConstructedOctetString = 0x24;
// The DER content octets of the two signed-data types, which tell an RSA signature from an
// SM2Q1 when the signature is an OCTET STRING.
constexpr BYTE kRSASignedDataType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr BYTE kSM2SignedDataType[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
// Size limits for a DER SEQUENCE of r and s. The upper one is two INTEGERs of 33 octets, each with
// a sign octet: 2 + 2 * (2 + 33) = 72. The lower one is reached, for example, with two values of
// 30 octets: 2 + 2 * (2 + 30) = 66.
constexpr int kMinSM2Q1Size = 66;
constexpr int kMaxSM2Q1Size = 72;
// Compared with the encoded length of each INTEGER, so a sign octet counts towards it. It applies
// where r and s are nodes of the message; a SEQUENCE packed into an OCTET STRING is held to the
// total size limits instead.
constexpr DWORD kMinSM2HalfSize = 28;
// No certificate or signature value is larger: a hostile length costs no memory.
constexpr DWORD kMaxItemSize = 16u << 20;

// Returns from the enclosing function when the condition fails, so it fits only functions that
// return ErrorCode, and whatever they hold at that point must already have an owner. The text of
// the condition goes into the trace, which makes its wording part of the diagnostics.
#define CHECK_PKCS7(condition, step)                                                               \
    if (!(condition)) {                                                                            \
        TRACE_FAIL_A(step, VELM_E_INVALID_PKCS7_FORMAT, "!(" #condition ")");                      \
        return VELM_E_INVALID_PKCS7_FORMAT;                                                        \
    }

// Does no range check of its own: each caller must have compared Count() with the index first. The
// returned node still belongs to its parent.
const NodeEx* Child(const NodeEx* pNode, size_t i)
{
    return pNode->vetNodes[i].get();
}

// A leaf has no children and counts as zero, so a minimum count also turns away a primitive
// element where a constructed one is expected.
size_t Count(const NodeEx* pNode)
{
    return pNode->vetNodes.size();
}

// Where the parts of a SignedData lie in a parsed tree.
struct SignedDataParts {
    // The type of the outer ContentInfo, not of the content inside. ReadRawSignature needs it to
    // decide what an OCTET STRING signature holds.
    const NodeEx* pContentType = nullptr;
    const NodeEx* pEContentType = nullptr; // the encapsulated content's type
    const NodeEx* pContent = nullptr;      // null when the signature is detached
    // Stays null when the message carries no certificates element, or when none of several
    // certificates matches the signer. LocateParts reports success in both cases, so users must
    // test it.
    const NodeEx* pCertificate = nullptr;
    const NodeEx* pSignerInfo = nullptr;
    // Counts all signers in the message although the other fields describe the first one, so that
    // a caller can notice the rest.
    size_t nSignerCount = 0;
    // Index of the signature within the SignerInfo. Version, signer identifier and digest
    // algorithm take 0 to 2; without signed attributes the signature algorithm is 3 and the
    // signature 4, and with them everything after index 2 moves up by one.
    size_t nSignaturePosition = 4;
    const NodeEx* pSignedAttrs = nullptr;   // the [0] element, when the signer has one
    const NodeEx* pUnsignedAttrs = nullptr; // the [1] element that ends the SignerInfo
};

// The value is read from the source, as a parsed node gives its place and not its octets. The
// length is tested before the read, so an empty INTEGER is refused without one, and a failed read
// counts as another version.
bool IsVersion1(const NodeEx* pNode)
{
    BYTE byFirst = 0;
    return pNode->byTag == 0x02 && pNode->nLengthOfLength == 1 && pNode->nValueLength >= 1 &&
           ReadNodeSourceEx(pNode, pNode->ullValueOffset, 1, &byFirst) == VELM_OK &&
           byFirst == kVersion1;
}

// Whether the certificate has the issuer and serial number that the SignerInfo names. A
// certificate without its version element has the serial number first.
bool HasIssuerAndSerial(const NodeEx* pCertificate, const NodeEx* pSignerInfo)
{
    // Index 1 exists because LocateParts has accepted only a SignerInfo of at least five elements.
    const NodeEx* pIssuerAndSerial = Child(pSignerInfo, 1);
    if (Count(pIssuerAndSerial) < 2 || Count(pCertificate) < 1) return false;
    const NodeEx* pToBeSigned = Child(pCertificate, 0);
    // With the version element [0] the certificate body runs version, serial, algorithm, issuer,
    // so the serial is at 1 and the issuer at 3. Without it they are at 0 and 2. Either way the
    // issuer is two places after the serial, hence the need for nFirst + 3 elements.
    size_t nFirst = Count(pToBeSigned) >= 1 && Child(pToBeSigned, 0)->byTag == 0xA0 ? 1 : 0;
    if (Count(pToBeSigned) < nFirst + 3) return false;
    // The order differs on the two sides: the signer's pair has the issuer first and the serial
    // number second. Names are compared octet by octet, so the same name in another string type
    // does not match.
    return SameTagAndValue(Child(pToBeSigned, nFirst), Child(pIssuerAndSerial, 1)) &&
           SameTagAndValue(Child(pToBeSigned, nFirst + 2), Child(pIssuerAndSerial, 0));
}

// The certificate whose issuer and serial number are those of the signer.
const NodeEx* FindSignerCertificate(const NodeEx* pCertificates, const NodeEx* pSignerInfo)
{
    // The first match wins, and null means that none matched; LocateParts passes that on as a
    // missing certificate, not as an error.
    for (const auto& pCertificate : pCertificates->vetNodes) {
        if (HasIssuerAndSerial(pCertificate.get(), pSignerInfo)) return pCertificate.get();
    }
    return nullptr;
}

// Walks ContentInfo, [0], SignedData and the first SignerInfo, checking the number of children
// before each step down. Expects a non-null root and freshly initialised parts, because fields for
// absent elements are left as they are. After a failure the parts may be half filled and must not
// be used.
ErrorCode LocateParts(const NodeEx* pRoot, SignedDataParts* pParts)
{
    CHECK_PKCS7(Count(pRoot) >= 2, "Check PKCS#7 nodes");
    const NodeEx* pExplicit = Child(pRoot, 1);
    CHECK_PKCS7(Count(pExplicit) >= 1, "Check PKCS#7 'content [0]' nodes");
    const NodeEx* pSignedData = Child(pExplicit, 0);
    // Five elements are version, digest algorithms, encapsulated content, one optional element
    // such as the certificates, and the signer infos. The fixed indexes 2 and 3 below rest on this
    // check.
    CHECK_PKCS7(Count(pSignedData) >= 5, "Check PKCS#7 'signedData' nodes");
    pParts->pContentType = Child(pRoot, 0);

    const NodeEx* pEncapsulated = Child(pSignedData, 2);
    // An empty encapsulated content leaves the type null. That is no error here, but
    // ReadSignerAttributes refuses it once there are signed attributes to compare it with.
    if (Count(pEncapsulated) >= 1) pParts->pEContentType = Child(pEncapsulated, 0);
    if (Count(pEncapsulated) >= 2) {
        const NodeEx* pExplicitContent = Child(pEncapsulated, 1);
        CHECK_PKCS7(Count(pExplicitContent) >= 1, "Check PKCS#7 nodes");
        const NodeEx* pElement = Child(pExplicitContent, 0);
        // An element with exactly one child is replaced by that child, so 24 { 04 x } yields the
        // inner 04 and can be read as a plain value. With two pieces, 24 { 04 a, 04 b }, the outer
        // element is kept and its pieces are joined when the content is read.
        pParts->pContent = Count(pElement) == 1 ? Child(pElement, 0) : pElement;
    }

    // Taken from the end and not by index, since optional elements may stand before it; the SET
    // tag then confirms that the last element is the right one.
    const NodeEx* pSignerInfos = pSignedData->vetNodes.back().get();
    CHECK_PKCS7(pSignerInfos->byTag == 0x31 && Count(pSignerInfos) >= 1,
                "Check PKCS#7 'signerInfos' nodes");
    pParts->nSignerCount = Count(pSignerInfos);
    // Only the first signer is read.
    const NodeEx* pSignerInfo = Child(pSignerInfos, 0);
    CHECK_PKCS7(Count(pSignerInfo) >= 5, "Check PKCS#7 'signerInfo' nodes");
    pParts->pSignerInfo = pSignerInfo;
    // The tag alone does not decide, because the signature must also still exist at index 5. Six
    // elements with A0 at index 3 give position 5; five elements give 4 whatever the tag is.
    pParts->nSignaturePosition =
        Count(pSignerInfo) >= 6 && Child(pSignerInfo, 3)->byTag == 0xA0 ? 5 : 4;
    if (pParts->nSignaturePosition == 5) pParts->pSignedAttrs = Child(pSignerInfo, 3);
    // The tag test is needed because the count does not settle it: with the signature at 4, six
    // elements may mean a signature followed by unsigned attributes, or r and s as two INTEGERs.
    // In the second case the last tag is 02 and the field stays null.
    if (Count(pSignerInfo) == pParts->nSignaturePosition + 2 &&
        pSignerInfo->vetNodes.back()->byTag == 0xA1)
        pParts->pUnsignedAttrs = pSignerInfo->vetNodes.back().get();

    // The fourth element may be something other than certificates, as they are optional. The
    // message is then accepted without one.
    const NodeEx* pCertificates = Child(pSignedData, 3);
    if (pCertificates->byTag != 0xA0) return VELM_OK;
    // A lone certificate is recorded without being compared with the signer's identifier.
    // CheckSignerIdentifier and CheckPKCS7SignerCertificate make that comparison, so a caller that
    // relies on the match has to go through one of them.
    if (Count(pCertificates) == 1) {
        pParts->pCertificate = Child(pCertificates, 0);
        return VELM_OK;
    }
    // Choosing among several certificates, or finding none in an empty list, goes by issuer and
    // serial number, which is how a version 1 signer is named. A signer of another version is
    // refused here before the search.
    CHECK_PKCS7(IsVersion1(Child(pSignerInfo, 0)), "Check PKCS#7 'signerInfo/version' node");
    pParts->pCertificate = FindSignerCertificate(pCertificates, pSignerInfo);
    return VELM_OK;
}

// The tree of a SignedData in memory or in a file, and where its parts lie in it.
ErrorCode DecodeAndLocate(const BYTE* pbyDER, int nDERSize, NodeExPtr* pRoot,
                          SignedDataParts* pParts)
{
    // The root takes over the node before the result is looked at, so whatever the decoder
    // returned is freed on failure as well. Callers have already refused a size of zero or less,
    // which the cast to DWORD relies on.
    NodeEx* pNode = nullptr;
    ErrorCode nResult = DecodeASN1MemoryEx(pbyDER, static_cast<DWORD>(nDERSize), &pNode);
    pRoot->reset(pNode);
    if (nResult != VELM_OK || !*pRoot) {
        TRACE_FAIL_A("DecodeASN1MemoryEx", CODEC_E_FAILED, "not DER");
        return CODEC_E_FAILED;
    }
    return LocateParts(pRoot->get(), pParts);
}

// The counterpart for a file. The nodes refer to places in the file and the values are read
// afterwards, so the file must stay open while the parts are in use.
ErrorCode DecodeAndLocate(FILE* fpSignatureFile, NodeExPtr* pRoot, SignedDataParts* pParts)
{
    NodeEx* pNode = nullptr;
    ErrorCode nResult = DecodeASN1FileEx(fpSignatureFile, &pNode);
    pRoot->reset(pNode);
    if (nResult != VELM_OK || !*pRoot) {
        TRACE_FAIL_A("DecodeASN1FileEx", CODEC_E_FAILED, "not DER");
        return CODEC_E_FAILED;
    }
    return LocateParts(pRoot->get(), pParts);
}

// r || s from the last 32 octets of two values, each right-aligned into 32.
ErrorCode RawFromHalves(const NodeEx* pR, const NodeEx* pS, ByteArray* pRaw)
{
    // One buffer for both halves; it reaches the caller only after both have been read, so a
    // failed read leaves pRaw untouched.
    ByteArray raw = NewByteArray(SM2_RAW_RS_SIZE);
    if (!raw) return CODEC_E_FAILED;
    BYTE* pbyOut = raw.get();
    for (const NodeEx* pHalf : {pR, pS}) {
        BYTE abyTail[32];
        // A 33-octet INTEGER, 00 and then 32 octets, gives n = 32 and a start one octet into the
        // value, which drops the sign octet. A 30-octet one gives n = 30 and is read from its
        // start; RightAlign32 then puts two zero octets in front.
        DWORD n = std::min<DWORD>(pHalf->nValueLength, 32);
        if (ReadNodeSourceEx(pHalf, pHalf->ullValueOffset + pHalf->nValueLength - n, n, abyTail) !=
            VELM_OK)
            return CODEC_E_FAILED;
        RightAlign32(abyTail, n, pbyOut);
        pbyOut += 32;
    }
    *pRaw = std::move(raw);
    return VELM_OK;
}

// The signature in raw form: r || s for the SM2 forms, the OCTET STRING's value for RSA.
ErrorCode ReadRawSignature(const SignedDataParts& parts, ByteArray* pSignature, DWORD* pnSize)
{
    // The tag of the element at the signature position picks the form: an OCTET STRING, a SEQUENCE
    // of r and s, or r and s lying directly in the SignerInfo. The size is meaningful only when
    // VELM_OK is returned.
    const NodeEx* pSignerInfo = parts.pSignerInfo;
    const size_t nPosition = parts.nSignaturePosition;
    const NodeEx* pElement = Child(pSignerInfo, nPosition);
    const NodeEx* pR = nullptr;
    const NodeEx* pS = nullptr;
    if (pElement->byTag == 0x04) {
        // An OCTET STRING looks the same for both algorithms, so the outer content type decides.
        // RSA octets are passed on as they are, while the SM2 string holds a DER SEQUENCE that
        // still has to be unpacked. Any other content type is refused.
        bool fRSA =
            ValueBeginsWith(parts.pContentType, kRSASignedDataType, sizeof(kRSASignedDataType));
        bool fSM2 = !fRSA && ValueBeginsWith(parts.pContentType, kSM2SignedDataType,
                                             sizeof(kSM2SignedDataType));
        CHECK_PKCS7(fRSA || fSM2, "Check PKCS#7 'contentType' nodes");
        ByteArray value = ReadNodeValue(pElement, kMaxItemSize);
        if (!value) {
            TRACE_FAIL_A("Read signature", CODEC_E_FAILED, "!pbyRawSignature");
            return CODEC_E_FAILED;
        }
        if (fRSA) {
            *pSignature = std::move(value);
            *pnSize = pElement->nValueLength;
            return VELM_OK;
        }
        if (pElement->nValueLength > INT_MAX) return CODEC_E_FAILED;
        BYTE* pbyRaw = nullptr;
        int nRaw = 0;
        // Applies its own limits of 66 to 72 octets and returns r || s in a new array, which the
        // caller's owner takes over.
        ErrorCode nResult =
            Decode_SM2Q1(value.get(), static_cast<int>(pElement->nValueLength), &pbyRaw, &nRaw);
        if (nResult != VELM_OK) return nResult;
        pSignature->reset(pbyRaw);
        *pnSize = static_cast<DWORD>(nRaw);
        return VELM_OK;
    }
    if (pElement->byTag == 0x30 && Count(pElement) == 2) {
        pR = Child(pElement, 0);
        pS = Child(pElement, 1);
    } else {
        // Both INTEGERs must be the last elements of the SignerInfo. With the signature at 4 that
        // means exactly six elements, with r at 4 and s at 5.
        CHECK_PKCS7(Count(pSignerInfo) == nPosition + 2 &&
                        Child(pSignerInfo, nPosition)->byTag == 0x02 &&
                        Child(pSignerInfo, nPosition + 1)->byTag == 0x02,
                    "Check PKCS#7 'signature' nodes");
        pR = Child(pSignerInfo, nPosition);
        pS = Child(pSignerInfo, nPosition + 1);
    }
    // Tested on the lengths in the tree before anything is read, so very short INTEGERs are turned
    // away and not padded out to 32 octets.
    CHECK_PKCS7(pR->nValueLength >= kMinSM2HalfSize && pS->nValueLength >= kMinSM2HalfSize,
                "Check R/S size >= 28");
    *pnSize = SM2_RAW_RS_SIZE;
    return RawFromHalves(pR, pS, pSignature);
}

ErrorCode ReadCertificate(const SignedDataParts& parts, ByteArray* pCertificate, DWORD* pnSize)
{
    // A missing certificate is a success that leaves the array null and the size as the caller set
    // it, so callers start the size at zero.
    if (parts.pCertificate == nullptr) return VELM_OK;
    *pCertificate = ReadNodeTLV(parts.pCertificate, kMaxItemSize);
    if (!*pCertificate) {
        TRACE_FAIL_A("Read certificate", CODEC_E_FAILED, "!pbyCertData");
        return CODEC_E_FAILED;
    }
    *pnSize = static_cast<DWORD>(parts.pCertificate->nTotalSize);
    return VELM_OK;
}

// The OID of the first element of the SignerInfo's element at nIndex.
ErrorCode ReadAlgorithm(const SignedDataParts& parts, size_t nIndex, char** ppszOID,
                        int* pnOIDLength)
{
    // Index 2 is the digest algorithm. The signature algorithm stands right before the signature,
    // so callers pass nSignaturePosition - 1 for it. The text comes back in a new array that the
    // caller must own.
    const NodeEx* pAlgorithm = Child(parts.pSignerInfo, nIndex);
    CHECK_PKCS7(Count(pAlgorithm) >= 1, "Check PKCS#7 'signerInfo' nodes");
    return ReadObjectIdentifierText(Child(pAlgorithm, 0), ppszOID, pnOIDLength);
}

// The content octets of id-contentType (1.2.840.113549.1.9.3) and id-messageDigest (...9.4).
constexpr BYTE kContentTypeType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr BYTE kMessageDigestType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
// Signed attributes are a few hundred octets; a message digest is at most a SHA-512.
constexpr DWORD kMaxSignedAttributesSize = 64u << 10;
constexpr DWORD kMaxMessageDigestSize = 64;

bool IsAttributeOfType(const NodeEx* pType, const BYTE* pbyType, DWORD cbType)
{
    // The exact length is required besides the prefix; otherwise a longer identifier that merely
    // starts with the same octets would be taken for this type.
    return pType->byTag == 0x06 && pType->nValueLength == cbType &&
           ValueBeginsWith(pType, pbyType, cbType);
}

// Whether the certificate's subject key identifier is the value of the SignerInfo's [0].
bool HasSubjectKeyIdentifier(const NodeEx* pCertificate, const NodeEx* pKeyId)
{
    // Both pieces are read under a size limit, and a failed read means no match, not an error of
    // its own.
    ByteArray certificate = ReadNodeTLV(pCertificate, kMaxItemSize);
    ByteArray keyId = ReadNodeValue(pKeyId, kMaxItemSize);
    if (!certificate || !keyId) return false;
    // d2i_X509 moves the pointer it is given past the certificate, so it gets a copy and the array
    // keeps its start.
    const unsigned char* p = certificate.get();
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(pCertificate->nTotalSize)));
    // The result belongs to the X509 object and must not be freed. It is null when the certificate
    // has no such extension, and then the signer does not match.
    const ASN1_OCTET_STRING* pSKI = x509 ? X509_get0_subject_key_id(x509.get()) : nullptr;
    return pSKI != nullptr && static_cast<DWORD>(pSKI->length) == pKeyId->nValueLength &&
           std::memcmp(pSKI->data, keyId.get(), pKeyId->nValueLength) == 0;
}

// The certificate the signer is verified with must be the one its SignerInfo names, by issuer
// and serial number or by subject key identifier; CRYPT_E_NOT_FOUND otherwise, as when the
// message holds no certificate of that name.
ErrorCode CheckSignerIdentifier(const SignedDataParts& parts)
{
    if (parts.pCertificate == nullptr) return VELM_OK; // the verifier finds no key
    const NodeEx* pSignerId = Child(parts.pSignerInfo, 1);
    // The tag 0x80 is a primitive [0], the key identifier form. Anything else is treated as issuer
    // and serial number, where an element with fewer than two children fails to match.
    bool fNamed = pSignerId->byTag == 0x80
                      ? HasSubjectKeyIdentifier(parts.pCertificate, pSignerId)
                      : HasIssuerAndSerial(parts.pCertificate, parts.pSignerInfo);
    if (!fNamed) {
        TRACE_FAIL_A("Check signer identifier", CRYPT_E_NOT_FOUND,
                     "the certificate is not the one the signer names");
        return CRYPT_E_NOT_FOUND;
    }
    return VELM_OK;
}

// The one value of an attribute, which must be a leaf of the given tag.
const NodeEx* SingleValue(const NodeEx* pAttribute, BYTE byTag)
{
    // The caller has checked that the attribute has two children, the type and the set of values.
    // An empty set, a second value, another tag or a value with children of its own gives null.
    const NodeEx* pValues = Child(pAttribute, 1);
    if (Count(pValues) != 1 || Child(pValues, 0)->byTag != byTag ||
        !Child(pValues, 0)->vetNodes.empty())
        return nullptr;
    return Child(pValues, 0);
}

// Fills in the digest algorithm and signer count first, then checks that the certificate belongs
// to the signer, and last reads the signed attributes. A failure on the way can leave earlier
// fields set, so the result counts only with VELM_OK.
ErrorCode ReadSignerAttributes(const SignedDataParts& parts, PKCS7SignerAttributes* pAttributes)
{
    char* pszDigest = nullptr;
    int nDigest = 0;
    ErrorCode nResult = ReadAlgorithm(parts, 2, &pszDigest, &nDigest);
    pAttributes->pszDigestAlgOID.reset(pszDigest);
    if (nResult != VELM_OK) return nResult;
    pAttributes->nSignerCount = static_cast<DWORD>(parts.nSignerCount);
    nResult = CheckSignerIdentifier(parts);
    if (nResult != VELM_OK) return nResult;
    // Without signed attributes the digest and the signed set stay unset and the call still
    // succeeds. Callers tell the two kinds of signature apart by this: here the signature covers
    // the content directly.
    if (parts.nSignaturePosition != 5) return VELM_OK;

    const NodeEx* pSigned = Child(parts.pSignerInfo, 3);
    // The signature covers the DER of the attributes: an indefinite length is no DER.
    CHECK_PKCS7(pSigned->wInfiniteLength == 0 && pSigned->nTotalSize > 0,
                "Check PKCS#7 'authenticatedAttributes' node");
    // These two also record what has been seen, which is how a second attribute of the same type
    // is noticed in the loop.
    const NodeEx* pMessageDigest = nullptr;
    const NodeEx* pContentType = nullptr;
    // Attributes of other types are passed over without an error. They remain part of the octets
    // the signature covers, because the whole set is read below.
    for (const auto& pAttribute : pSigned->vetNodes) {
        CHECK_PKCS7(pAttribute->byTag == 0x30 && Count(pAttribute.get()) == 2,
                    "Check PKCS#7 'authenticatedAttributes' node");
        const NodeEx* pType = Child(pAttribute.get(), 0);
        if (IsAttributeOfType(pType, kContentTypeType, sizeof(kContentTypeType))) {
            // The type the signer vouched for; one value, of one attribute.
            const NodeEx* pValue = SingleValue(pAttribute.get(), 0x06);
            // A repeated attribute is refused, not overwritten: with two values it would be
            // unclear which one the signer meant. The same rule holds for the message digest.
            if (pContentType != nullptr || pValue == nullptr) {
                TRACE_FAIL_A("Check PKCS#7 'contentType' attribute", CRYPT_E_AUTH_ATTR_MISSING,
                             "not one OBJECT IDENTIFIER");
                return CRYPT_E_AUTH_ATTR_MISSING;
            }
            pContentType = pValue;
        } else if (IsAttributeOfType(pType, kMessageDigestType, sizeof(kMessageDigestType))) {
            const NodeEx* pValue = SingleValue(pAttribute.get(), 0x04);
            if (pMessageDigest != nullptr || pValue == nullptr) {
                TRACE_FAIL_A("Check PKCS#7 'messageDigest' attribute", CRYPT_E_AUTH_ATTR_MISSING,
                             "not one OCTET STRING");
                return CRYPT_E_AUTH_ATTR_MISSING;
            }
            pMessageDigest = pValue;
        }
    }
    // With signed attributes present both are required: the digest ties the signature to the
    // content's octets, and the type to what they are.
    if (pMessageDigest == nullptr || pContentType == nullptr) {
        TRACE_FAIL_A("Check PKCS#7 signed attributes", CRYPT_E_AUTH_ATTR_MISSING,
                     "no message digest or no content type");
        return CRYPT_E_AUTH_ATTR_MISSING;
    }
    // Signed attributes bind the content's type too: a signature over data must not pass for
    // one over content of another type.
    if (parts.pEContentType == nullptr || !SameTagAndValue(pContentType, parts.pEContentType)) {
        TRACE_FAIL_A("Compare contentType", CRYPT_E_UNEXPECTED_MSG_TYPE,
                     "not the encapsulated content's type");
        return CRYPT_E_UNEXPECTED_MSG_TYPE;
    }
    // A digest longer than 64 octets makes the read return null, which ends in the format error
    // below.
    pAttributes->pbyMessageDigest = ReadNodeValue(pMessageDigest, kMaxMessageDigestSize);
    // The whole element is read, tag and length included, because the signature covers them too.
    // Both tags are one octet long, so A0 LL ... becomes 31 LL ... by changing the first octet,
    // with length and contents as they were.
    pAttributes->pbySignedSet = ReadNodeTLV(pSigned, kMaxSignedAttributesSize);
    if (!pAttributes->pbyMessageDigest || !pAttributes->pbySignedSet) {
        TRACE_FAIL_A("Read authenticated attributes", VELM_E_INVALID_PKCS7_FORMAT,
                     "too large or unreadable");
        return VELM_E_INVALID_PKCS7_FORMAT;
    }
    pAttributes->nMessageDigestSize = pMessageDigest->nValueLength;
    pAttributes->nSignedSetSize = static_cast<DWORD>(pSigned->nTotalSize);
    // What is signed is the SET OF Attribute, not the [0] IMPLICIT that carries it.
    pAttributes->pbySignedSet[0] = 0x31;
    TRACE_OK_A("Read authenticated attributes");
    return VELM_OK;
}

// Passes ownership to the caller only when both the pointer and the size are wanted; otherwise the
// array stays with its owner and is freed there. It cannot fail, so callers run it after the last
// step that can. Null data is handed out as a null pointer.
template <typename T> void HandOut(std::unique_ptr<T[]>& pData, DWORD nSize, T** ppOut, int* pnSize)
{
    if (ppOut == nullptr || pnSize == nullptr) return;
    *ppOut = pData.release();
    *pnSize = static_cast<int>(nSize);
}

} // namespace

// Both inputs must be complete DER elements, since they are copied one after the other as the
// content of the SEQUENCE without any header being added.
ErrorCode ConstructNode_IssuerAndSerialNumber(const BYTE* pbyIssuer, int nIssuerSize,
                                              const BYTE* pbySerialNumber, int nSerialNumberSize,
                                              NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_IssuerAndSerialNumber");
    // The last test keeps the sum of the two sizes within an int before it is computed.
    if (ppNode == nullptr || pbyIssuer == nullptr || pbySerialNumber == nullptr ||
        nIssuerSize <= 0 || nSerialNumberSize <= 0 || nIssuerSize > INT_MAX - nSerialNumberSize)
        return CODEC_E_FAILED;
    ByteArray value = NewByteArray(static_cast<size_t>(nIssuerSize) + nSerialNumberSize);
    if (!value) return CODEC_E_FAILED;
    std::memcpy(value.get(), pbyIssuer, nIssuerSize);
    std::memcpy(value.get() + nIssuerSize, pbySerialNumber, nSerialNumberSize);
    // The node has a constructed tag but is built as a leaf with ready-made content. It is written
    // out correctly, yet Count() gives zero for it, so it cannot be searched like a parsed node.
    NodeExPtr pNode =
        MakeLeaf(0x30, value.get(), static_cast<DWORD>(nIssuerSize + nSerialNumberSize));
    if (!pNode) return CODEC_E_FAILED;
    *ppNode = pNode.release();
    return VELM_OK;
}

// Reads exactly 32 octets from each pointer. A failed r or s shows up as a null sequence, so one
// test covers all three allocations.
ErrorCode ConstructNode_SM2Q1(const BYTE* pbyR, const BYTE* pbyS, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_SM2Q1");
    if (ppNode == nullptr || pbyR == nullptr || pbyS == nullptr) return CODEC_E_FAILED;
    NodeExPtr r = MakeUnsigned32Integer(pbyR);
    NodeExPtr s = MakeUnsigned32Integer(pbyS);
    NodeExPtr sequence = MakeConstructedOf(0x30, {&r, &s});
    if (!sequence) {
        TRACE_FAIL_A("Construct SM2Q1", CODEC_E_FAILED, "node not built");
        return CODEC_E_FAILED;
    }
    *ppNode = sequence.release();
    return VELM_OK;
}

// On success the new node owns pIssuerAndSerialNumber and pUnsignedAttributes, and the caller must
// let go of them; on failure both remain the caller's. No signed attributes are written, so the
// signature lands at index 4.
ErrorCode ConstructNode_SignerInfo(const char* pszDigestAlgOID, const char* pszDigestEncAlgOID,
                                   NodeEx* pIssuerAndSerialNumber, const BYTE* pbyRawSignature,
                                   int nRawSignatureSize, int nSignatureType, NodeEx** ppNode,
                                   NodeEx* pUnsignedAttributes)
{
    TraceHelper th(u"ConstructNode_SignerInfo");
    if (ppNode == nullptr || pIssuerAndSerialNumber == nullptr) return CODEC_E_FAILED;
    if (nSignatureType != PKCS7_SIGNATURE_OCTET_STRING &&
        nSignatureType != PKCS7_SIGNATURE_SM2_INTEGERS && nSignatureType != PKCS7_SIGNATURE_SM2Q1 &&
        nSignatureType != PKCS7_SIGNATURE_SM2Q1_OCTET_STRING) {
        TRACE_FAIL_A("Invalid signature type.", CODEC_E_INVALID_PARAMETER, "nSignatureType");
        return CODEC_E_INVALID_PARAMETER;
    }
    // The three SM2 forms cut the raw signature into two halves of 32 octets and so need exactly
    // that size. The plain OCTET STRING form takes any positive length.
    if (pbyRawSignature == nullptr || nRawSignatureSize <= 0 ||
        (nSignatureType != PKCS7_SIGNATURE_OCTET_STRING && nRawSignatureSize != SM2_RAW_RS_SIZE)) {
        TRACE_FAIL_A("Check SM2 raw signature size", CODEC_E_INVALID_PARAMETER,
                     "SM2_RAW_RS_SIZE != nRawSignatureSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_AlgorithmIdentifier(pszDigestAlgOID, kNullParameters, &pNode);
    NodeExPtr digestAlgorithm(pNode);
    if (nResult != VELM_OK) return nResult;
    nResult = ConstructNode_AlgorithmIdentifier(pszDigestEncAlgOID, kNullParameters, &pNode);
    NodeExPtr encryptionAlgorithm(pNode);
    if (nResult != VELM_OK) return nResult;

    NodeExPtr signature[2];
    const BYTE* pbyS = pbyRawSignature + SM2_RAW_RS_SIZE / 2;
    switch (nSignatureType) {
    case PKCS7_SIGNATURE_OCTET_STRING:
        signature[0] = MakeLeaf(0x04, pbyRawSignature, static_cast<DWORD>(nRawSignatureSize));
        break;
    case PKCS7_SIGNATURE_SM2_INTEGERS:
        signature[0] = MakeUnsigned32Integer(pbyRawSignature);
        signature[1] = MakeUnsigned32Integer(pbyS);
        break;
    case PKCS7_SIGNATURE_SM2Q1:
        if (ConstructNode_SM2Q1(pbyRawSignature, pbyS, &pNode) == VELM_OK)
            signature[0].reset(pNode);
        break;
    // What remains is the SM2 SEQUENCE packed into an OCTET STRING, as other values were refused
    // at the top. r and s are encoded to DER first, and those octets become the value;
    // ReadRawSignature undoes this with Decode_SM2Q1.
    default: {
        BYTE* pbySM2Q1 = nullptr;
        int nSM2Q1 = 0;
        if (Encode_SM2Q1(pbyRawSignature, pbyS, &pbySM2Q1, &nSM2Q1) == VELM_OK) {
            ByteArray sm2q1(pbySM2Q1);
            signature[0] = MakeLeaf(0x04, sm2q1.get(), static_cast<DWORD>(nSM2Q1));
        }
        break;
    }
    }
    NodeExPtr version = MakeLeaf(0x02, &kVersion1, 1);
    NodeExPtr info = MakeConstructed(0x30);
    // Declared after info so that it is destroyed first: on failure the caller's nodes are taken
    // out before the tree around them is freed.
    CBorrowedNodes borrowed;
    // The order of these calls is the order of the elements in the output: version, signer, digest
    // algorithm, signature algorithm, signature, unsigned attributes. LocateParts finds them again
    // by index. The tests stop at the first failure, so nothing is joined to a missing node.
    if (!info || !signature[0] || AdoptChild(info.get(), version) != VELM_OK ||
        borrowed.Join(info.get(), pIssuerAndSerialNumber) != VELM_OK ||
        AdoptChild(info.get(), digestAlgorithm) != VELM_OK ||
        AdoptChild(info.get(), encryptionAlgorithm) != VELM_OK ||
        AdoptChild(info.get(), signature[0]) != VELM_OK ||
        (signature[1] && AdoptChild(info.get(), signature[1]) != VELM_OK) ||
        (pUnsignedAttributes != nullptr &&
         borrowed.Join(info.get(), pUnsignedAttributes) != VELM_OK)) {
        TRACE_FAIL_A("Construct SignerInfo", CODEC_E_FAILED, "node not built");
        return CODEC_E_FAILED;
    }
    // Needed before returning, or the guard would pull the caller's nodes out of the finished
    // tree.
    borrowed.Commit();
    *ppNode = info.release();
    return VELM_OK;
}

// The content comes from the file and is included in the message.
ErrorCode ConstructNode_SignedData(const char* pszEncapsulatedContentType, FILE* fpSourceFile,
                                   const char* pszDigestAlgOID, const BYTE* pbyCertData,
                                   int nCertDataSize, NodeEx* pSignerInfos, NodeEx** ppNode)
{
    return ConstructNode_SignedData(pszDigestAlgOID, pszEncapsulatedContentType, nullptr, 0,
                                    fpSourceFile, TRUE, pbyCertData, nCertDataSize, pSignerInfos,
                                    ppNode);
}

// Builds the version, digest algorithms, encapsulated content, certificate and signer infos in
// that order. With both a memory buffer and a file given, the buffer is used. On success
// pSignerInfos belongs to the new node; on failure it stays with the caller.
ErrorCode ConstructNode_SignedData(const char* pszDigestAlgOID,
                                   const char* pszEncapsulatedContentType,
                                   const BYTE* pbySourceData, int nSourceDataSize,
                                   FILE* fpSourceFile, BOOL bAttached, const BYTE* pbyCertData,
                                   int nCertDataSize, NodeEx* pSignerInfos, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_SignedData");
    if (bAttached && pbySourceData == nullptr && fpSourceFile == nullptr) {
        TRACE_FAIL_A("Check source data or file is not NUL", CODEC_E_FAILED,
                     "NULL == pbySourceData && NULL == fpSourceFile");
        return CODEC_E_FAILED;
    }
    // A size of zero is allowed for attached data and gives an empty content, while the
    // certificate must not be empty.
    if (ppNode == nullptr || pSignerInfos == nullptr || pbyCertData == nullptr ||
        nCertDataSize <= 0 || (bAttached && pbySourceData != nullptr && nSourceDataSize < 0))
        return CODEC_E_FAILED;
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_AlgorithmIdentifier(pszDigestAlgOID, kNullParameters, &pNode);
    NodeExPtr digestAlgorithm(pNode);
    if (nResult != VELM_OK) return nResult;
    nResult = ConstructNode_ObjectIdentifier(pszEncapsulatedContentType, &pNode);
    NodeExPtr contentType(pNode);
    if (nResult != VELM_OK) return nResult;

    NodeExPtr version = MakeLeaf(0x02, &kVersion1, 1);
    // A node that could not be made is not reported on the spot. MakeConstructedOf returns null
    // when a child is missing, so the null travels up to signedData and is caught by the one test
    // there.
    NodeExPtr digestAlgorithms = MakeConstructedOf(0x31, {&digestAlgorithm});
    NodeExPtr encapsulated;
    if (!bAttached) {
        // A detached signature keeps the content's type and leaves out the [0] element, which is
        // how LocateParts recognises it.
        encapsulated = MakeConstructedOf(0x30, {&contentType});
    } else {
        // Content from a file is read only when the tree is written.
        NodeExPtr content = pbySourceData != nullptr
                                ? MakeLeaf(0x04, pbySourceData, static_cast<DWORD>(nSourceDataSize))
                                : MakeFileLeaf(0x04, fpSourceFile);
        NodeExPtr explicitContent = MakeConstructedOf(0xA0, {&content});
        encapsulated = MakeConstructedOf(0x30, {&contentType, &explicitContent});
    }
    // The certificate's octets become the value of the [0] element unparsed, so pbyCertData must
    // already be complete DER.
    NodeExPtr certificates = MakeLeaf(0xA0, pbyCertData, static_cast<DWORD>(nCertDataSize));
    NodeExPtr signedData =
        MakeConstructedOf(0x30, {&version, &digestAlgorithms, &encapsulated, &certificates});
    CBorrowedNodes borrowed;
    // The signer infos are joined last because a reader expects them as the final element of the
    // SignedData.
    if (!signedData || borrowed.Join(signedData.get(), pSignerInfos) != VELM_OK) {
        TRACE_FAIL_A("Construct SignedData", CODEC_E_FAILED, "node not built");
        return CODEC_E_FAILED;
    }
    borrowed.Commit();
    *ppNode = signedData.release();
    return VELM_OK;
}

// Works from the inside out: issuer and serial number from the certificate, the SignerInfo, the
// set around it, the SignedData and the ContentInfo. At each level an owner here holds the node
// until the next constructor has succeeded in taking it.
ErrorCode ConstructNode_PKCS7Signature(const PKCS7SignatureParts& parts, NodeEx** ppRoot)
{
    TraceHelper th(u"ConstructNode_PKCS7Signature");
    if (ppRoot == nullptr) return CODEC_E_FAILED;
    BYTE* pbyIssuer = nullptr;
    int nIssuer = 0;
    BYTE* pbySerial = nullptr;
    int nSerial = 0;
    ErrorCode nResult = GetIssuerAndSerialNumberFromCert(
        parts.pbyCertData, parts.nCertDataSize, &pbyIssuer, &nIssuer, &pbySerial, &nSerial);
    // Both arrays get their owners before the result is tested, so one that was set before a
    // failure is freed as well.
    ByteArray issuer(pbyIssuer);
    ByteArray serial(pbySerial);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetIssuerAndSerialNumberFromCert", nResult, "no issuer or serial number");
        return nResult;
    }

    NodeEx* pNode = nullptr;
    nResult =
        ConstructNode_IssuerAndSerialNumber(issuer.get(), nIssuer, serial.get(), nSerial, &pNode);
    NodeExPtr issuerAndSerial(pNode);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ConstructNode_IssuerAndSerialNumber", nResult, "node not built");
        return nResult;
    }
    NodeExPtr signerInfo, signerInfos, signedData;
    // Once the caller's node lies inside our tree it is taken out again unless we succeed;
    // declared after the trees' owners, so that this happens before they are destroyed.
    CBorrowedNodes borrowed;
    nResult = ConstructNode_SignerInfo(parts.pszDigestAlgOID, parts.pszDigestEncAlgOID,
                                       issuerAndSerial.get(), parts.pbyRawSignature,
                                       parts.nRawSignatureSize, parts.nSignatureType, &pNode,
                                       parts.pUnsignedAttributes);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ConstructNode_SignerInfo", nResult, "node not built");
        return nResult;
    }
    // The SignerInfo owns this node now, so the local owner lets go; otherwise it would be freed
    // twice. Releasing before the result is known would leak it on failure. The same order is kept
    // for signerInfos and signedData below.
    issuerAndSerial.release();
    signerInfo.reset(pNode);
    // The inner constructor has joined the node and committed its own guard, so the record passes
    // to this function. Track is used and not Join, as the node already has a parent.
    if (parts.pUnsignedAttributes != nullptr) borrowed.Track(parts.pUnsignedAttributes);
    signerInfos = MakeConstructedOf(0x31, {&signerInfo});
    if (!signerInfos) {
        TRACE_FAIL_A("new NodeEx(SignerInfoSet)", CODEC_E_FAILED, "NULL == pNode_signerInfoSet");
        return CODEC_E_FAILED;
    }
    nResult = ConstructNode_SignedData(parts.pszDigestAlgOID, parts.pszEncapsulatedContentType,
                                       parts.pbySourceData, parts.nSourceDataSize,
                                       parts.fpSourceFile, parts.bAttached, parts.pbyCertData,
                                       parts.nCertDataSize, signerInfos.get(), &pNode);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ConstructNode_SignedData", nResult, "node not built");
        return nResult;
    }
    signerInfos.release();
    signedData.reset(pNode);
    // The outer content type set here is what later tells a reader whether an OCTET STRING
    // signature is RSA or SM2.
    nResult = ConstructNode_ContentInfo(signedData.get(), parts.pszContentType, &pNode);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ConstructNode_ContentInfo", nResult, "node not built");
        return nResult;
    }
    signedData.release();
    borrowed.Commit();
    *ppRoot = pNode;
    return VELM_OK;
}

// Writes an attached signature over a source file straight to an output file. The source is read
// while the tree is being written, so it must stay open and unchanged until this returns.
ErrorCode Encode_PKCS7Signature(const char* pszContentType, const char* pszEncapsulatedContentType,
                                const BYTE* pbyCertData, int nCertDataSize, FILE* fpSourceFile,
                                const char* pszDigestAlgOID, const char* pszDigestEncAlgOID,
                                const BYTE* pbyRawSignature, int nRawSignatureSize,
                                int nSignatureType, FILE* fpOutFile, DWORD* pnEncodedSize)
{
    TraceHelper th(u"Encode_PKCS7Signature");
    PKCS7SignatureParts parts;
    parts.pszContentType = pszContentType;
    parts.pszEncapsulatedContentType = pszEncapsulatedContentType;
    parts.pbyCertData = pbyCertData;
    parts.nCertDataSize = nCertDataSize;
    parts.fpSourceFile = fpSourceFile;
    parts.bAttached = TRUE;
    parts.pszDigestAlgOID = pszDigestAlgOID;
    parts.pszDigestEncAlgOID = pszDigestEncAlgOID;
    parts.pbyRawSignature = pbyRawSignature;
    parts.nRawSignatureSize = nRawSignatureSize;
    parts.nSignatureType = nSignatureType;
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_PKCS7Signature(parts, &pNode);
    if (nResult != VELM_OK) return nResult;
    NodeExPtr root(pNode);

    if (fpOutFile == nullptr) return CODEC_E_FAILED;
    COutputRollback rollback(fpOutFile);
    DWORD nWritten = 0;
    int nDepth = 0;
    nResult = EncodeASN1ToFile(root.get(), fpOutFile, &nWritten, &nDepth);
    // Flushed before the rollback is told to keep the output, so that a write error still waiting
    // in the stream's buffer counts as a failure.
    if (nResult == VELM_OK) nResult = FlushStream(fpOutFile);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("EncodeASN1ToFile", nResult, "signature file not written");
        return nResult;
    }
    rollback.Keep();
    // Set only once the output is complete; after a failure the caller's variable is unchanged.
    if (pnEncodedSize != nullptr) *pnEncodedSize = nWritten;
    TRACE_OK_A("Encode_PKCS7Signature");
    return VELM_OK;
}

// Takes two 32-octet values and returns the DER of their SEQUENCE in a new array, at most 72
// octets long.
ErrorCode Encode_SM2Q1(const BYTE* pbyR, const BYTE* pbyS, BYTE** ppbySM2Q1, int* pnSM2Q1Size)
{
    TraceHelper th(u"Encode_SM2Q1");
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_SM2Q1(pbyR, pbyS, &pNode);
    NodeExPtr sm2q1(pNode);
    if (nResult != VELM_OK) return nResult;
    return EncodeTreeToArray(sm2q1.get(), ppbySM2Q1, pnSM2Q1Size);
}

// The reverse of Encode_SM2Q1: returns r || s in a new array of fixed size, whatever the lengths
// of the two INTEGERs. For example 02 21 00 and 32 more octets loses its 00. The outputs are
// written only on success.
ErrorCode Decode_SM2Q1(const BYTE* pbySM2Q1, int nSM2Q1Size, BYTE** ppbyRawSignature,
                       int* pnRawSignatureSize)
{
    TraceHelper th(u"Decode_SM2Q1");
    if (pbySM2Q1 == nullptr || nSM2Q1Size < kMinSM2Q1Size || nSM2Q1Size > kMaxSM2Q1Size) {
        TRACE_FAIL_A("Invalid SM2 Q1 signature size.", CODEC_E_FAILED, "66 > size || size > 72");
        return CODEC_E_FAILED;
    }
    if (ppbyRawSignature == nullptr || pnRawSignatureSize == nullptr) return CODEC_E_FAILED;
    NodeEx* pRoot = nullptr;
    ErrorCode nResult = DecodeASN1MemoryEx(pbySM2Q1, static_cast<DWORD>(nSM2Q1Size), &pRoot);
    NodeExPtr root(pRoot);
    if (nResult != VELM_OK || !root) return CODEC_E_FAILED;
    if (Count(root.get()) != 2) {
        TRACE_FAIL_A("Invalid SM2 Q1 signature nodes number.", CODEC_E_FAILED, "2 != nodes");
        return CODEC_E_FAILED;
    }
    ByteArray raw;
    if (RawFromHalves(Child(root.get(), 0), Child(root.get(), 1), &raw) != VELM_OK)
        return CODEC_E_FAILED;
    *ppbyRawSignature = raw.release();
    *pnRawSignatureSize = SM2_RAW_RS_SIZE;
    return VELM_OK;
}

// Passes null for the algorithm and attribute outputs, so those parts are not read and cannot make
// the call fail on their own.
ErrorCode ParsePKCS7Signature(const BYTE* pbyDER, int nDERSize, BYTE** ppbyCertData,
                              int* pnCertDataSize, BYTE** ppbySignature, int* pnSignatureSize,
                              BYTE** ppbyContent, int* pnContentSize)
{
    return ParsePKCS7Signature(pbyDER, nDERSize, ppbyCertData, pnCertDataSize, ppbySignature,
                               pnSignatureSize, ppbyContent, pnContentSize, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Reads everything into local owners first and hands it out at the end, so a failure leaves all
// the caller's outputs untouched. Each array handed out is the caller's to delete[]. The signer's
// identifier is not compared with the certificate here.
ErrorCode ParsePKCS7Signature(const BYTE* pbyDER, int nDERSize, BYTE** ppbyCertData,
                              int* pnCertDataSize, BYTE** ppbySignature, int* pnSignatureSize,
                              BYTE** ppbyContent, int* pnContentSize, char** ppszDigestAlgOID,
                              int* pnDigestAlgOIDLength, char** ppszDigestEncAlgOID,
                              int* pnDigestEncAlgOIDLength, BYTE** ppbySignedAttrs,
                              int* pnSignedAttrsSize, BYTE** ppbyUnsignedAttrs,
                              int* pnUnsignedAttrsSize)
{
    TraceHelper th(u"ParsePKCS7Signature");
    if (pbyDER == nullptr || nDERSize <= 0) return CODEC_E_FAILED;
    NodeExPtr root;
    SignedDataParts parts;
    ErrorCode nResult = DecodeAndLocate(pbyDER, nDERSize, &root, &parts);
    if (nResult != VELM_OK) return nResult;

    ByteArray certificate, signature, content;
    DWORD nCertificate = 0, nSignature = 0;
    nResult = ReadRawSignature(parts, &signature, &nSignature);
    if (nResult == VELM_OK) nResult = ReadCertificate(parts, &certificate, &nCertificate);
    if (nResult != VELM_OK) return nResult;
    DWORD nContent = 0;
    // Content is read only when present and asked for. For a detached signature the caller
    // receives a null pointer and a size of zero.
    if (parts.pContent != nullptr && ppbyContent != nullptr) {
        // A BER OCTET STRING in pieces carries the values of its pieces.
        if (parts.pContent->byTag == kConstructedOctetString)
            content = ReadJoinedValue(parts.pContent, &nContent);
        else if ((content = ReadNodeValue(parts.pContent)))
            nContent = parts.pContent->nValueLength;
        // An empty content still yields an array, because one extra zero octet is allocated, so
        // null here means the read failed.
        if (!content) return CODEC_E_FAILED;
    }
    std::unique_ptr<char[]> digest, encryption;
    int nDigest = 0, nEncryption = 0;
    if (ppszDigestAlgOID != nullptr && pnDigestAlgOIDLength != nullptr) {
        char* pszOID = nullptr;
        nResult = ReadAlgorithm(parts, 2, &pszOID, &nDigest);
        if (nResult != VELM_OK) return nResult;
        digest.reset(pszOID);
    }
    if (ppszDigestEncAlgOID != nullptr && pnDigestEncAlgOIDLength != nullptr) {
        char* pszOID = nullptr;
        // The signature algorithm is directly before the signature: index 3 without signed
        // attributes, index 4 with them.
        nResult = ReadAlgorithm(parts, parts.nSignaturePosition - 1, &pszOID, &nEncryption);
        if (nResult != VELM_OK) return nResult;
        encryption.reset(pszOID);
    }
    ByteArray signedAttrs, unsignedAttrs;
    if (parts.pSignedAttrs != nullptr && ppbySignedAttrs != nullptr) {
        // These octets keep their A0 tag. To check a signature over them the first octet must be
        // 31, as ReadSignerAttributes makes it in its own copy.
        signedAttrs = ReadNodeTLV(parts.pSignedAttrs);
        if (!signedAttrs) return CODEC_E_FAILED;
    }
    if (parts.pUnsignedAttrs != nullptr && ppbyUnsignedAttrs != nullptr) {
        unsignedAttrs = ReadNodeTLV(parts.pUnsignedAttrs);
        if (!unsignedAttrs) return CODEC_E_FAILED;
    }
    HandOut(certificate, nCertificate, ppbyCertData, pnCertDataSize);
    HandOut(signature, nSignature, ppbySignature, pnSignatureSize);
    HandOut(content, nContent, ppbyContent, pnContentSize);
    HandOut(digest, static_cast<DWORD>(nDigest), ppszDigestAlgOID, pnDigestAlgOIDLength);
    HandOut(encryption, static_cast<DWORD>(nEncryption), ppszDigestEncAlgOID,
            pnDigestEncAlgOIDLength);
    HandOut(signedAttrs, parts.pSignedAttrs != nullptr ? parts.pSignedAttrs->nTotalSize : 0,
            ppbySignedAttrs, pnSignedAttrsSize);
    HandOut(unsignedAttrs, parts.pUnsignedAttrs != nullptr ? parts.pUnsignedAttrs->nTotalSize : 0,
            ppbyUnsignedAttrs, pnUnsignedAttrsSize);
    return VELM_OK;
}

// Stricter than CheckSignerIdentifier: a message without a certificate fails, and so does a signer
// named by subject key identifier, because only issuer and serial number are compared.
ErrorCode CheckPKCS7SignerCertificate(const BYTE* pbyDER, int nDERSize)
{
    TraceHelper th(u"CheckPKCS7SignerCertificate");
    if (pbyDER == nullptr || nDERSize <= 0) return CODEC_E_FAILED;
    NodeExPtr root;
    SignedDataParts parts;
    ErrorCode nResult = DecodeAndLocate(pbyDER, nDERSize, &root, &parts);
    if (nResult != VELM_OK) return nResult;
    CHECK_PKCS7(parts.pCertificate != nullptr &&
                    HasIssuerAndSerial(parts.pCertificate, parts.pSignerInfo),
                "Check PKCS#7 'signerInfo/issuerAndSerialNumber' node");
    return VELM_OK;
}

// Gives the place of the content in the file and not the content itself, so a large attached file
// need not fit in memory. A detached signature is refused. Outputs are filled at the end, after
// all reads have succeeded.
ErrorCode ParsePKCS7AttachedSignatureFile(FILE* fpSignatureFile, BYTE** ppbyCertData,
                                          int* pnCertDataSize, BYTE** ppbySignature,
                                          int* pnSignatureSize, ULONGLONG* pullContentOffset,
                                          DWORD* pnContentLength, char** ppszDigestAlgOID,
                                          int* pnDigestAlgOIDLength, char** ppszDigestEncAlgOID,
                                          int* pnDigestEncAlgOIDLength)
{
    TraceHelper th(u"ParsePKCS7AttachedSignatureFile");
    if (fpSignatureFile == nullptr) return CODEC_E_FAILED;
    // Created before the decoding, as parsing and reading values both move the file's position.
    CStreamPositionGuard position(fpSignatureFile);
    NodeExPtr root;
    SignedDataParts parts;
    ErrorCode nResult = DecodeAndLocate(fpSignatureFile, &root, &parts);
    if (nResult != VELM_OK) return nResult;
    CHECK_PKCS7(parts.pContent != nullptr, "Check PKCS#7 signature attached source data");

    ByteArray certificate, signature;
    DWORD nCertificate = 0, nSignature = 0;
    nResult = ReadRawSignature(parts, &signature, &nSignature);
    if (nResult == VELM_OK) nResult = ReadCertificate(parts, &certificate, &nCertificate);
    if (nResult != VELM_OK) return nResult;
    char* pszDigest = nullptr;
    int nDigest = 0;
    if (ppszDigestAlgOID != nullptr && pnDigestAlgOIDLength != nullptr) {
        nResult = ReadAlgorithm(parts, 2, &pszDigest, &nDigest);
        if (nResult != VELM_OK) return nResult;
    }
    std::unique_ptr<char[]> digest(pszDigest);
    char* pszEncryption = nullptr;
    int nEncryption = 0;
    if (ppszDigestEncAlgOID != nullptr && pnDigestEncAlgOIDLength != nullptr) {
        nResult = ReadAlgorithm(parts, parts.nSignaturePosition - 1, &pszEncryption, &nEncryption);
        if (nResult != VELM_OK) return nResult;
    }
    std::unique_ptr<char[]> encryption(pszEncryption);

    HandOut(certificate, nCertificate, ppbyCertData, pnCertDataSize);
    HandOut(signature, nSignature, ppbySignature, pnSignatureSize);
    HandOut(digest, static_cast<DWORD>(nDigest), ppszDigestAlgOID, pnDigestAlgOIDLength);
    HandOut(encryption, static_cast<DWORD>(nEncryption), ppszDigestEncAlgOID,
            pnDigestEncAlgOIDLength);
    // Points at the first value octet, after the tag and length, counted in the signature file.
    if (pullContentOffset != nullptr) *pullContentOffset = parts.pContent->ullValueOffset;
    if (pnContentLength != nullptr) *pnContentLength = parts.pContent->nValueLength;
    return VELM_OK;
}

// The parsed tree lives only during the call; what pAttributes receives are separate arrays that
// it owns.
ErrorCode ReadPKCS7SignerAttributes(const BYTE* pbyDER, int nDERSize,
                                    PKCS7SignerAttributes* pAttributes)
{
    TraceHelper th(u"ReadPKCS7SignerAttributes");
    if (pbyDER == nullptr || nDERSize <= 0 || pAttributes == nullptr) return CODEC_E_FAILED;
    NodeExPtr root;
    SignedDataParts parts;
    ErrorCode nResult = DecodeAndLocate(pbyDER, nDERSize, &root, &parts);
    if (nResult != VELM_OK) return nResult;
    return ReadSignerAttributes(parts, pAttributes);
}

// Gives the same result from a file, without loading the attached content.
ErrorCode ReadPKCS7SignerAttributesFile(FILE* fpSignatureFile, PKCS7SignerAttributes* pAttributes)
{
    TraceHelper th(u"ReadPKCS7SignerAttributesFile");
    if (fpSignatureFile == nullptr || pAttributes == nullptr) return CODEC_E_FAILED;
    CStreamPositionGuard position(fpSignatureFile);
    NodeExPtr root;
    SignedDataParts parts;
    ErrorCode nResult = DecodeAndLocate(fpSignatureFile, &root, &parts);
    if (nResult != VELM_OK) return nResult;
    return ReadSignerAttributes(parts, pAttributes);
}

// Compares the digest the signer recorded with the one computed over the content. Without signed
// attributes there is no recorded digest and the result is CRYPT_E_HASH_VALUE, so call it only
// when pbyMessageDigest is set.
ErrorCode CheckMessageDigest(const PKCS7SignerAttributes& attributes, const BYTE* pbyDigest,
                             int nDigestSize)
{
    // The sizes must be found equal before the comparison, which reads nDigestSize octets from
    // both arrays. CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (!attributes.pbyMessageDigest || pbyDigest == nullptr || nDigestSize <= 0 ||
        attributes.nMessageDigestSize != static_cast<DWORD>(nDigestSize) ||
        CRYPTO_memcmp(attributes.pbyMessageDigest.get(), pbyDigest,
                      static_cast<size_t>(nDigestSize)) != 0) {
        TRACE_FAIL_A("Compare messageDigest", CRYPT_E_HASH_VALUE, "not the content's digest");
        return CRYPT_E_HASH_VALUE;
    }
    TRACE_OK_A("Compare messageDigest");
    return VELM_OK;
}
