/*
 * Reads and writes CMS enveloped data and the SM2 ciphertext structure inside it. Both envelope
 * decoders parse the source into a NodeEx tree and pass it, with a table of the caller's output
 * pointers, through SplitEnvelope to SplitTree, which picks nodes by position and hands out copies
 * only after every step has succeeded. The writers go the other way: leaves are joined into larger
 * nodes from the inside out, and the finished tree is encoded into one array. Ownership of a node
 * moves to its parent when joined, so callers release their own pointers only after success.
 */
#include "sdk/codec/CMSEnvelopeOperations.h"

#include "sdk/codec/FileStream.h"
#include "sdk/codec/NodeExHelpers.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace {

using ASN1ObjectPtr = std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)>;

// SM2Cipher sizes: coordinates of 32 octets (33 with a sign octet), an SM3 HASH.
constexpr DWORD SM2_COORDINATE_SIZE = 32;
constexpr DWORD SM2_MAX_COORDINATE_VALUE_SIZE = 33;
constexpr DWORD SM3_HASH_SIZE = 32;
// A recipient identifier, an encrypted session key or an IV is a few hundred octets at most;
// larger claims (cheap to make in a sparse file) are refused before anything is allocated.
constexpr DWORD kMaxKeyItemSize = 8u << 10;
// No algorithm of ours has an object identifier anywhere near this long.
constexpr DWORD kMaxObjectIdentifierSize = 1u << 10;

// An array for the caller, handed over only once every piece has been made.
struct Piece {
    // Freed with the Piece unless HandOut has released it, which is how an early return drops
    // results that are already made.
    std::unique_ptr<BYTE[]> pbyData;
    DWORD nLength = 0;

    // Transfers the array to the caller and leaves the Piece empty. The template lets the same
    // BYTE array go out as BYTE* or as char* text. The cast to int holds because the lengths are
    // capped at INT_MAX where a Piece is filled.
    template <class T> void HandOut(T** ppOut, int* pnLength)
    {
        *ppOut = reinterpret_cast<T*>(pbyData.release());
        *pnLength = static_cast<int>(nLength);
    }
};

// Both pointers of a pair must be given. With just one of them the piece is treated as not wanted,
// and nothing is written through the other.
template <class T> bool IsWanted(T** ppOut, const int* pnLength)
{
    return ppOut != nullptr && pnLength != nullptr;
}

// nLength octets, zeroed, plus nExtra zero octets; at least one octet, so that an empty piece is
// still an array.
bool AllocatePiece(Piece* pPiece, uint64_t ullLength, DWORD nExtra)
{
    // The sum is taken in 64 bits, so a 32-bit length near its maximum cannot wrap round to a
    // small allocation.
    if (ullLength + nExtra > INT_MAX) return false;
    const size_t cb = std::max<size_t>(static_cast<size_t>(ullLength + nExtra), 1);
    pPiece->pbyData.reset(new (std::nothrow) BYTE[cb]());
    // The extra octets are left out of the recorded length: a text of 19 characters with nExtra 1
    // takes 20 octets and reports 19.
    pPiece->nLength = static_cast<DWORD>(ullLength);
    return pPiece->pbyData != nullptr;
}

// Copies the value octets alone, without tag and length, out of the buffer or file the node points
// into.
ErrorCode CopyValue(const NodeEx* pNode, Piece* pPiece)
{
    // The test comes before the allocation because the length is a claim of the encoding. A length
    // still marked indefinite (0xFFFFFFFF) is refused here too.
    if (pNode->nValueLength > kMaxKeyItemSize) {
        TRACE_FAIL_A("Check item size", VELM_E_INVALID_CMS_ENVELOPE, "nValueLength > 8 KiB");
        return VELM_E_INVALID_CMS_ENVELOPE;
    }
    if (!AllocatePiece(pPiece, pNode->nValueLength, 0)) {
        TRACE_FAIL_A("New memory", -1, "NULL == pbyValue");
        return -1;
    }
    return ReadNodeSourceEx(pNode, pNode->ullValueOffset, pNode->nValueLength,
                            pPiece->pbyData.get());
}

// The dotted text of the OBJECT IDENTIFIER TLV of pNode.
ErrorCode GetObjectIdentifierText(const NodeEx* pNode, Piece* pPiece)
{
    // The identifier octet plus the length octets, which is the distance from the start of the TLV
    // to its value.
    const DWORD nHeader = 1 + pNode->nLengthOfLength;
    if (pNode->nValueLength > kMaxObjectIdentifierSize) {
        TRACE_FAIL_A("Check object identifier size", VELM_E_INVALID_CMS_ENVELOPE,
                     "nValueLength > 1 KiB");
        return VELM_E_INVALID_CMS_ENVELOPE;
    }
    Piece encoding;
    // A total size of -1 marks an indefinite length, and an offset smaller than the header would
    // make the subtraction below wrap.
    if (pNode->nTotalSize <= 0 || pNode->ullValueOffset < nHeader ||
        !AllocatePiece(&encoding, static_cast<DWORD>(pNode->nTotalSize), 0)) {
        TRACE_FAIL_A("New memory", -1, "NULL == pbyObjectIdentifier");
        return -1;
    }
    // The read starts at the tag and not at the value, since d2i_ASN1_OBJECT expects a complete
    // TLV. It also rejects a node whose tag is not OBJECT IDENTIFIER.
    ErrorCode nResult = ReadNodeSourceEx(pNode, pNode->ullValueOffset - nHeader, encoding.nLength,
                                         encoding.pbyData.get());
    if (nResult != VELM_OK) return nResult;
    const unsigned char* pbyCursor = encoding.pbyData.get();
    ASN1ObjectPtr pObject(d2i_ASN1_OBJECT(nullptr, &pbyCursor, encoding.nLength), ASN1_OBJECT_free);
    if (!pObject) {
        char szError[256];
        ERR_error_string_n(ERR_get_error(), szError, sizeof szError);
        TRACE_FAIL_A("d2i_ASN1_OBJECT", -1, szError);
        return -1;
    }
    // With a null buffer OBJ_obj2txt just returns the text length without the NUL. The last
    // argument, 1, asks for the dotted numbers even when OpenSSL knows a name for the object.
    const int nTextLength = OBJ_obj2txt(nullptr, 0, pObject.get(), 1);
    if (nTextLength <= 0 || !AllocatePiece(pPiece, static_cast<DWORD>(nTextLength), 1)) {
        TRACE_FAIL_A("OBJ_obj2txt", -1, "0 >= nTextLength");
        return -1;
    }
    // The buffer size passed includes the NUL, for which AllocatePiece added one octet; the length
    // reported to the caller does not.
    OBJ_obj2txt(reinterpret_cast<char*>(pPiece->pbyData.get()), nTextLength + 1, pObject.get(), 1);
    return VELM_OK;
}

