/*
 * Builds the ASN.1 node tree of a one-signer signature around values computed elsewhere and writes
 * it out as DER; nothing is hashed or signed here. A caller with a time-stamp token first wraps it
 * into an attribute inside a [1] node, then hands that node to the encoder, which hangs it in the
 * tree. Nodes cross function boundaries as raw pointers and are held by NodeExPtr inside, so
 * ownership is the main concern: success moves a node into its new parent, failure leaves it with
 * whoever passed it in. No state is kept between calls.
 */
#include "pdf/sdk/PKCS7Signature.h"

#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/NodeExHelpers.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/TraceHelper.h"

ErrorCode Encode_PKCS7Signature(const BYTE* pbyCertData, int nCertDataSize,
                                const BYTE* pbySourceData, int nSourceDataSize, FILE* fpSourceFile,
                                BYTE bAttached, const char* pszContentType,
                                const char* pszEncapsulatedContentType, const char* pszDigestAlgOID,
                                const void* pvReserved, const char* pszDigestEncAlgOID,
                                const BYTE* pbyRawSignature, int nRawSignatureSize,
                                int nSignatureType, NodeEx* pUnsignedAttributes, BYTE** ppbyEncoded,
                                int* pnEncodedSize)
{
    TraceHelper th(u"Encode_PKCS7Signature");
    (void)fpSourceFile; // the control signs documents held in memory only
    (void)pvReserved;
    // Tested ahead of the build, so no node exists yet when it fails. A detached signature passes
    // with a null content pointer.
    if (bAttached != 0 && pbySourceData == nullptr) {
        TRACE_FAIL_A("ConstructNode_SignedData", CODEC_E_FAILED,
                     "NULL == pbySourceData && NULL == fpSourceFile");
        return CODEC_E_FAILED;
    }
    PKCS7SignatureParts parts;
    parts.pszContentType = pszContentType;
    parts.pszEncapsulatedContentType = pszEncapsulatedContentType;
    parts.pbyCertData = pbyCertData;
    parts.nCertDataSize = nCertDataSize;
    parts.pbySourceData = pbySourceData;
    parts.nSourceDataSize = nSourceDataSize;
    parts.bAttached = bAttached != 0;
    parts.pszDigestAlgOID = pszDigestAlgOID;
    parts.pszDigestEncAlgOID = pszDigestEncAlgOID;
    parts.pbyRawSignature = pbyRawSignature;
    parts.nRawSignatureSize = nRawSignatureSize;
    parts.nSignatureType = nSignatureType;
    parts.pUnsignedAttributes = pUnsignedAttributes;
    NodeEx* pNode = nullptr;
    ErrorCode nResult = ConstructNode_PKCS7Signature(parts, &pNode);
    if (nResult != VELM_OK) return nResult;
    // root is declared before borrowed, and locals are destroyed in reverse order: on a failed
    // encoding borrowed first takes the caller's node out of the tree, then root frees the rest.
    // The other way round, root would free a node the caller still holds.
    NodeExPtr root(pNode);
    // The caller's attribute node goes back to the caller if encoding fails.
    CBorrowedNodes borrowed;
    if (pUnsignedAttributes != nullptr) borrowed.Track(pUnsignedAttributes);

    if (ppbyEncoded != nullptr) {
        BYTE* pbyEncoded = nullptr;
        DWORD nEncoded = 0;
        int nDepth = 0;
        nResult = EncodeASN1ToMemory(root.get(), &pbyEncoded, &nEncoded, &nDepth);
        // Adopted before nResult is looked at, so an array left by a failed encoding is freed and
        // *ppbyEncoded stays as the caller set it.
        ByteArray encoded(pbyEncoded);
        if (nResult != VELM_OK) {
            TRACE_FAIL_A("EncodeASN1ToMemory", nResult, "signature not encoded");
            return nResult;
        }
        *ppbyEncoded = encoded.release();
        if (pnEncodedSize != nullptr) *pnEncodedSize = static_cast<int>(nEncoded);
    }
    // Reached with ppbyEncoded null too. From here the attribute node is freed with root at the
    // return, so the caller must not delete it even after a call that produced no bytes.
    borrowed.Commit();
    TRACE_OK_A("Encode_PKCS7Signature");
    return VELM_OK;
}

