/*
 * Encrypts and decrypts whole files, decrypts envelope content piece by piece, and draws 3DES
 * keys, all on OpenSSL. A NID is looked up in one cipher table, key and IV are checked against
 * that cipher, and the data then runs in bounded blocks through CipherStreamUpdate and once
 * through CipherStreamFinal. The context carries chaining state and held-back octets between
 * updates, so the final call has to follow the last update. Output counts as good only once the
 * final block and the flush have succeeded; until then a rollback object guards the target. The
 * fetched ciphers are shared by all callers and filled on first use.
 */
#include "sdk/codec/RSADataEncryption.h"

#include "sdk/codec/CodecResult.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/SMAlgorithms.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace {

constexpr size_t kDESKeySize = 8;
constexpr size_t kDES3KeySize = 3 * kDESKeySize;

// The weak and semi-weak single-DES keys (FIPS 74), in odd-parity form.
constexpr BYTE kWeakDESKeys[][kDESKeySize] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// One random single-DES key: odd parity in every byte, never weak or semi-weak.
bool DrawDESKey(BYTE* pbyKey)
{
    // Redraws until a key passes; a rejected candidate is overwritten by the next draw, and only a
    // failing random generator ends the loop without a key.
    for (;;) {
        if (RAND_priv_bytes(pbyKey, kDESKeySize) != 1) return false;
        for (size_t i = 0; i < kDESKeySize; ++i) {
            // The low bit of each byte is parity: it is set when the upper seven bits hold an even
            // number of ones. 0x35 gives b = 0x34 with three ones, so the result is 0x34; 0x06 has
            // two ones and becomes 0x07.
            BYTE b = pbyKey[i] & 0xFE;
            pbyKey[i] = static_cast<BYTE>(b | ((__builtin_popcount(b) & 1) ^ 1));
        }
        // Parity has to be fixed before this comparison: the table is in odd-parity form, so a raw
        // draw differing from a weak key in parity bits alone would slip past memcmp.
        bool fWeak = std::any_of(std::begin(kWeakDESKeys), std::end(kWeakDESKeys),
                                 [&](const BYTE(&weak)[kDESKeySize]) {
                                     return std::memcmp(weak, pbyKey, kDESKeySize) == 0;
                                 });
        if (!fWeak) return true;
    }
}

// One supported cipher. The table is the single list of accepted NIDs, and a row's position is
// also its index in the array of fetched ciphers.
struct CipherRow {
    int nNID;
    const char* pszName;    // OpenSSL's name; null for SM4-CBC, which has its own fetch
    const char* pszKeyStep; // step of the key-length check; null when encryption refuses it
};

// The two rows with a null key step, DES-EDE3-ECB and AES-256-CBC, can be decrypted but are
// refused by SymFileOperation for encryption.
constexpr CipherRow kCipherTable[] = {
    {NID_rc4, "RC4", "Check RC4 key length."},
    {NID_des_ede3_ecb, "DES-EDE3-ECB", nullptr},
    {NID_des_ede3_cbc, "DES-EDE3-CBC", "Check 3DES key length."},
    {NID_aes_256_ecb, "AES-256-ECB", "Check AES key length."},
    {NID_aes_256_cbc, "AES-256-CBC", nullptr},
    {SMNID_SM4_CBC, nullptr, "Check SM4 key length."},
};
constexpr size_t kCipherCount = std::size(kCipherTable);

// Returns a pointer into kCipherTable itself, not to a copy, because GetEVPCipherbyNID subtracts
// the table's start from it to get the row index. Null means the NID is not supported.
const CipherRow* FindCipherRow(int nNID)
{
    for (const CipherRow& row : kCipherTable)
        if (row.nNID == nNID) return &row;
    return nullptr;
}