// The values of the children joined in order, or the node's own value; one zero octet follows.
ErrorCode CopyContent(const NodeEx* pNode, Piece* pPiece)
{
    DWORD nLength = 0;
    // The limit keeps the joined length within the int that HandOut returns. There is no 8 KiB cap
    // as in CopyValue, because this is the message itself.
    pPiece->pbyData = ReadJoinedValue(pNode, &nLength, INT_MAX - 1);
    if (!pPiece->pbyData) {
        TRACE_FAIL_A("New memory", -1, "NULL == pbyEncryptedContent");
        return -1;
    }
    pPiece->nLength = nLength;
    return VELM_OK;
}

// Where the pieces of one decode go; a null pair is a piece the caller does not want.
struct EnvelopeRequest {
    // The fields are filled by position in the two decoders' braced lists. Several neighbours have
    // the same type, so a changed order here must be repeated in both lists; the compiler would
    // accept many mix-ups.
    BYTE** ppbyRecipientKeyID;
    int* pnRecipientKeyIDLength;
    BYTE** ppbyEncryptedKey;
    int* pnEncryptedKeyLength;
    char** ppszKeyEncryptionAlgorithm;
    int* pnKeyEncryptionAlgorithmLength;
    char** ppszContentEncryptionAlgorithm;
    int* pnContentEncryptionAlgorithmLength;
    BYTE** ppbyContentEncryptionParameters;
    int* pnContentEncryptionParametersLength;
    BYTE** ppbyEncryptedContent; // memory decoder
    int* pnEncryptedContentLength;
    // Receives a node that refers to the content in the file instead of a copy of it, so large
    // content is not loaded.
    NodeEx** ppEncryptedContentNode; // file decoder
    // Selects how the content is handed out, and also what an empty parameters value looks like to
    // the caller.
    bool bFromFile;
};

