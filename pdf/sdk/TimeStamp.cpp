/*
 * Builds the DER request for an RFC 3161 time stamp and takes the answer apart in two steps.
 * Encode_TimeStampReq has the ConstructNode functions build a node tree and then serialises it.
 * Decode_TimeStampResp checks the status and cuts out the token; Decode_TimeStampToken takes such
 * a token and cuts out the TSTInfo octets. Trees are held by NodeExPtr, so an early return frees
 * them, and the decoders check a node's child count before stepping into its children.
 */
#include "pdf/sdk/TimeStamp.h"

#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/NodeExHelpers.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>

namespace {

constexpr BYTE kVersion1 = 0x01;
// DER allows only 0xFF for TRUE, where BER takes any nonzero octet.
constexpr BYTE kTrue = 0xFF;
constexpr BYTE kNullParameters[] = {0x05, 0x00};
// The content octets of id-ct-TSTInfo, 1.2.840.113549.1.9.16.1.4.
constexpr BYTE kTSTInfoType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
// PKIStatus values a token may come with.
constexpr BYTE kStatusGranted = 0;
// Granted with modifications still comes with a token, so it counts as success like 0.
constexpr BYTE kStatusGrantedWithMods = 1;

// Returns from the function that uses it, so that function must return ErrorCode and keep whatever
// it has to release in an owner. The text of the failed condition goes into the trace.
#define CHECK_ASN1(condition, step)                                                                \
    if (!(condition)) {                                                                            \
        TRACE_FAIL_A(step, VELM_E_ASN1_DECODE_FAILED, "!(" #condition ")");                        \
        return VELM_E_ASN1_DECODE_FAILED;                                                          \
    }

// No bounds check: the caller has to compare Count first. The child still belongs to its parent,
// so the pointer is good only while the root lives.
const NodeEx* Child(const NodeEx* pNode, size_t i)
{
    return pNode->vetNodes[i].get();
}

size_t Count(const NodeEx* pNode)
{
    return pNode->vetNodes.size();
}

// A nonce as the shortest positive INTEGER content.
NodeExPtr MakeNonce(ULONGLONG ullNonce)
{
    // One octet more than the 8 of the value: the leading zero keeps a nonce with its top bit set
    // from reading as negative.
    BYTE abyValue[9] = {};
    for (int i = 8; i >= 1; --i, ullNonce >>= 8)
        abyValue[i] = static_cast<BYTE>(ullNonce);
    DWORD nSkip = 0;
    // Drops a zero octet only while the next one has its top bit clear. 0x7F becomes 7F, 0x80
    // stays 00 80, and a value with bit 63 set keeps all 9 octets. The limit of 8 leaves one octet
    // for a nonce of 0 and keeps nSkip + 1 inside the array.
    while (nSkip < 8 && abyValue[nSkip] == 0 && (abyValue[nSkip + 1] & 0x80) == 0)
        ++nSkip;
    return MakeLeaf(0x02, abyValue + nSkip, static_cast<DWORD>(sizeof(abyValue) - nSkip));
}

// The whole INTEGER decides: a value that only begins like 0 or 1 is another status.
bool IsGrantedStatus(const NodeEx* pStatus)
{
    constexpr DWORD kMaxStatusSize = 16;
    // Bounds the read into the local array; a longer INTEGER is taken as not granted, whatever its
    // value.
    if (pStatus->nValueLength > kMaxStatusSize) return false;
    BYTE abyValue[kMaxStatusSize];
    if (ReadNodeSourceEx(pStatus, pStatus->ullValueOffset, pStatus->nValueLength, abyValue) !=
        VELM_OK)
        return false;
    // All octets but the last must be zero: 00 01 counts as 1, while 01 00, which is 256, is
    // refused.
    for (DWORD i = 0; i + 1 < pStatus->nValueLength; ++i)
        if (abyValue[i] != 0) return false;
    // Needs at least one value octet, which Decode_TimeStampResp has checked before the call.
    BYTE byLast = abyValue[pStatus->nValueLength - 1];
    return byLast == kStatusGranted || byLast == kStatusGrantedWithMods;
}

// The tree of a message from outside; the DER engine's code when it is not DER.
ErrorCode DecodeMessage(const BYTE* pbyMessage, int nMessageSize, NodeExPtr* pRoot)
{
    if (pbyMessage == nullptr || nMessageSize <= 0) return CODEC_E_INVALID_PARAMETER;
    NodeEx* pNode = nullptr;
    ErrorCode nResult = DecodeASN1MemoryEx(pbyMessage, static_cast<DWORD>(nMessageSize), &pNode);
    // The tree is taken over before the result is tested, so whatever the decoder handed back is
    // freed on failure too.
    pRoot->reset(pNode);
    if (nResult != VELM_OK) TRACE_FAIL_A("DecodeASN1MemoryEx()", nResult, "not DER");
    return nResult;
}

// Passes a copied value to the caller, who then owns it. A null value means that the copy could
// not be made. The out pointers are written without a test, so callers check them beforehand.
ErrorCode HandOutValue(ByteArray value, DWORD nSize, BYTE** ppbyOut, int* pnOutSize)
{
    if (!value) {
        TRACE_FAIL_A("new BYTE[]", CODEC_E_FAILED, "value not copied");
        return CODEC_E_FAILED;
    }
    *ppbyOut = value.release();
    *pnOutSize = static_cast<int>(nSize);
    return VELM_OK;
}

} // namespace

ErrorCode ConstructNode_MessageImprint(const char* pszHashAlgOID, const BYTE* pbyHash,
                                       int nHashSize, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_MessageImprint");
    if (ppNode == nullptr || pbyHash == nullptr || nHashSize <= 0) return CODEC_E_INVALID_PARAMETER;
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_AlgorithmIdentifier(pszHashAlgOID, kNullParameters, &pNode);
    // Owns the node from here, so the early return below cannot leak it.
    NodeExPtr algorithm(pNode);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ConstructNode_AlgorithmIdentifier(hashAlgorithm)", nResult, "no algorithm");
        return nResult;
    }
    NodeExPtr hash = MakeLeaf(0x04, pbyHash, static_cast<DWORD>(nHashSize));
    NodeExPtr imprint = MakeConstructedOf(0x30, {&algorithm, &hash});
    if (!imprint) {
        TRACE_FAIL_A("new NodeEx(MessageImprint)", CODEC_E_FAILED, "node not built");
        return CODEC_E_FAILED;
    }
    *ppNode = imprint.release();
    return VELM_OK;
}