// Fetched once: RC4 lives in OpenSSL's legacy provider, loaded beside the default one (whose
// automatic loading stays as it was).
const EVP_CIPHER* FetchTableCipher(size_t nIndex)
{
    static const EVP_CIPHER* s_ciphers[kCipherCount] = {};
    static std::once_flag s_once;
    // call_once makes concurrent first callers wait until the whole array is filled. A fetch that
    // fails leaves null in its slot for the life of the process, and GetEVPCipherbyNID reports
    // that as CODEC_E_FAILED.
    std::call_once(s_once, [] {
        // Must run before the loop, since the RC4 fetch finds nothing without the legacy provider.
        // The result is not examined: if loading fails, the other ciphers can still be fetched.
        OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        for (size_t i = 0; i < kCipherCount; ++i) {
            s_ciphers[i] = kCipherTable[i].pszName != nullptr
                               ? EVP_CIPHER_fetch(nullptr, kCipherTable[i].pszName, nullptr)
                               : nullptr;
        }
    });
    if (kCipherTable[nIndex].pszName == nullptr) return FetchSM4CBC();
    return s_ciphers[nIndex];
}

// Key and IV as the cipher needs them; the IV only for a cipher that has one.
ErrorCode CheckKeyAndIV(const EVP_CIPHER* pCipher, const BYTE* pbyKey, int nKeySize,
                        const BYTE* pbyIV, int nIVSize, const char* pszKeyStep)
{
    // The length must match exactly, neither shorter nor longer: AES-256 takes 32 octets,
    // three-key 3DES takes 24. EVP reads the key through a bare pointer, so this is the place
    // where its size is compared.
    if (pbyKey == nullptr || nKeySize != EVP_CIPHER_get_key_length(pCipher)) {
        TRACE_FAIL_A(pszKeyStep, CODEC_E_INVALID_PARAMETER, "key length differs from the cipher's");
        return CODEC_E_INVALID_PARAMETER;
    }
    // ECB modes and RC4 report an IV length of 0, so whatever IV the caller passes for them is
    // ignored; AES-256-CBC needs exactly 16 octets.
    int nNeededIV = EVP_CIPHER_get_iv_length(pCipher);
    if (nNeededIV > 0 && (pbyIV == nullptr || nIVSize != nNeededIV)) {
        TRACE_FAIL_A("Check IV length.", CODEC_E_INVALID_PARAMETER,
                     "IV length differs from the cipher's");
        return CODEC_E_INVALID_PARAMETER;
    }
    return VELM_OK;
}

// The shared body of the two file functions after the cipher has been chosen and checked.
ErrorCode CipherWholeFile(const EVP_CIPHER* pCipher, const BYTE* pbyKey, const BYTE* pbyIV,
                          int nEncrypt, FILE* fpSourceFile, FILE* fpTargetFile,
                          ErrorCode nInitFailed, ErrorCode nCipherFailed, const char* pszSizeStep)
{
    // nInitFailed covers the context set-up alone and nCipherFailed the later EVP steps, which
    // lets each direction keep its own error codes. Stream errors are returned as the stream
    // helpers report them.
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, pbyKey,
                          EVP_CIPHER_get_iv_length(pCipher) > 0 ? pbyIV : nullptr, nEncrypt) != 1) {
        TRACE_FAIL_A("EVP_CipherInit_ex", nInitFailed, "EVP context not initialised");
        return nInitFailed;
    }
    uint64_t cbSize = 0;
    ErrorCode nResult = GetStreamSize(fpSourceFile, &cbSize);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetStreamSize", nResult, "source not measurable");
        return nResult;
    }
    // An empty source is an error in both directions, although a padding cipher could encrypt zero
    // octets to one block of padding.
    if (cbSize == 0) {
        TRACE_FAIL_A(pszSizeStep, CODEC_E_READ_FAULT, "0 == file size");
        return CODEC_E_READ_FAULT;
    }
    // Created only after the checks above, so a refused call has not touched the target.
    // Decryption needs it because a wrong key or damaged data often shows up first in the final
    // padding check, when earlier plaintext is already written.
    COutputRollback rollback(fpTargetFile);
    nResult = CipherStreamUpdate(ctx.get(), fpSourceFile, cbSize, fpTargetFile, nCipherFailed);
    if (nResult == VELM_OK) nResult = CipherStreamFinal(ctx.get(), fpTargetFile, nCipherFailed);
    // Flushing comes before Keep so that a write error still sitting in the stdio buffer fails the
    // call while the output can be withdrawn.
    if (nResult == VELM_OK) nResult = FlushStream(fpTargetFile);
    if (nResult != VELM_OK) return nResult;
    rollback.Keep();
    TRACE_OK_A("Cipher whole file");
    return VELM_OK;
}