// Returns from the enclosing function when the condition fails, so it fits only functions that
// return ErrorCode and whose locals clean up after themselves. The text of the condition goes into
// the trace and tells which check stopped the walk.
#define CHECK_ENVELOPE_NODES(condition)                                                            \
    if (!(condition)) {                                                                            \
        TRACE_FAIL_A("Check CMS envelope nodes", VELM_E_INVALID_CMS_ENVELOPE,                      \
                     "!(" #condition ")");                                                         \
        return VELM_E_INVALID_CMS_ENVELOPE;                                                        \
    }

// There is no range check: the caller must have tested vetNodes.size() first, as SplitTree and
// Decode_SM2Cipher do. The pointer is borrowed and lives as long as the tree.
const NodeEx* ChildOf(const NodeEx* pNode, size_t i)
{
    return pNode->vetNodes[i].get();
}

// Walks ContentInfo > [0] > EnvelopedData > recipientInfos > KeyTransRecipientInfo and
// encryptedContentInfo, checking child counts and leaves in that order.
ErrorCode SplitTree(const NodeEx* pRoot, const EnvelopeRequest& request)
{
    // Results are collected in locals because copying and checking alternate below: a wrong child
    // count near the end may follow several finished copies. Until the hand-out the caller's
    // variables stay untouched.
    Piece recipientKeyID, encryptedKey, keyAlgorithm, contentAlgorithm, parameters, content;
    std::unique_ptr<NodeEx> pContentNode;
    ErrorCode nResult = VELM_OK;

    // The two children are the content type and the [0] wrapper around the content.
    CHECK_ENVELOPE_NODES(pRoot->vetNodes.size() == 2);
    const NodeEx* pContent = ChildOf(pRoot, 1);
    CHECK_ENVELOPE_NODES(pContent->vetNodes.size() == 1);
    const NodeEx* pEnvelopedData = ChildOf(pContent, 0);
    // Version, recipientInfos and encryptedContentInfo, in this order. An envelope with further
    // optional fields has more children and is refused.
    CHECK_ENVELOPE_NODES(pEnvelopedData->vetNodes.size() == 3);
    const NodeEx* pRecipientInfos = ChildOf(pEnvelopedData, 1);
    // Exactly one recipient is supported, so there is no search for a matching identifier.
    CHECK_ENVELOPE_NODES(pRecipientInfos->vetNodes.size() == 1);
    const NodeEx* pRecipientInfo = ChildOf(pRecipientInfos, 0);
    // Version, recipient identifier, key encryption algorithm and encrypted key. The structure is
    // checked even for pieces the caller did not ask for.
    CHECK_ENVELOPE_NODES(pRecipientInfo->vetNodes.size() == 4);

    const NodeEx* pRid = ChildOf(pRecipientInfo, 1);
    CHECK_ENVELOPE_NODES(pRid->vetNodes.empty());
    if (IsWanted(request.ppbyRecipientKeyID, request.pnRecipientKeyIDLength) &&
        (nResult = CopyValue(pRid, &recipientKeyID)) != VELM_OK)
        return nResult;

    const NodeEx* pKeyAlgorithm = ChildOf(pRecipientInfo, 2);
    // Parameters must be present beside the object identifier, if only as a NULL; an identifier
    // standing alone has one child and fails.
    CHECK_ENVELOPE_NODES(pKeyAlgorithm->vetNodes.size() == 2);
    CHECK_ENVELOPE_NODES(ChildOf(pKeyAlgorithm, 0)->vetNodes.empty());
    if (IsWanted(request.ppszKeyEncryptionAlgorithm, request.pnKeyEncryptionAlgorithmLength) &&
        (nResult = GetObjectIdentifierText(ChildOf(pKeyAlgorithm, 0), &keyAlgorithm)) != VELM_OK)
        return nResult;

    const NodeEx* pEncryptedKey = ChildOf(pRecipientInfo, 3);
    CHECK_ENVELOPE_NODES(pEncryptedKey->vetNodes.empty());
    if (IsWanted(request.ppbyEncryptedKey, request.pnEncryptedKeyLength) &&
        (nResult = CopyValue(pEncryptedKey, &encryptedKey)) != VELM_OK)
        return nResult;

    const NodeEx* pContentInfo = ChildOf(pEnvelopedData, 2);
    // Content type, algorithm and encrypted content. The content must therefore be present, even
    // if it is empty.
    CHECK_ENVELOPE_NODES(pContentInfo->vetNodes.size() == 3);
    const NodeEx* pContentAlgorithm = ChildOf(pContentInfo, 1);
    CHECK_ENVELOPE_NODES(pContentAlgorithm->vetNodes.size() == 2);
    CHECK_ENVELOPE_NODES(ChildOf(pContentAlgorithm, 0)->vetNodes.empty());
    if (IsWanted(request.ppszContentEncryptionAlgorithm,
                 request.pnContentEncryptionAlgorithmLength) &&
        (nResult = GetObjectIdentifierText(ChildOf(pContentAlgorithm, 0), &contentAlgorithm)) !=
            VELM_OK)
        return nResult;

    const NodeEx* pParameters = ChildOf(pContentAlgorithm, 1);
    CHECK_ENVELOPE_NODES(pParameters->vetNodes.empty());
    const bool bWantParameters = IsWanted(request.ppbyContentEncryptionParameters,
                                          request.pnContentEncryptionParametersLength);
    // Empty parameters are treated differently by source. From memory they are not copied, and the
    // caller gets a null pointer with length 0 further down. From a file CopyValue still runs, and
    // the caller gets a one-octet array with length 0.
    if (bWantParameters && (pParameters->nValueLength != 0 || request.bFromFile) &&
        (nResult = CopyValue(pParameters, &parameters)) != VELM_OK)
        return nResult;

    const NodeEx* pEncryptedContent = ChildOf(pContentInfo, 2);
    if (request.bFromFile) {
        if (request.ppEncryptedContentNode != nullptr) {
            NodeEx* pCopy = nullptr;
            // A deep copy is needed because the tree is deleted when SplitEnvelope returns, and
            // content sent in segments has child nodes. The copy still reads from the caller's
            // file, which must stay open while it is used.
            if ((nResult = DuplicateNodeEx(pEncryptedContent, &pCopy, 1)) != VELM_OK)
                return nResult;
            pContentNode.reset(pCopy);
        }
    } else if (IsWanted(request.ppbyEncryptedContent, request.pnEncryptedContentLength) &&
               (nResult = CopyContent(pEncryptedContent, &content)) != VELM_OK) {
        return nResult;
    }

    // Everything is made: hand it out.
    if (recipientKeyID.pbyData)
        recipientKeyID.HandOut(request.ppbyRecipientKeyID, request.pnRecipientKeyIDLength);
    if (encryptedKey.pbyData)
        encryptedKey.HandOut(request.ppbyEncryptedKey, request.pnEncryptedKeyLength);
    if (keyAlgorithm.pbyData)
        keyAlgorithm.HandOut(request.ppszKeyEncryptionAlgorithm,
                             request.pnKeyEncryptionAlgorithmLength);
    if (contentAlgorithm.pbyData)
        contentAlgorithm.HandOut(request.ppszContentEncryptionAlgorithm,
                                 request.pnContentEncryptionAlgorithmLength);
    // The other pieces are skipped when not made, but wanted parameters get a definite answer in
    // either case.
    if (parameters.pbyData) {
        parameters.HandOut(request.ppbyContentEncryptionParameters,
                           request.pnContentEncryptionParametersLength);
    } else if (bWantParameters) {
        *request.ppbyContentEncryptionParameters = nullptr;
        *request.pnContentEncryptionParametersLength = 0;
    }
    if (content.pbyData)
        content.HandOut(request.ppbyEncryptedContent, request.pnEncryptedContentLength);
    if (pContentNode) *request.ppEncryptedContentNode = pContentNode.release();
    return VELM_OK;
}

#undef CHECK_ENVELOPE_NODES

// Takes the tree (or partial tree) a decoder handed back and splits it when the decode succeeded.
ErrorCode SplitEnvelope(ErrorCode nDecodeResult, NodeEx* pTree, const EnvelopeRequest& request)
{
    // Ownership is taken before the result is looked at, because a failed decode can still hand
    // back a partial tree that has to be deleted.
    std::unique_ptr<NodeEx> pRoot(pTree);
    // Every decoding failure becomes -1 here, whereas a well-formed tree of the wrong shape gives
    // VELM_E_INVALID_CMS_ENVELOPE from SplitTree.
    if (nDecodeResult != VELM_OK || !pRoot) {
        TRACE_FAIL_A("Decode envelope DER", -1, "VELM_OK != nResult");
        return -1;
    }
    TRACE_OK_A("Decode envelope DER");
    const ErrorCode nResult = SplitTree(pRoot.get(), request);
    if (nResult == VELM_OK) TRACE_OK_A("Check CMS envelope nodes");
    return nResult;
}

} // namespace