ErrorCode ConstructNode_Attribute(const char* pszAttributeType, const BYTE* pbyValue,
                                  int nValueSize, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_Attribute");
    (void)pszAttributeType;
    if (ppNode == nullptr || pbyValue == nullptr || nValueSize <= 0)
        return CODEC_E_INVALID_PARAMETER;
    NodeEx* pType = nullptr;
    ErrorCode nResult = ConstructNode_ObjectIdentifier(TIMESTAMP_TOKEN_ATTRIBUTE_OID, &pType);
    NodeExPtr type(pType);
    if (nResult != VELM_OK) return nResult;
    // The token goes in unparsed as the SET's content: the five octets 30 03 02 01 05 would be
    // written as 31 05 30 03 02 01 05.
    NodeExPtr values = MakeLeaf(0x31, pbyValue, static_cast<DWORD>(nValueSize));
    NodeExPtr attribute = MakeConstructedOf(0x30, {&type, &values});
    if (!attribute) {
        TRACE_FAIL_A("new NodeEx(Attribute)", CODEC_E_FAILED, "NULL == pNode_Attribute");
        return CODEC_E_FAILED;
    }
    *ppNode = attribute.release();
    return VELM_OK;
}

ErrorCode ConstructNode_UnsignedAttributes(NodeEx** ppAttributes, int nAttributes, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_UnsignedAttributes");
    if (ppNode == nullptr || nAttributes < 0 || (ppAttributes == nullptr && nAttributes > 0))
        return CODEC_E_INVALID_PARAMETER;
    // 0xA1 is context class (0x80), constructed (0x20), number 1; being IMPLICIT, it stands in
    // place of the SET tag 0x31.
    NodeExPtr attributes = MakeConstructed(0xA1);
    if (!attributes) {
        TRACE_FAIL_A("new NodeEx(UnsignedAttributes)", CODEC_E_FAILED,
                     "NULL == pNode_UnsignedAttributes");
        return CODEC_E_FAILED;
    }
    for (int i = 0; i < nAttributes; ++i) {
        if (ppAttributes[i] == nullptr) continue;
        ErrorCode nResult = AddChild(attributes.get(), ppAttributes[i]);
        // The new node would delete its children at the return while the list still points at
        // them, so those already joined are detached first, last one first, until the vector is
        // empty.
        if (nResult != VELM_OK) {
            // Hand every node back before the new one goes.
            while (!attributes->vetNodes.empty())
                DetachNode(attributes->vetNodes.back().get());
            TRACE_FAIL_A("AddChild(Attribute)", nResult, "attribute not joined");
            return nResult;
        }
    }
    // Cleared after the last join, not one by one: if the third of three nodes fails, the first
    // two pointers are still in the list.
    for (int i = 0; i < nAttributes; ++i)
        ppAttributes[i] = nullptr;
    *ppNode = attributes.release();
    return VELM_OK;
}

ErrorCode ConstructNode_UnsignedAttributes_SingleItem(const char* pszAttributeType,
                                                      const BYTE* pbyToken, int nTokenSize,
                                                      NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_UnsignedAttributes_SingleItem");
    NodeEx* apAttributes[1] = {};
    ErrorCode nResult =
        ConstructNode_Attribute(pszAttributeType, pbyToken, nTokenSize, &apAttributes[0]);
    if (nResult != VELM_OK) return nResult;
    // A null ppNode is refused inside this call with the entry intact, and the delete below then
    // frees the attribute.
    nResult = ConstructNode_UnsignedAttributes(apAttributes, 1, ppNode);
    delete apAttributes[0]; // left in the list only when the step failed
    return nResult;
}