// Both directions: encryption takes only the ciphers with a key-length step and reports an
// EVP set-up failure as 6000, later ones as -1; decryption reports every EVP failure as 6001.
ErrorCode SymFileOperation(int nEncrypt, const BYTE* pbySymKey, int nSymKeySize, const BYTE* pbyIV,
                           int nIVSize, int nNID, FILE* fpSourceFile, FILE* fpTargetFile)
{
    const EVP_CIPHER* pCipher = nullptr;
    ErrorCode nResult = GetEVPCipherbyNID(nNID, &pCipher);
    if (nResult != VELM_OK) return nResult;
    // Cannot be null here: GetEVPCipherbyNID has just succeeded, which requires a row for this
    // NID.
    const CipherRow* pRow = FindCipherRow(nNID);
    if (nEncrypt == 1 && pRow->pszKeyStep == nullptr) {
        TRACE_FAIL_A("Unsupported Algorithm.", CODEC_E_INVALID_PARAMETER, "not for encryption");
        return CODEC_E_INVALID_PARAMETER;
    }
    nResult = CheckKeyAndIV(pCipher, pbySymKey, nSymKeySize, pbyIV, nIVSize,
                            nEncrypt == 1 ? pRow->pszKeyStep : "Check key length.");
    if (nResult != VELM_OK) return nResult;
    TraceLengthA(nEncrypt == 1 ? "SymFileEncrypt" : "SymFileDecrypt", "pbySymKey",
                 static_cast<size_t>(nSymKeySize));
    // Checked after algorithm, key and IV, so with several bad arguments the trace names the
    // cipher or key problem first.
    if (fpSourceFile == nullptr || fpTargetFile == nullptr) return CODEC_E_INVALID_PARAMETER;
    if (nEncrypt == 1)
        return CipherWholeFile(pCipher, pbySymKey, pbyIV, 1, fpSourceFile, fpTargetFile,
                               CODEC_E_ENCRYPTION_FAILED, CODEC_E_FAILED, "Check plaint file size");
    return CipherWholeFile(pCipher, pbySymKey, pbyIV, 0, fpSourceFile, fpTargetFile,
                           CODEC_E_DECRYPTION_FAILED, CODEC_E_DECRYPTION_FAILED,
                           "Check encrypted file size");
}

} // namespace

ErrorCode GenerateSymKey(BYTE** ppbyDES3Key, int* pnKeyLength)
{
    TraceHelper th(u"GenerateSymKey");
    if (ppbyDES3Key == nullptr || pnKeyLength == nullptr) return CODEC_E_INVALID_PARAMETER;
    // Held by a smart pointer until all three parts are drawn, so a failure halfway releases the
    // array and leaves the caller's two outputs unwritten. On success the caller owns the 24
    // octets.
    SecretByteArray key = NewSecretByteArray(kDES3KeySize);
    if (!key) {
        TRACE_FAIL_A("new BYTE[24]", CODEC_E_FAILED, "!pbyDES3Key");
        return CODEC_E_FAILED;
    }
    // Each third is drawn and screened for weak keys on its own, at offsets 0, 8 and 16.
    for (size_t i = 0; i < 3; ++i) {
        if (!DrawDESKey(key.get() + i * kDESKeySize)) {
            TRACE_FAIL_A("DES key", CODEC_E_FAILED, "no random bytes");
            return CODEC_E_FAILED;
        }
    }
    TraceLengthA("GenerateSymKey", "pbyDES3Key", kDES3KeySize);
    *ppbyDES3Key = key.release();
    *pnKeyLength = static_cast<int>(kDES3KeySize);
    return VELM_OK;
}

ErrorCode GetEVPCipherbyNID(int nNID, const EVP_CIPHER** ppCipher)
{
    TraceHelper th(u"GetEVPCipherbyNID");
    if (ppCipher == nullptr) return CODEC_E_INVALID_PARAMETER;
    const CipherRow* pRow = FindCipherRow(nNID);
    if (pRow == nullptr) {
        TRACE_FAIL_A("Unsupported Algorithm.", CODEC_E_INVALID_PARAMETER, "NID not in the table");
        return CODEC_E_INVALID_PARAMETER;
    }
    // The row's distance from the table start is its index: the RC4 row gives 0, the AES-256-ECB
    // row 3. The pointer handed out for a named row is the shared one, so callers must not free
    // it.
    const EVP_CIPHER* pCipher = FetchTableCipher(static_cast<size_t>(pRow - kCipherTable));
    if (pCipher == nullptr) {
        TRACE_FAIL_A(pRow->pszName != nullptr ? pRow->pszName : "NID_ChinaSM4_CBC", CODEC_E_FAILED,
                     "cipher unavailable");
        return CODEC_E_FAILED;
    }
    *ppCipher = pCipher;
    return VELM_OK;
}