// Converts the DER form, a SEQUENCE of X, Y, hash and ciphertext, into the raw form X, Y,
// ciphertext, hash. The last two change places, and Encode_SM2Cipher swaps them back. The result
// is 96 octets longer than the ciphertext: 16 octets of it give 112.
ErrorCode Decode_SM2Cipher(const BYTE* pbySM2Cipher, int nSM2CipherLength, BYTE** ppbyRawCipher,
                           int* pnRawCipherLength)
{
    TraceHelper th(u"Decode_SM2Cipher");
    if (pbySM2Cipher == nullptr || nSM2CipherLength < 0 || ppbyRawCipher == nullptr ||
        pnRawCipherLength == nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pbySM2Cipher");
        return -1;
    }
    NodeEx* pTree = nullptr;
    ErrorCode nResult =
        DecodeASN1MemoryEx(pbySM2Cipher, static_cast<DWORD>(nSM2CipherLength), &pTree);
    // Also deletes the partial tree that may come back with an error.
    std::unique_ptr<NodeEx> pRoot(pTree);
    if (nResult != VELM_OK || !pRoot) {
        TRACE_FAIL_A("DecodeASN1MemoryEx", -1, "VELM_OK != nResult");
        return -1;
    }
    TRACE_OK_A("DecodeASN1MemoryEx");
    if (pRoot->vetNodes.size() != 4) {
        TRACE_FAIL_A("Invalid SM2Cipher nodes number.", VELM_E_ASN1_DECODE_FAILED,
                     "4 != vetNodes.size()");
        return VELM_E_ASN1_DECODE_FAILED;
    }
    const NodeEx* pX = ChildOf(pRoot.get(), 0);
    const NodeEx* pY = ChildOf(pRoot.get(), 1);
    const NodeEx* pHash = ChildOf(pRoot.get(), 2);
    const NodeEx* pCipherText = ChildOf(pRoot.get(), 3);
    // Shorter coordinates are accepted, since DER drops leading zero octets of an INTEGER; they
    // are padded again during the copy.
    if (pX->nValueLength > SM2_MAX_COORDINATE_VALUE_SIZE) {
        TRACE_FAIL_A("Check XCoordinate size in SM2Cipher.", VELM_E_ASN1_DECODE_FAILED,
                     "nXCoordinateSize > 33");
        return VELM_E_ASN1_DECODE_FAILED;
    }
    if (pY->nValueLength > SM2_MAX_COORDINATE_VALUE_SIZE) {
        TRACE_FAIL_A("Check YCoordinate size in SM2Cipher.", VELM_E_ASN1_DECODE_FAILED,
                     "nYCoordinateSize > 33");
        return VELM_E_ASN1_DECODE_FAILED;
    }
    // The hash is an OCTET STRING with a fixed size, so unlike the coordinates it must match
    // exactly.
    if (pHash->nValueLength != SM3_HASH_SIZE) {
        TRACE_FAIL_A("Check HASH size in SM2Cipher.", VELM_E_ASN1_DECODE_FAILED, "32 != nHashSize");
        return VELM_E_ASN1_DECODE_FAILED;
    }
    TRACE_OK_A("Check SM2Cipher nodes");

    Piece raw;
    const DWORD nCipherTextLength = pCipherText->nValueLength;
    // The 3ull makes the sum 64-bit before AllocatePiece compares it with INT_MAX. The zeroed
    // array also supplies the leading zeros of short coordinates.
    if (!AllocatePiece(&raw, 3ull * SM2_COORDINATE_SIZE + nCipherTextLength, 0)) {
        TRACE_FAIL_A("New memory", -1, "NULL == pbyRawCipher");
        return -1;
    }
    BYTE* pbyRaw = raw.pbyData.get();
    // Coordinates are right-aligned: a sign octet is dropped, a short value gets leading zeros.
    for (DWORD i = 0; i < 2; ++i) {
        const NodeEx* pCoordinate = i == 0 ? pX : pY;
        // With 33 value octets nCopy is 32 and the read starts at the second octet. With 31 it is
        // 31, and X is written from offset 1, leaving octet 0 at zero.
        const DWORD nCopy = std::min(pCoordinate->nValueLength, SM2_COORDINATE_SIZE);
        nResult = ReadNodeSourceEx(pCoordinate,
                                   pCoordinate->ullValueOffset + pCoordinate->nValueLength - nCopy,
                                   nCopy, pbyRaw + SM2_COORDINATE_SIZE * (i + 1) - nCopy);
        if (nResult != VELM_OK) return -1;
    }
    // The ciphertext goes to offset 64 and the hash straight after it, at 64 + nCipherTextLength.
    if (ReadNodeSourceEx(pCipherText, pCipherText->ullValueOffset, nCipherTextLength,
                         pbyRaw + 2 * SM2_COORDINATE_SIZE) != VELM_OK ||
        ReadNodeSourceEx(pHash, pHash->ullValueOffset, SM3_HASH_SIZE,
                         pbyRaw + 2 * SM2_COORDINATE_SIZE + nCipherTextLength) != VELM_OK)
        return -1;
    raw.HandOut(ppbyRawCipher, pnRawCipherLength);
    return VELM_OK;
}