// Builds the request as version, imprint, nonce if given, and certReq, in the order of the
// TimeStampReq SEQUENCE. The version, policy, certReq and extensions arguments have no effect: the
// version is 1, certReq is TRUE, and the other two are left out.
ErrorCode ConstructNode_TimeStampReq(int nVersion, const char* pszHashAlgOID, const BYTE* pbyHash,
                                     int nHashSize, const char* pszReqPolicy,
                                     const ULONGLONG* pullNonce, BOOL bCertReq,
                                     const void* pvExtensions, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_TimeStampReq");
    (void)nVersion;
    (void)pszReqPolicy;
    (void)bCertReq;
    (void)pvExtensions;
    if (ppNode == nullptr) return CODEC_E_INVALID_PARAMETER;
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_MessageImprint(pszHashAlgOID, pbyHash, nHashSize, &pNode);
    NodeExPtr imprint(pNode);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ConstructNode_MessageImprint()", nResult, "no message imprint");
        return nResult;
    }
    NodeExPtr version = MakeLeaf(0x02, &kVersion1, 1);
    // certReq asks the authority to put its certificate into the token. It defaults to FALSE, so
    // TRUE has to be written out.
    NodeExPtr certReq = MakeLeaf(0x01, &kTrue, 1);
    // A null pointer leaves the element out altogether, which differs from a nonce of 0, encoded
    // as a one-octet INTEGER.
    NodeExPtr nonce = pullNonce != nullptr ? MakeNonce(*pullNonce) : nullptr;
    NodeExPtr request = pullNonce != nullptr
                            ? MakeConstructedOf(0x30, {&version, &imprint, &nonce, &certReq})
                            : MakeConstructedOf(0x30, {&version, &imprint, &certReq});
    if (!request) {
        TRACE_FAIL_A("new NodeEx(TimeStampReq)", CODEC_E_FAILED, "node not built");
        return CODEC_E_FAILED;
    }
    *ppNode = request.release();
    return VELM_OK;
}

ErrorCode Encode_TimeStampReq(int nVersion, const char* pszHashAlgOID, const BYTE* pbyHash,
                              int nHashSize, const char* pszReqPolicy, const ULONGLONG* pullNonce,
                              BOOL bCertReq, const void* pvExtensions, BYTE** ppbyEncoded,
                              int* pnEncodedSize)
{
    TraceHelper th(u"Encode_TimeStampReq");
    (void)nVersion;
    (void)pszReqPolicy;
    (void)bCertReq;
    (void)pvExtensions;
    if (ppbyEncoded == nullptr || pnEncodedSize == nullptr) return CODEC_E_INVALID_PARAMETER;
    NodeEx* pNode = nullptr;
    // Fixed values stand in the places of the arguments that are not read; only the hash and the
    // nonce shape the request.
    ErrorCode nResult = ConstructNode_TimeStampReq(1, pszHashAlgOID, pbyHash, nHashSize, nullptr,
                                                   pullNonce, TRUE, nullptr, &pNode);
    NodeExPtr request(pNode);
    if (nResult != VELM_OK) return nResult;
    // The output is a separate buffer, so the tree may go when this function returns.
    nResult = EncodeTreeToArray(request.get(), ppbyEncoded, pnEncodedSize);
    if (nResult != VELM_OK) TRACE_FAIL_A("EncodeASN1ToMemory", nResult, "request not encoded");
    return nResult;
}