ErrorCode SymFileEncrypt(const BYTE* pbySymKey, int nSymKeySize, const BYTE* pbyIV, int nIVSize,
                         int nNID, FILE* fpSourceFile, FILE* fpTargetFile)
{
    TraceHelper th(u"SymFileEncrypt");
    return SymFileOperation(1, pbySymKey, nSymKeySize, pbyIV, nIVSize, nNID, fpSourceFile,
                            fpTargetFile);
}

ErrorCode SymFileDecrypt(const BYTE* pbySymKey, int nSymKeySize, const BYTE* pbyIV, int nIVSize,
                         int nNID, FILE* fpSourceFile, FILE* fpTargetFile)
{
    TraceHelper th(u"SymFileDecrypt");
    return SymFileOperation(0, pbySymKey, nSymKeySize, pbyIV, nIVSize, nNID, fpSourceFile,
                            fpTargetFile);
}

ErrorCode DecryptFileEnvelopeContent(const BYTE* pbyIV, int nIVSize, const BYTE* pbySymKey,
                                     int nSymKeySize, FILE* fpEnvelopeFile,
                                     const NodeEx* pContentNode, FILE* fpTargetFile)
{
    TraceHelper th(u"DecryptFileEnvelopeContent");
    const EVP_CIPHER* pCipher = nullptr;
    ErrorCode nResult = GetEVPCipherbyNID(SMNID_SM4_CBC, &pCipher);
    if (nResult != VELM_OK) return nResult;
    nResult = CheckKeyAndIV(pCipher, pbySymKey, nSymKeySize, pbyIV, nIVSize, "Check key length.");
    if (nResult != VELM_OK) return nResult;
    if (fpEnvelopeFile == nullptr || pContentNode == nullptr || fpTargetFile == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    // One context serves all pieces below, because CBC chaining runs across them as if they were a
    // single ciphertext.
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), pCipher, nullptr, pbySymKey, pbyIV) != 1) {
        TRACE_FAIL_A("EVP_DecryptInit_ex", CODEC_E_FAILED, "sm4-cbc not initialised");
        return CODEC_E_FAILED;
    }
    COutputRollback rollback(fpTargetFile);
    // A node without children holds the ciphertext as its own value; otherwise its children hold
    // it in order. Piece lengths need not be multiples of the 16-octet block: with pieces of 10
    // and 22, the first update writes nothing, the second writes 16, and the final call writes
    // what remains after the padding is removed.
    if (pContentNode->vetNodes.empty()) {
        nResult = DecryptFileEnvelopeContent_ProcessOneNode(fpTargetFile, fpEnvelopeFile, ctx.get(),
                                                            pContentNode);
    } else {
        for (const auto& pPiece : pContentNode->vetNodes) {
            nResult = DecryptFileEnvelopeContent_ProcessOneNode(fpTargetFile, fpEnvelopeFile,
                                                                ctx.get(), pPiece.get());
            if (nResult != VELM_OK) break;
        }
    }
    // Removes the padding of the whole content, hence once after the last piece and not per piece.
    // Content with no octets at all fails here, as there is no block to take padding from.
    if (nResult == VELM_OK) nResult = CipherStreamFinal(ctx.get(), fpTargetFile, CODEC_E_FAILED);
    if (nResult == VELM_OK) nResult = FlushStream(fpTargetFile);
    // A plaintext that cannot be written whole is a failure of the decryption as a whole.
    if (nResult == CODEC_E_WRITE_FAULT) nResult = CODEC_E_FAILED;
    if (nResult != VELM_OK) return nResult;
    rollback.Keep();
    return VELM_OK;
}