// Each output pair may be null if the caller has no use for it. The arrays are independent of
// pbyEnvelope and are released with delete[]. The two algorithm texts end with a NUL that their
// lengths do not count.
ErrorCode Decode_CMSEnvelopeData(
    const BYTE* pbyEnvelope, int nEnvelopeLength, BYTE** ppbyRecipientKeyID,
    int* pnRecipientKeyIDLength, BYTE** ppbyEncryptedKey, int* pnEncryptedKeyLength,
    char** ppszKeyEncryptionAlgorithm, int* pnKeyEncryptionAlgorithmLength,
    char** ppszContentEncryptionAlgorithm, int* pnContentEncryptionAlgorithmLength,
    BYTE** ppbyContentEncryptionParameters, int* pnContentEncryptionParametersLength,
    BYTE** ppbyEncryptedContent, int* pnEncryptedContentLength)
{
    TraceHelper th(u"Decode_CMSEnvelopeData");
    if (pbyEnvelope == nullptr || nEnvelopeLength < 0) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == pbyEnvelope");
        return -1;
    }
    NodeEx* pTree = nullptr;
    ErrorCode nResult =
        DecodeASN1MemoryEx(pbyEnvelope, static_cast<DWORD>(nEnvelopeLength), &pTree);
    // The null node pointer and false at the end select the in-memory hand-out of the content.
    return SplitEnvelope(nResult, pTree,
                         {ppbyRecipientKeyID, pnRecipientKeyIDLength, ppbyEncryptedKey,
                          pnEncryptedKeyLength, ppszKeyEncryptionAlgorithm,
                          pnKeyEncryptionAlgorithmLength, ppszContentEncryptionAlgorithm,
                          pnContentEncryptionAlgorithmLength, ppbyContentEncryptionParameters,
                          pnContentEncryptionParametersLength, ppbyEncryptedContent,
                          pnEncryptedContentLength, nullptr, false});
}

// Differs from the memory decoder in the content, which comes back as a node pointing into the
// file. The caller deletes that node and keeps the stream open until the content has been read.
// Parsing begins at offset 0, wherever the stream stands on entry.
ErrorCode Decode_CMSEnvelopeFile(
    FILE* fpEnvelope, BYTE** ppbyRecipientKeyID, int* pnRecipientKeyIDLength,
    BYTE** ppbyEncryptedKey, int* pnEncryptedKeyLength, char** ppszKeyEncryptionAlgorithm,
    int* pnKeyEncryptionAlgorithmLength, char** ppszContentEncryptionAlgorithm,
    int* pnContentEncryptionAlgorithmLength, BYTE** ppbyContentEncryptionParameters,
    int* pnContentEncryptionParametersLength, NodeEx** ppEncryptedContentNode)
{
    TraceHelper th(u"Decode_CMSEnvelopeFile");
    if (fpEnvelope == nullptr) {
        TRACE_FAIL_A("Check parameter", -1, "NULL == fpEnvelope");
        return -1;
    }
    // Parsing and copying seek in the caller's stream, so its position is taken before either
    // starts. A stream that cannot report one is refused.
    CStreamPositionGuard position(fpEnvelope);
    if (!position.Known()) {
        TRACE_FAIL_A("ftell", -1, "ftell < 0");
        return -1;
    }

    NodeEx* pTree = nullptr;
    ErrorCode nResult = DecodeASN1FileEx(fpEnvelope, &pTree);
    // Here the pair for content in memory is null and the node pointer takes its place.
    return SplitEnvelope(
        nResult, pTree,
        {ppbyRecipientKeyID, pnRecipientKeyIDLength, ppbyEncryptedKey, pnEncryptedKeyLength,
         ppszKeyEncryptionAlgorithm, pnKeyEncryptionAlgorithmLength, ppszContentEncryptionAlgorithm,
         pnContentEncryptionAlgorithmLength, ppbyContentEncryptionParameters,
         pnContentEncryptionParametersLength, nullptr, nullptr, ppEncryptedContentNode, true});
}

// ---- Writing ---------------------------------------------------------------------------------