ErrorCode Decode_TimeStampResp(const BYTE* pbyResponse, int nResponseSize, BYTE** ppbyToken,
                               int* pnTokenSize)
{
    TraceHelper th(u"Decode_TimeStampResp");
    NodeExPtr root;
    ErrorCode nResult = DecodeMessage(pbyResponse, nResponseSize, &root);
    if (nResult != VELM_OK) return nResult;
    CHECK_ASN1(root && Count(root.get()) >= 1, "Check TimeStampResp child nodes number");
    const NodeEx* pStatusInfo = Child(root.get(), 0);
    CHECK_ASN1(pStatusInfo->byTag == 0x30 && Count(pStatusInfo) >= 1, "Check PKIStatusInfo node");
    const NodeEx* pStatus = Child(pStatusInfo, 0);
    CHECK_ASN1(pStatus->byTag == 0x02 && Count(pStatus) == 0 && pStatus->nValueLength >= 1,
               "Check PKIStatus node");
    // Judged before the token is looked for: a refusal normally comes without one and should be
    // reported as a failed request, not as a decoding error.
    if (!IsGrantedStatus(pStatus)) {
        TRACE_FAIL_A("Check PKIStatus node", VELM_E_TIMESTAMP_REQUEST_FAILED,
                     "Invalid PKIStatus in response");
        return VELM_E_TIMESTAMP_REQUEST_FAILED;
    }
    // Once the status is granted the token is no longer optional, so the response must have
    // exactly two children.
    CHECK_ASN1(Count(root.get()) == 2, "Check timeStampToken node exists");
    const NodeEx* pToken = Child(root.get(), 1);
    CHECK_ASN1(pToken->byTag == 0x30 && Count(pToken) == 2, "Check timeStampToken node tag");
    // Without both out pointers the call is a check only.
    if (ppbyToken == nullptr || pnTokenSize == nullptr) return VELM_OK;
    // The whole element is copied, tag and length included, because Decode_TimeStampToken decodes
    // it as a message of its own.
    return HandOutValue(ReadNodeTLV(pToken), static_cast<DWORD>(pToken->nTotalSize), ppbyToken,
                        pnTokenSize);
}

ErrorCode Decode_TimeStampToken(const BYTE* pbyToken, int nTokenSize, BYTE** ppbyTSTInfo,
                                int* pnTSTInfoSize)
{
    TraceHelper th(u"Decode_TimeStampToken");
    NodeExPtr root;
    ErrorCode nResult = DecodeMessage(pbyToken, nTokenSize, &root);
    if (nResult != VELM_OK) return nResult;
    CHECK_ASN1(root && Count(root.get()) == 2, "Check TimeStampToken child nodes(TimeStampToken)");
    // The token is a ContentInfo: the content type comes first, then the SignedData inside an
    // explicit [0] wrapper.
    const NodeEx* pContent = Child(root.get(), 1);
    CHECK_ASN1(pContent->byTag == 0xA0 && Count(pContent) == 1,
               "Check TimeStampToken child nodes(content)");
    const NodeEx* pSignedData = Child(pContent, 0);
    // SignedData has four mandatory fields, so five children mean that at least one optional
    // field, such as the certificates, is present.
    CHECK_ASN1(pSignedData->byTag == 0x30 && Count(pSignedData) >= 5,
               "Check TimeStampToken child nodes(signedData)");
    // A call without both out pointers ends here, so its VELM_OK covers the outer structure and
    // says nothing of the encapsulated content.
    if (ppbyTSTInfo == nullptr || pnTSTInfoSize == nullptr) return VELM_OK;

    // Index 2 is fixed, since version and digestAlgorithms are both mandatory and come first.
    const NodeEx* pEncapsulated = Child(pSignedData, 2);
    CHECK_ASN1(pEncapsulated->byTag == 0x30 && Count(pEncapsulated) == 2,
               "Check TimeStampToken child nodes(encapContentInfo)");
    const NodeEx* pType = Child(pEncapsulated, 0);
    CHECK_ASN1(pType->byTag == 0x06 && Count(pType) == 0,
               "Check TimeStampToken child nodes(eContentType)");
    // Equal, not merely beginning with it: a longer OID is another content type.
    CHECK_ASN1(pType->nValueLength == sizeof(kTSTInfoType) &&
                   ValueBeginsWith(pType, kTSTInfoType, sizeof(kTSTInfoType)),
               "Check TimeStampToken child nodes(eContentType OID)");
    const NodeEx* pExplicit = Child(pEncapsulated, 1);
    CHECK_ASN1(pExplicit->byTag == 0xA0 && Count(pExplicit) == 1,
               "Check TimeStampToken child nodes(eContent)");
    const NodeEx* pTSTInfo = Child(pExplicit, 0);
    // The octets must stand in one primitive OCTET STRING; a string built of pieces is refused.
    CHECK_ASN1(pTSTInfo->byTag == 0x04 && Count(pTSTInfo) == 0,
               "Check TimeStampToken child nodes(TSTInfo)");
    // Just the value is copied, without the OCTET STRING's tag and length, so the caller gets the
    // encoded TSTInfo itself.
    return HandOutValue(ReadNodeValue(pTSTInfo), pTSTInfo->nValueLength, ppbyTSTInfo,
                        pnTSTInfoSize);
}