ErrorCode DecryptFileEnvelopeContent_ProcessOneNode(FILE* fpTargetFile, FILE* fpEnvelopeFile,
                                                    EVP_CIPHER_CTX* pCtx, const NodeEx* pNode)
{
    // Seeks for every piece, since the ASN.1 header of the next piece lies between two values and
    // must not reach the cipher. The context is left open for further pieces.
    if (!SeekStream(fpEnvelopeFile, pNode->ullValueOffset)) {
        TRACE_FAIL_A("fseek(fpEnvelopeFile)", CODEC_E_FAILED, "content offset not reachable");
        return CODEC_E_FAILED;
    }
    return CipherStreamUpdate(pCtx, fpEnvelopeFile, pNode->nValueLength, fpTargetFile,
                              CODEC_E_FAILED);
}

// Consumes exactly cbBytes from the source's current position and leaves the final block to
// CipherStreamFinal. With cbBytes 0 it succeeds without reading or writing.
ErrorCode CipherStreamUpdate(EVP_CIPHER_CTX* pCtx, FILE* fpSourceFile, uint64_t cbBytes,
                             FILE* fpTargetFile, ErrorCode nCipherFailed, uint64_t* pullWritten)
{
    ByteArray in = NewByteArray(SYM_FILE_BLOCK_SIZE);
    // An update can emit more octets than it is given, because it may release some held from the
    // previous call; the spare block gives room for that.
    ByteArray out = NewByteArray(SYM_FILE_BLOCK_SIZE + EVP_MAX_BLOCK_LENGTH);
    if (!in || !out) {
        TRACE_FAIL_A("new BYTE[BLOCK_SIZE]", CODEC_E_FAILED, "!pbyBuffer");
        return CODEC_E_FAILED;
    }
    while (cbBytes > 0) {
        // The last round takes only the remainder, so octets after the range stay unread: a length
        // of two blocks plus 5 is read as block, block, 5.
        size_t cbRead = static_cast<size_t>(std::min<uint64_t>(cbBytes, SYM_FILE_BLOCK_SIZE));
        ErrorCode nResult = ReadExactly(fpSourceFile, in.get(), cbRead);
        if (nResult != VELM_OK) {
            TRACE_FAIL_A("fread(fpSourceFile)", nResult, "short read or stream error");
            return nResult;
        }
        int cbOut = 0;
        if (EVP_CipherUpdate(pCtx, out.get(), &cbOut, in.get(), static_cast<int>(cbRead)) != 1) {
            TRACE_FAIL_A("EVP_CipherUpdate", nCipherFailed, "update failed");
            return nCipherFailed;
        }
        nResult = WriteAll(fpTargetFile, out.get(), static_cast<size_t>(cbOut));
        if (nResult != VELM_OK) {
            TRACE_FAIL_A("fwrite(fpTargetFile)", nResult, "short write");
            return nResult;
        }
        cbBytes -= cbRead;
        // Adds to the caller's counter instead of setting it, so one variable, zeroed by the
        // caller, can total several updates and the final call.
        if (pullWritten != nullptr) *pullWritten += static_cast<uint64_t>(cbOut);
    }
    return VELM_OK;
}

ErrorCode CipherStreamFinal(EVP_CIPHER_CTX* pCtx, FILE* fpTargetFile, ErrorCode nCipherFailed,
                            uint64_t* pullWritten)
{
    BYTE last[EVP_MAX_BLOCK_LENGTH];
    int cbLast = 0;
    // When encrypting with a padding cipher this yields a full block even for aligned input: 32
    // octets of plaintext under AES become 48. RC4 yields nothing, and cbLast stays 0.
    if (EVP_CipherFinal_ex(pCtx, last, &cbLast) != 1) {
        TRACE_FAIL_A("EVP_CipherFinal_ex", nCipherFailed, "final block (padding) failed");
        return nCipherFailed;
    }
    ErrorCode nResult = WriteAll(fpTargetFile, last, static_cast<size_t>(cbLast));
    // The block may hold the end of the plaintext, so it is wiped before the write result is
    // looked at, covering a failed write too.
    OPENSSL_cleanse(last, sizeof(last));
    if (nResult != VELM_OK) TRACE_FAIL_A("fwrite(fpTargetFile)", nResult, "short write");
    if (nResult == VELM_OK && pullWritten != nullptr) *pullWritten += static_cast<uint64_t>(cbLast);
    return nResult;
}