namespace {

constexpr char kEnvelopedDataOID[] = "1.2.156.10197.6.1.4.2.3";
constexpr char kDataOID[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kSM2EncryptionOID[] = "1.2.156.10197.1.301.3";
constexpr char kSM4OID[] = "1.2.156.10197.1.104";
// A complete DER NULL, tag and zero length. It is two octets long, the size
// ConstructNode_AlgorithmIdentifier reads.
constexpr BYTE kNullParameters[] = {0x05, 0x00};
constexpr BYTE kVersion2 = 0x02;
// X, Y and hash at 32 octets each: what a raw cipher holds besides its ciphertext.
constexpr DWORD kRawCipherOverhead = 96;

// Takes the array by value, so a refused hand-out frees it. The outputs are written only after all
// checks.
ErrorCode HandOutArray(std::unique_ptr<BYTE[]> pbyData, DWORD nSize, BYTE** ppbyOut, int* pnSize)
{
    if (ppbyOut == nullptr || pnSize == nullptr || nSize > INT_MAX) return -1;
    *ppbyOut = pbyData.release();
    *pnSize = static_cast<int>(nSize);
    return VELM_OK;
}

} // namespace

// Encodes dotted text as the bare content octets, or as a whole TLV when nWithTag is non-zero. For
// "1.2.156.10197.1.104" the content is 2A 81 1C CF 55 01 68, 7 octets, and the TLV puts 06 07 in
// front, 9 in all.
ErrorCode Encode_ObjectIdentifier(const char* pszOID, int nWithTag, BYTE** ppbyEncoded,
                                  int* pnEncodedSize)
{
    TraceHelper th(u"Encode_ObjectIdentifier");
    if (pszOID == nullptr || ppbyEncoded == nullptr || pnEncodedSize == nullptr) return -1;
    // With no buffer a2d_ASN1_OBJECT only measures. The second call must return the same length,
    // or the array would be partly unfilled.
    int nLength = a2d_ASN1_OBJECT(nullptr, 0, pszOID, -1);
    if (nLength <= 0) {
        // OpenSSL keeps errors in a queue per thread, and ERR_get_error returns the oldest. An
        // entry left behind would show up in the trace of some later, unrelated failure.
        ERR_clear_error();
        TRACE_FAIL_A("a2d_ASN1_OBJECT", -1, "OID text not convertible");
        return -1;
    }
    std::unique_ptr<BYTE[]> content(new (std::nothrow) BYTE[nLength]);
    if (!content || a2d_ASN1_OBJECT(content.get(), nLength, pszOID, -1) != nLength) {
        TRACE_FAIL_A("a2d_ASN1_OBJECT", -1, "OID text not convertible");
        return -1;
    }
    if (nWithTag == 0) return HandOutArray(std::move(content), nLength, ppbyEncoded, pnEncodedSize);
    BYTE* pbyTLV = nullptr;
    DWORD nTLV = 0;
    ErrorCode nResult =
        ASN1Encode(&pbyTLV, &nTLV, 0x06, content.get(), static_cast<DWORD>(nLength));
    std::unique_ptr<BYTE[]> tlv(pbyTLV);
    if (nResult != VELM_OK) return nResult;
    return HandOutArray(std::move(tlv), nTLV, ppbyEncoded, pnEncodedSize);
}

// Produces the inside of an AlgorithmIdentifier, the identifier TLV followed by the parameters,
// without the SEQUENCE header; the callers here add it by making a 0x30 leaf. The parameters are
// appended as they are, so they must already be a complete TLV. SM2 encryption with NULL gives 11
// + 2 = 13 octets.
ErrorCode Encode_AlgorithmIdentifier(const char* pszOID, const BYTE* pbyParameters,
                                     int nParametersSize, BYTE** ppbyEncoded, int* pnEncodedSize)
{
    TraceHelper th(u"Encode_AlgorithmIdentifier");
    if (nParametersSize < 0 || (pbyParameters == nullptr && nParametersSize != 0)) return -1;
    BYTE* pbyOID = nullptr;
    int nOID = 0;
    ErrorCode nResult = Encode_ObjectIdentifier(pszOID, 1, &pbyOID, &nOID);
    std::unique_ptr<BYTE[]> oid(pbyOID);
    if (nResult != VELM_OK) return nResult;
    // Written as a subtraction because adding the two ints first could overflow.
    if (nParametersSize > INT_MAX - nOID) return -1;
    DWORD nSize = static_cast<DWORD>(nOID + nParametersSize);
    std::unique_ptr<BYTE[]> encoded(new (std::nothrow) BYTE[nSize]);
    if (!encoded) return -1;
    std::memcpy(encoded.get(), oid.get(), nOID);
    // Skipped for empty parameters, where pbyParameters may be null and memcpy must not be given a
    // null pointer.
    if (nParametersSize != 0) std::memcpy(encoded.get() + nOID, pbyParameters, nParametersSize);
    return HandOutArray(std::move(encoded), nSize, ppbyEncoded, pnEncodedSize);
}

// Asks for the content octets without a tag, since the leaf carries tag 0x06 itself; a TLV here
// would be wrapped twice.
ErrorCode ConstructNode_ObjectIdentifier(const char* pszOID, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_ObjectIdentifier");
    if (ppNode == nullptr) return -1;
    BYTE* pbyOID = nullptr;
    int nOID = 0;
    ErrorCode nResult = Encode_ObjectIdentifier(pszOID, 0, &pbyOID, &nOID);
    std::unique_ptr<BYTE[]> oid(pbyOID);
    if (nResult != VELM_OK) return nResult;
    NodeExPtr pNode = MakeLeaf(0x06, oid.get(), static_cast<DWORD>(nOID));
    if (!pNode) return -1;
    *ppNode = pNode.release();
    return VELM_OK;
}

// There is no size argument: exactly two octets are read from pbyParameters, which suits a NULL.
// Longer parameters have to go through Encode_AlgorithmIdentifier, as in
// ConstructNode_EncryptedContentInfo.
ErrorCode ConstructNode_AlgorithmIdentifier(const char* pszOID, const BYTE* pbyParameters,
                                            NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_AlgorithmIdentifier");
    if (ppNode == nullptr || pbyParameters == nullptr) return -1;
    BYTE* pbyContent = nullptr;
    int nContent = 0;
    ErrorCode nResult =
        Encode_AlgorithmIdentifier(pszOID, pbyParameters, 2, &pbyContent, &nContent);
    std::unique_ptr<BYTE[]> content(pbyContent);
    if (nResult != VELM_OK) return nResult;
    // The SEQUENCE is built as a leaf whose value is already encoded. The written octets are the
    // same as with child nodes, and a parser finds two children in it.
    NodeExPtr pNode = MakeLeaf(0x30, content.get(), static_cast<DWORD>(nContent));
    if (!pNode) return -1;
    *ppNode = pNode.release();
    return VELM_OK;
}

// Builds the entry for one recipient. The encrypted key is stored as given in an OCTET STRING, so
// any inner structure, such as an SM2Cipher, must have been encoded beforehand.
ErrorCode ConstructNode_KeyTransRecipientInfo(const BYTE* pbyKeyAlgorithmParameters,
                                              const BYTE* pbyEncryptedKey, int nEncryptedKeySize,
                                              const BYTE* pbyRecipientKeyID,
                                              int nRecipientKeyIDSize, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_KeyTransRecipientInfo");
    if (ppNode == nullptr || nEncryptedKeySize < 0 || nRecipientKeyIDSize < 0) return -1;
    NodeEx* pAlgorithm = nullptr;
    ErrorCode nResult = ConstructNode_AlgorithmIdentifier(kSM2EncryptionOID,
                                                          pbyKeyAlgorithmParameters, &pAlgorithm);
    NodeExPtr algorithm(pAlgorithm);
    if (nResult != VELM_OK) return nResult;
    NodeExPtr version = MakeLeaf(0x02, &kVersion2, 1);
    // Tag 0x80 is a primitive [0] that replaces the OCTET STRING tag of the key identifier, so the
    // value follows directly.
    NodeExPtr rid = MakeLeaf(0x80, pbyRecipientKeyID, static_cast<DWORD>(nRecipientKeyIDSize));
    NodeExPtr key = MakeLeaf(0x04, pbyEncryptedKey, static_cast<DWORD>(nEncryptedKeySize));
    // The order has to match the positions SplitTree reads: identifier at 1, algorithm at 2, key
    // at 3.
    NodeExPtr info = MakeConstructedOf(0x30, {&version, &rid, &algorithm, &key});
    if (!info) {
        TRACE_FAIL_A("Construct KeyTransRecipientInfo", -1, "node not built");
        return -1;
    }
    *ppNode = info.release();
    return VELM_OK;
}

// With a null pbyEncryptedContent the size still counts, but the node holds no value. The encoding
// then stops after the content's tag and length, and the caller appends that many octets itself.
// The content parameters must be a complete TLV, whereas the decoders return only the value inside
// it.
ErrorCode ConstructNode_EncryptedContentInfo(const BYTE* pbyContentAlgorithmParameters,
                                             int nContentAlgorithmParametersSize,
                                             const BYTE* pbyEncryptedContent,
                                             int nEncryptedContentSize, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_EncryptedContentInfo");
    if (ppNode == nullptr || nEncryptedContentSize < 0) return -1;
    NodeEx* pType = nullptr;
    ErrorCode nResult = ConstructNode_ObjectIdentifier(kDataOID, &pType);
    NodeExPtr type(pType);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyAlgorithm = nullptr;
    int nAlgorithm = 0;
    nResult =
        Encode_AlgorithmIdentifier(kSM4OID, pbyContentAlgorithmParameters,
                                   nContentAlgorithmParametersSize, &pbyAlgorithm, &nAlgorithm);
    std::unique_ptr<BYTE[]> algorithmContent(pbyAlgorithm);
    if (nResult != VELM_OK) return nResult;
    NodeExPtr algorithm = MakeLeaf(0x30, algorithmContent.get(), static_cast<DWORD>(nAlgorithm));
    // For a size of 1000 the header-only form writes 80 82 03 E8 and nothing more, while the
    // enclosing lengths already include the 1000 octets.
    NodeExPtr content =
        pbyEncryptedContent != nullptr
            ? MakeLeaf(0x80, pbyEncryptedContent, static_cast<DWORD>(nEncryptedContentSize))
            : MakeHeaderOnlyLeaf(0x80, static_cast<DWORD>(nEncryptedContentSize));
    // The content has to stay last. As it also ends every enclosing structure of the envelope,
    // octets appended after the encoding fall exactly into its place.
    NodeExPtr info = MakeConstructedOf(0x30, {&type, &algorithm, &content});
    if (!info) {
        TRACE_FAIL_A("Construct EncryptedContentInfo", -1, "node not built");
        return -1;
    }
    *ppNode = info.release();
    return VELM_OK;
}

// On success the new node owns both arguments, and the caller must give up its own pointers
// without deleting them. On failure they remain the caller's.
ErrorCode ConstructNode_EnvelopedData(NodeEx* pRecipientInfos, NodeEx* pEncryptedContentInfo,
                                      NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_EnvelopedData");
    if (ppNode == nullptr || pRecipientInfos == nullptr || pEncryptedContentInfo == nullptr)
        return -1;
    NodeExPtr version = MakeLeaf(0x02, &kVersion2, 1);
    NodeExPtr envelope = MakeConstructed(0x30);
    // Tracks the caller's nodes while they are joined to a parent that may yet be discarded. It is
    // declared after envelope, so it is destroyed first, while the parent still exists.
    CBorrowedNodes borrowed;
    if (!envelope || AdoptChild(envelope.get(), version) != VELM_OK ||
        borrowed.Join(envelope.get(), pRecipientInfos) != VELM_OK ||
        borrowed.Join(envelope.get(), pEncryptedContentInfo) != VELM_OK) {
        TRACE_FAIL_A("Construct EnvelopedData", -1, "node not built");
        return -1;
    }
    // From here nothing can fail, so the two nodes can stay with the envelope for good.
    borrowed.Commit();
    *ppNode = envelope.release();
    return VELM_OK;
}

// Wraps a finished content node in an explicit [0] and puts its type identifier in front. pContent
// changes owner on success only, as in ConstructNode_EnvelopedData.
ErrorCode ConstructNode_ContentInfo(NodeEx* pContent, const char* pszContentType, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_ContentInfo");
    if (ppNode == nullptr || pContent == nullptr) return -1;
    NodeEx* pType = nullptr;
    ErrorCode nResult = ConstructNode_ObjectIdentifier(pszContentType, &pType);
    NodeExPtr type(pType);
    if (nResult != VELM_OK) return nResult;
    NodeExPtr explicitContent = MakeConstructed(0xA0);
    NodeExPtr info = MakeConstructed(0x30);
    CBorrowedNodes borrowed;
    // The content is joined to the [0] node before that goes into info, because a parent's lengths
    // grow only at the moment a child is added. In the reverse order info would not count the
    // content.
    if (!explicitContent || !info || borrowed.Join(explicitContent.get(), pContent) != VELM_OK ||
        AdoptChild(info.get(), type) != VELM_OK ||
        AdoptChild(info.get(), explicitContent) != VELM_OK) {
        TRACE_FAIL_A("Construct ContentInfo", -1, "node not built");
        return -1;
    }
    borrowed.Commit();
    *ppNode = info.release();
    return VELM_OK;
}

// The hash comes before the ciphertext both in the parameters and in the SEQUENCE, unlike in the
// raw layout. The three fixed parts must each have 32 readable octets, as their sizes are not
// passed. An empty ciphertext is accepted here.
ErrorCode ConstructNode_SM2Cipher(const BYTE* pbyX1, const BYTE* pbyY1, const BYTE* pbyC3,
                                  const BYTE* pbyC2, int nC2Size, NodeEx** ppNode)
{
    TraceHelper th(u"ConstructNode_SM2Cipher");
    if (ppNode == nullptr || pbyX1 == nullptr || pbyY1 == nullptr || pbyC3 == nullptr ||
        nC2Size < 0 || (pbyC2 == nullptr && nC2Size != 0))
        return -1;
    // Coordinates keep their leading zero octets: peers read the fixed 122-124-octet layout of a
    // session key's ciphertext, and OpenSSL's SM2 decrypts it as well.
    NodeExPtr x = MakeFixed32Integer(pbyX1);
    NodeExPtr y = MakeFixed32Integer(pbyY1);
    NodeExPtr hash = MakeLeaf(0x04, pbyC3, SM3_HASH_SIZE);
    NodeExPtr text = MakeLeaf(0x04, pbyC2, static_cast<DWORD>(nC2Size));
    // For a 16-octet ciphertext the parts take 34 or 35 octets for each coordinate, 34 for the
    // hash and 18 for the text. With the 2-octet header that makes 122 to 124.
    NodeExPtr cipher = MakeConstructedOf(0x30, {&x, &y, &hash, &text});
    if (!cipher) {
        TRACE_FAIL_A("Construct SM2Cipher", -1, "node not built");
        return -1;
    }
    *ppNode = cipher.release();
    return VELM_OK;
}

// The inverse of Decode_SM2Cipher: takes X, Y, ciphertext and hash laid end to end and returns the
// DER in a new array.
ErrorCode Encode_SM2Cipher(const BYTE* pbyRawCipher, int nRawCipherSize, BYTE** ppbySM2Cipher,
                           int* pnSM2CipherSize)
{
    TraceHelper th(u"Encode_SM2Cipher");
    // Exactly 96 octets would leave no ciphertext and is refused too. The constant is cast to int
    // because a comparison with a DWORD would turn a negative size into a large positive one.
    if (pbyRawCipher == nullptr || nRawCipherSize <= static_cast<int>(kRawCipherOverhead)) {
        TRACE_FAIL_A("Check C2 byte size.", 87, "nRawCipherSize <= 96");
        return 87;
    }
    const int nC2 = nRawCipherSize - static_cast<int>(kRawCipherOverhead);
    NodeEx* pCipher = nullptr;
    // For 112 raw octets X is at 0, Y at 32, the ciphertext at 64 with 16 octets, and the hash at
    // 112 - 32 = 80.
    ErrorCode nResult =
        ConstructNode_SM2Cipher(pbyRawCipher, pbyRawCipher + 32, pbyRawCipher + nRawCipherSize - 32,
                                pbyRawCipher + 64, nC2, &pCipher);
    NodeExPtr cipher(pCipher);
    if (nResult != VELM_OK) return nResult;
    return EncodeTreeToArray(cipher.get(), ppbySM2Cipher, pnSM2CipherSize);
}

// Builds the whole envelope for one recipient, from the innermost nodes outwards, and encodes it.
// With a null pbyEncryptedContent the array ends just before the content, which the caller writes
// after it; nEncryptedContentSize must then be the exact final size, as it is already part of the
// lengths.
ErrorCode Encode_CMSEnvelope(const BYTE* pbyContentAlgorithmParameters,
                             int nContentAlgorithmParametersSize, const BYTE* pbyEncryptedKey,
                             int nEncryptedKeySize, const BYTE* pbyRecipientKeyID,
                             int nRecipientKeyIDSize, const BYTE* pbyEncryptedContent,
                             int nEncryptedContentSize, BYTE** ppbyEnvelope, int* pnEnvelopeSize)
{
    TraceHelper th(u"Encode_CMSEnvelope");
    NodeEx* pNode = nullptr;
    ErrorCode nResult =
        ConstructNode_KeyTransRecipientInfo(kNullParameters, pbyEncryptedKey, nEncryptedKeySize,
                                            pbyRecipientKeyID, nRecipientKeyIDSize, &pNode);
    NodeExPtr recipient(pNode);
    if (nResult != VELM_OK) return nResult;
    // recipientInfos is a SET, hence tag 0x31, and it is needed even around a single recipient.
    NodeExPtr recipients = MakeConstructedOf(0x31, {&recipient});
    if (!recipients) return -1;

    nResult = ConstructNode_EncryptedContentInfo(
        pbyContentAlgorithmParameters, nContentAlgorithmParametersSize, pbyEncryptedContent,
        nEncryptedContentSize, &pNode);
    NodeExPtr contentInfo(pNode);
    if (nResult != VELM_OK) return nResult;

    nResult = ConstructNode_EnvelopedData(recipients.get(), contentInfo.get(), &pNode);
    if (nResult != VELM_OK) return nResult;
    // The envelope owns both nodes now; keeping them here as well would delete them twice. On
    // failure the return above leaves them with their local owners.
    recipients.release();
    contentInfo.release();
    NodeExPtr envelope(pNode);

    nResult = ConstructNode_ContentInfo(envelope.get(), kEnvelopedDataOID, &pNode);
    if (nResult != VELM_OK) return nResult;
    // The same transfer one level up: the ContentInfo has taken the envelope over.
    envelope.release();
    NodeExPtr root(pNode);
    // The array does not depend on the tree, which is deleted with root on return.
    return EncodeTreeToArray(root.get(), ppbyEnvelope, pnEnvelopeSize);
}
