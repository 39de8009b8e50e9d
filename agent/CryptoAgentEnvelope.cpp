// The envelope and symmetric-key operations of the agent.
//
// Envelopes: RSA recipients through the CryptoAPI messages (3DES for messages, RC4 or 3DES for
// files), SM2 recipients through the SM2 CMS envelope with SM4 content, opened by the SM2 CSP
// that holds the recipient's container. Symmetric keys: the key text is the IV followed by the
// key, in hexadecimal; the encrypted file is the bare ciphertext. Keys and plaintexts are wiped
// after use and traced by their lengths only.
#include "agent/AgentFiles.h"
#include "agent/CryptoAgent.h"
#include "agent/CryptoAgentSigning.h"
#include "agent/SM2Recipients.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/crypt/WinCrypt.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/shell/Shell.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ContainerCertificate.h"
#include "sdk/access/CryptoAPIEnvelope.h"
#include "sdk/access/PathSecurity.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string>

// The macro reads a name kFunction from the scope around it, so a function that uses it needs
// either a local constant or a parameter spelled exactly that way; this is why the helpers below
// take kFunction as their first argument. Its value is the error code to return. Where it stands
// as a bare statement, nResult already holds the code and the call is there for the trace.
#define AGENT_FAIL(step, reason, code)                                                             \
    TraceFailure(u"CryptoAgent", __LINE__, kFunction, step, reason, code)

namespace {

// Both ciphers fill the same 32 bytes: 8 of IV and 24 of key for 3DES, 16 and 16 for SM4. One
// length check therefore serves both, and the key text itself does not tell which cipher it was
// made for.
constexpr size_t kKeyMaterialSize = 32;
// Two hexadecimal digits per byte, so a key text has exactly 64 characters, without separators or
// prefix.
constexpr size_t kKeyTextChars = 2 * kKeyMaterialSize;
// 500 * 1024 * 1024 bytes. The comparison in CheckFileSize is "greater than", so a file of exactly
// this size still passes.
constexpr long kMaxSymFileSize = 524288000;
// Stands for every failed OpenForReading in this code, whatever code that call itself returned.
constexpr ErrorCode kOpenFailed = ConvertLastErrorPlain(110);     // ERROR_OPEN_FAILED
constexpr ErrorCode kInternalError = ConvertLastErrorPlain(1359); // ERROR_INTERNAL_ERROR

// The IV comes first in the key material and the key follows at offset nIVSize. The two sizes must
// add up to kKeyMaterialSize, because the buffers and length checks use that constant and not the
// sum.
struct SymAlgorithm {
    int nNID;
    int nIVSize;
    int nKeySize;
};

// The cipher of an algorithm name, with the split of the 32 bytes into IV and key.
const SymAlgorithm* FindSymAlgorithm(LPCWSTR lpwszName)
{
    // Static storage keeps the returned pointer valid after the function has returned, so callers
    // hold it without owning it.
    static constexpr SymAlgorithm kDES3{NID_des_ede3_cbc, 8, 24};
    static constexpr SymAlgorithm kSM4{SMNID_SM4_CBC, 16, 16};
    if (EqualsIgnoreCaseAscii(lpwszName, "3DES")) return &kDES3;
    if (EqualsIgnoreCaseAscii(lpwszName, "SM4")) return &kSM4;
    // An unknown name is no error here. Each caller tests for nullptr before reading the sizes and
    // reports E_INVALIDARG itself.
    return nullptr;
}

// Secrets (keys, key texts, plaintexts) that the codecs and providers hand out as new[] arrays
// of n elements: wiped before they are freed.
template <typename T> struct SecretArray {
    // Callers pass &p to a codec that allocates the array, then store its length in n by hand.
    // They do so before looking at the call's result, because the destructor wipes exactly n
    // elements: an array left with n at 0 would be freed without being wiped. Copying is deleted
    // since two owners would free the same array twice.
    T* p = nullptr;
    size_t n = 0;
    SecretArray() = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { Reset(); }
    void Reset()
    {
        // The length is in bytes while n counts elements: a key text of 64 WCHARs is wiped over
        // 128 bytes. OPENSSL_cleanse is used because a plain memset just before a free may be
        // optimised away.
        if (p != nullptr) OPENSSL_cleanse(p, n * sizeof(T));
        delete[] p;
        // Clearing both fields makes a second Reset harmless and lets the holder be filled again,
        // which the candidate loop of DecryptFileSessionKey relies on.
        p = nullptr;
        n = 0;
    }
};
using SecretBytes = SecretArray<BYTE>;
using SecretText = SecretArray<WCHAR>;

// The agent's outputs hold plaintext, keys or envelopes: readable by their owner only.
constexpr mode_t kOutputMode = 0600;

// A codec result as the agent's code: -1 and the cipher's own system number become nFailed.
ErrorCode ConvertSymFileResult(ErrorCode nResult, ErrorCode nFailed)
{
    // The cipher's -1 carries no cause, so the caller chooses the code: 6000 when encrypting, 6001
    // when decrypting. Any other value is treated as a system error number and converted.
    if (nResult == -1) return nFailed;
    return ConvertLastError(static_cast<DWORD>(nResult));
}

// The files of a symmetric operation are checked and opened, the key text decoded, and the
// cipher run; a failure after the output exists removes it.
ErrorCode SymFileOperation(LPCWSTR kFunction, bool fEncrypt, BSTR bstrInputFile,
                           BSTR bstrSymEncAlgorithm, BSTR bstrHexSymKey, BSTR bstrOutputFile)
{
    // The key text is tested for nullptr before its length is taken, since length() walks the
    // string up to its zero. Empty, short and long key texts all fail the comparison with 64, so
    // no separate test for emptiness is needed.
    if (IsEmpty(bstrInputFile) || IsEmpty(bstrSymEncAlgorithm) || bstrHexSymKey == nullptr ||
        std::char_traits<char16_t>::length(bstrHexSymKey) != kKeyTextChars ||
        IsEmpty(bstrOutputFile))
        return AGENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);
    TRACE_OK_W(kFunction, bstrInputFile);
    TRACE_OK_W(kFunction, bstrOutputFile);
    TRACE_OK_W(kFunction, bstrSymEncAlgorithm);
    TraceLengthW(kFunction, u"Key text length", kKeyTextChars);

    if (!PathFileExistsW(bstrInputFile))
        return AGENT_FAIL(u"PathFileExistsW", u"FALSE == bResult",
                          ConvertLastError(GetLastError()));
    // The second argument is 0 for a file that is read and 1 for one that is written, here and in
    // the envelope operations. Both paths are checked before anything is opened or created, so a
    // refused path leaves the disk as it was.
    ErrorCode nResult = IsMaliciousFilePathName(bstrInputFile, 0);
    if (nResult != VELM_OK) return AGENT_FAIL(u"IsMaliciousFilePathName", u"Input file", nResult);
    nResult = IsMaliciousFilePathName(bstrOutputFile, 1);
    if (nResult != VELM_OK) return AGENT_FAIL(u"IsMaliciousFilePathName", u"Output file", nResult);
    // The size limit applies to encryption alone; decryption takes its input at any length.
    // CheckFileSize opens the file through a handle of its own, separate from the one that is read
    // below.
    if (fEncrypt) {
        nResult = CheckFileSize(bstrInputFile);
        if (nResult != VELM_OK) return AGENT_FAIL(u"CheckFileSize", u"VELM_OK != hResult", nResult);
    }

    SecretBytes key;
    DWORD cbKey = 0;
    nResult = ConvertStringToBinaryData(&cbKey, bstrHexSymKey, &key.p, 0);
    // Stored before the result is examined, so that the destructor also wipes an array that a
    // failed conversion may have handed out.
    key.n = cbKey;
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"ConvertStringToBinaryData", u"VELM_OK != hResult", nResult);
    // The offsets below reach up to byte 31 of the array, so the decoded length is checked again
    // even though the text was known to have 64 characters.
    if (cbKey != kKeyMaterialSize)
        return AGENT_FAIL(u"ConvertStringToBinaryData", u"Key length", E_INVALIDARG);

    FilePtr input;
    if (OpenForReading(bstrInputFile, input) != VELM_OK)
        return AGENT_FAIL(u"fopen", u"Input file", kOpenFailed);
    // The output is created after the key text has decoded and the input has opened, so that a
    // mistake in either leaves no new file behind.
    CNewOutputFile output;
    if ((nResult = CreateAgentOutput(bstrOutputFile, output, kOutputMode)) != VELM_OK)
        return AGENT_FAIL(u"fopen", u"Output file", nResult);

    // The output exists from here on. Failures are therefore collected in nResult and not returned
    // at once, so that they reach Finish, which needs the result to decide the fate of the file.
    const SymAlgorithm* pAlgorithm = FindSymAlgorithm(bstrSymEncAlgorithm);
    const ErrorCode nFailed = ConvertLastError(fEncrypt ? 6000 : 6001);
    // Three outcomes share this chain: an unknown name, a 3DES key with wrong parity, and the
    // cipher run itself. The parity test covers decryption as well as encryption and looks at the
    // 24 key bytes, past the 8 bytes of IV. SM4 keys have no such test.
    if (pAlgorithm == nullptr) {
        nResult =
            AGENT_FAIL(u"Compare names", u"Invalid symmetrical encrypt algorithm.", E_INVALIDARG);
    } else if (pAlgorithm->nNID == NID_des_ede3_cbc &&
               (nResult = CheckDES3Key(key.p + pAlgorithm->nIVSize)) != VELM_OK) {
        AGENT_FAIL(u"CheckDES3Key", u"VELM_OK != hResult", nResult);
    } else {
        // For 3DES the IV is bytes 0 to 7 and the key bytes 8 to 31; for SM4 they are bytes 0 to
        // 15 and 16 to 31. Both pointers borrow from the key holder, which outlives the cipher
        // call.
        const BYTE* pbIV = key.p;
        const BYTE* pbSymKey = key.p + pAlgorithm->nIVSize;
        nResult = fEncrypt
                      ? SymFileEncrypt(pbSymKey, pAlgorithm->nKeySize, pbIV, pAlgorithm->nIVSize,
                                       pAlgorithm->nNID, input.get(), output.Stream())
                      : SymFileDecrypt(pbSymKey, pAlgorithm->nKeySize, pbIV, pAlgorithm->nIVSize,
                                       pAlgorithm->nNID, input.get(), output.Stream());
        if (nResult != VELM_OK) {
            nResult = ConvertSymFileResult(nResult, nFailed);
            AGENT_FAIL(fEncrypt ? u"SymFileEncrypt" : u"SymFileDecrypt", u"VELM_OK != hResult",
                       nResult);
        }
    }
    // The one exit once the output exists, for success and failure alike. Returning earlier would
    // bypass the step that settles whether the file stays.
    return output.Finish(nResult, nFailed);
}

// Wraps SymFileOperation with the handling of the flag. The flag is cleared before any argument is
// checked, so a failure cannot leave an old VARIANT_TRUE standing. pbResult may be nullptr, in
// which case the return code alone tells the outcome.
ErrorCode RunSymFileOperation(LPCWSTR kFunction, bool fEncrypt, BSTR bstrInputFile,
                              BSTR bstrSymEncAlgorithm, BSTR bstrHexSymKey, BSTR bstrOutputFile,
                              VARIANT_BOOL* pbResult)
{
    TraceHelper tracer(kFunction);
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    const ErrorCode nResult = SymFileOperation(kFunction, fEncrypt, bstrInputFile,
                                               bstrSymEncAlgorithm, bstrHexSymKey, bstrOutputFile);
    if (nResult == VELM_OK && pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return nResult;
}

} // namespace

ErrorCode CheckFileSize(LPCWSTR lpwszPath)
{
    static constexpr WCHAR kFunction[] = u"CheckFileSize";
    if (IsEmpty(lpwszPath)) return AGENT_FAIL(u"Check parameters", u"Empty path", E_INVALIDARG);
    if (!PathFileExistsW(lpwszPath))
        return AGENT_FAIL(u"PathFileExistsW", u"FALSE == bResult",
                          ConvertLastError(GetLastError()));
    FilePtr file;
    if (OpenForReading(lpwszPath, file) != VELM_OK)
        return AGENT_FAIL(u"fopen", u"nullptr == fp", kOpenFailed);
    // The size is found by seeking to the end and asking for the position. The handle is local to
    // this function, so its position does not disturb the later reading of the file.
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return AGENT_FAIL(u"fseek", u"0 != nResult", kInternalError);
    const off_t nSize = ftello(file.get());
    // ftello answers a failure with a negative value, which gets the same code as a file that is
    // too large. An empty file has size 0 and passes.
    if (nSize < 0 || nSize > kMaxSymFileSize)
        return AGENT_FAIL(u"ftell", u"File too large", VELM_E_FILE_SIZE_EXCEEDED);
    return VELM_OK;
}

// Reads exactly 24 bytes, so the caller must guarantee that many; SymFileOperation does so with
// its check for 32 bytes, of which 24 follow the 3DES IV. The test stops at the first byte that
// fails.
ErrorCode CheckDES3Key(const BYTE* pbyKey)
{
    static constexpr WCHAR kFunction[] = u"CheckDES3Key";
    if (pbyKey == nullptr) return AGENT_FAIL(u"Check parameters", u"nullptr", E_INVALIDARG);
    for (int i = 0; i < 24; ++i) {
        // Parity is the number of set bits: 0x01 has one and passes, while 0x03 has two and 0x00
        // has none, so both are refused. A key of 24 zero bytes thus fails at its first byte.
        const int nBits = __builtin_popcount(pbyKey[i]);
        if (nBits % 2 == 0)
            return AGENT_FAIL(u"Key is illegal!", u"false == bParity", VELM_E_INVALID_KEY_ALG);
    }
    return VELM_OK;
}

// Builds the IV and key side by side in a stack buffer and returns them as the 64-digit text that
// SymEncryptFile and SymDecryptFile accept. The out text is set to an empty string first and
// replaced at the very end, so a failure after the pointer check leaves the caller an empty text
// and not a partial key.
ErrorCode CCryptoAgent::GenSymKey(BSTR bstrSymEncAlgorithm, BSTR* pbstrHexSymKey)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::GenSymKey";
    TraceHelper tracer(kFunction);
    if (pbstrHexSymKey == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    *pbstrHexSymKey = SysAllocString(u"");
    // Every failure after the out-pointer check passes through this helper, which records the code
    // as the last error and returns it in one step.
    auto fail = [&](ErrorCode nResult) { return m_nLastError = nResult; };
    if (IsEmpty(bstrSymEncAlgorithm))
        return fail(AGENT_FAIL(u"Check parameters", u"Empty algorithm", E_INVALIDARG));
    TRACE_OK_W(kFunction, bstrSymEncAlgorithm);
    const SymAlgorithm* pAlgorithm = FindSymAlgorithm(bstrSymEncAlgorithm);
    if (pAlgorithm == nullptr)
        return fail(
            AGENT_FAIL(u"Invalid symmetrical encrypt algorithm.", u"Unknown name", E_INVALIDARG));

    BYTE abyMaterial[kKeyMaterialSize];
    // Declared after the buffer, so its destructor runs while the buffer still exists. It wipes
    // the bytes on each way out, including the early returns on failure.
    struct Wipe {
        BYTE* pb;
        ~Wipe() { OPENSSL_cleanse(pb, kKeyMaterialSize); }
    } wipe{abyMaterial};
    // Only the IV is drawn for 3DES: its key comes from the codec, with parity and without weak
    // keys.
    const int cbRandom = pAlgorithm->nNID == NID_des_ede3_cbc ? pAlgorithm->nIVSize
                                                              : static_cast<int>(kKeyMaterialSize);
    // Draws 8 bytes for 3DES and all 32 for SM4. RAND_bytes reports success with 1 alone; after
    // any other value the buffer must not be used as key material.
    const int nRand = RAND_bytes(abyMaterial, cbRandom);
    if (nRand != 1) {
        // The generator sets no system error, so the last error would be a stale one (or 0,
        // which would read as success): its failure has a fixed code.
        const ErrorCode nResult = nRand == 0 ? NTE_FAIL : static_cast<ErrorCode>(0xFFFFFFFF);
        return fail(AGENT_FAIL(u"RAND_bytes", u"1 != nResult", nResult));
    }
    if (pAlgorithm->nNID == NID_des_ede3_cbc) {
        SecretBytes des3;
        int cbDES3 = 0;
        const ErrorCode nResult = GenerateSymKey(&des3.p, &cbDES3);
        // A negative length cast straight to size_t would become a huge count and send the wipe
        // far past the array, so anything not positive counts as 0.
        des3.n = cbDES3 > 0 ? static_cast<size_t>(cbDES3) : 0;
        // A key of the wrong length is refused even when the call reports VELM_OK. There is no
        // error number to convert in that case, hence the fixed NTE_FAIL.
        if (nResult != VELM_OK || cbDES3 != pAlgorithm->nKeySize) {
            const ErrorCode nCode =
                nResult != VELM_OK ? ConvertLastError(static_cast<DWORD>(nResult)) : NTE_FAIL;
            return fail(AGENT_FAIL(u"GenerateSymKey", u"VELM_OK != hResult", nCode));
        }
        // Fills bytes 8 to 31, directly behind the random IV in bytes 0 to 7. The length check
        // above guarantees that the source holds 24 bytes.
        std::memcpy(abyMaterial + pAlgorithm->nIVSize, des3.p, 24);
    }

    SecretText hex;
    // The converted text is another copy of the key, so it goes into a wiping holder. Its count
    // can be set before the result is checked, because Reset leaves n unused while p is nullptr.
    ErrorCode nResult = ConvertBinaryDataToString(&hex.p, kKeyMaterialSize, abyMaterial, 0);
    hex.n = kKeyTextChars;
    if (nResult != VELM_OK)
        return fail(AGENT_FAIL(u"ConvertBinaryDataToString", u"VELM_OK != hResult", nResult));
    BSTR bstrKey = SysAllocStringLen(hex.p, kKeyTextChars);
    if (bstrKey == nullptr) return fail(AGENT_FAIL(u"SysAllocStringLen", u"", E_OUTOFMEMORY));
    // The empty text is released once its replacement exists. If the allocation above fails, the
    // caller still holds a valid string to free.
    SysFreeString(*pbstrHexSymKey);
    *pbstrHexSymKey = bstrKey;
    TraceLengthW(kFunction, u"Key text length", kKeyTextChars);
    return m_nLastError = VELM_OK;
}

ErrorCode CCryptoAgent::SymEncryptFile(BSTR bstrSourceFile, BSTR bstrSymEncAlgorithm,
                                       BSTR bstrHexSymKey, BSTR bstrEncryptedFile,
                                       VARIANT_BOOL* pbResult)
{
    return m_nLastError =
               RunSymFileOperation(u"CCryptoAgent::SymEncryptFile", true, bstrSourceFile,
                                   bstrSymEncAlgorithm, bstrHexSymKey, bstrEncryptedFile, pbResult);
}

// The encrypted file is the input here and the decrypted file the output. The key text must be the
// one used for encryption, since the bare ciphertext carries neither IV nor algorithm name.
ErrorCode CCryptoAgent::SymDecryptFile(BSTR bstrEncryptedFile, BSTR bstrSymEncAlgorithm,
                                       BSTR bstrHexSymKey, BSTR bstrDecryptFile,
                                       VARIANT_BOOL* pbResult)
{
    return m_nLastError =
               RunSymFileOperation(u"CCryptoAgent::SymDecryptFile", false, bstrEncryptedFile,
                                   bstrSymEncAlgorithm, bstrHexSymKey, bstrDecryptFile, pbResult);
}

namespace {

// A codec result of the envelope writer: -1 is the encryption failing, others are converted.
ErrorCode ConvertEncryptResult(ErrorCode nResult)
{
    // Separate from ConvertDecodeResult and ConvertDecryptResult because -1 means something else
    // at each stage. Using the wrong converter would report, say, a failed encryption as a damaged
    // envelope.
    return nResult == -1 ? ConvertLastError(6000) : ConvertLastError(static_cast<DWORD>(nResult));
}

// The envelope's DER as one line of Base64.
ErrorCode EncodeEnvelope(LPCWSTR kFunction, const BYTE* pbEnvelope, DWORD cbEnvelope,
                         std::unique_ptr<char[]>& base64)
{
    LPSTR pszBase64 = nullptr;
    DWORD cchBase64 = 0;
    const ErrorCode nResult =
        Base64EncodeEx(ATL_BASE64_FLAG_NOCRLF, &pszBase64, pbEnvelope, cbEnvelope, &cchBase64);
    // The array is adopted before the result is checked, so it is released on the failure path
    // too. The helpers below follow the same order wherever a codec hands out memory through a raw
    // pointer.
    base64.reset(pszBase64);
    if (nResult != VELM_OK) return AGENT_FAIL(u"Base64EncodeEx", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// An RSA envelope (3DES content) through CryptoAPI to one certificate.
ErrorCode EncryptRSAEnvelope(LPCWSTR kFunction, const BYTE* pbMessage, DWORD cbMessage,
                             LPCWSTR lpwszEncryptAlg, PCCERT_CONTEXT pCertContext,
                             std::unique_ptr<char[]>& base64)
{
    // A missing name and a wrong name get different codes here. EncryptMsgCMSEnvelope and
    // EncryptMsgCMSEnvelopeBase64Cert both test the name before they arrive, and the former
    // answers E_INVALIDARG for either case.
    if (IsEmpty(lpwszEncryptAlg))
        return AGENT_FAIL(u"Check algorithm", u"Invalid parameter.", E_INVALIDARG);
    if (!EqualsIgnoreCaseAscii(lpwszEncryptAlg, "3DES"))
        return AGENT_FAIL(u"Check algorithm", u"Not 3DES", NTE_BAD_ALGID);
    BYTE* pbEnvelope = nullptr;
    DWORD cbEnvelope = 0;
    const ErrorCode nResult =
        EncryptDatatoEnvelope({pCertContext}, pbMessage, cbMessage, &pbEnvelope, &cbEnvelope);
    std::unique_ptr<BYTE[]> envelope(pbEnvelope);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"EncryptDatatoEnvelope", u"VELM_OK != hResult", nResult);
    return EncodeEnvelope(kFunction, envelope.get(), cbEnvelope, base64);
}

// An SM2 envelope (SM4 content) to the DER certificate.
ErrorCode EncryptSM2Envelope(LPCWSTR kFunction, const BYTE* pbMessage, DWORD cbMessage,
                             const BYTE* pbCert, DWORD cbCert, std::unique_ptr<char[]>& base64)
{
    // The codec counts in int, so the message and certificate lengths are converted on the way in
    // and the envelope length on the way out. The message must therefore fit an int. There is no
    // algorithm argument: the content cipher is fixed for SM2.
    BYTE* pbEnvelope = nullptr;
    int cbEnvelope = 0;
    ErrorCode nResult =
        EncryptDataToDerCMSEnvelope(pbMessage, static_cast<int>(cbMessage), pbCert,
                                    static_cast<int>(cbCert), &pbEnvelope, &cbEnvelope);
    std::unique_ptr<BYTE[]> envelope(pbEnvelope);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"EncryptDataToDerCMSEnvelope", u"VELM_OK != hResult",
                          ConvertEncryptResult(nResult));
    return EncodeEnvelope(kFunction, envelope.get(), static_cast<DWORD>(cbEnvelope), base64);
}

// The page's message as the UTF-8 bytes that are enveloped, without a terminating zero.
ErrorCode MessageBytes(LPCWSTR kFunction, LPCWSTR lpwszMessage, std::unique_ptr<char[]>& utf8,
                       DWORD* pcbMessage)
{
    // Also used for Base64 texts, both certificates and envelopes, which need the same conversion.
    // The reported length leaves out the final zero, but the array must have one:
    // DecodePassedCertificate takes strlen of it.
    LPSTR pszUTF8 = nullptr;
    const ErrorCode nResult = UTF16ToUTF8(lpwszMessage, &pszUTF8, pcbMessage);
    utf8.reset(pszUTF8);
    if (nResult != VELM_OK) return AGENT_FAIL(u"UTF16ToUTF8", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// The certificate a page passes as Base64 text (UTF-8): its DER bytes and its kind by
// signature algorithm (CERT_TYPE_RSA or CERT_TYPE_SM2).
ErrorCode DecodePassedCertificate(LPCWSTR kFunction, LPCSTR pszBase64Cert,
                                  std::unique_ptr<unsigned char[]>& cert, int* pcbCert, int* pnType)
{
    // The kind is read from the certificate itself and handed back, not compared here. The callers
    // compare it with the kind that the page named and refuse a mismatch.
    ErrorCode nResult = GetCertificateType(pszBase64Cert, pnType);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"GetCertificateType", u"VELM_OK != hResult", nResult);
    unsigned char* pbCert = nullptr;
    // This overload takes the out-pointers first and the input length last. The free
    // Base64DecodeEx used in DecryptByteMsgCMSEnvelope takes the input length first, so the two
    // calls cannot be exchanged without reordering their arguments.
    nResult = Base64Utility::Base64DecodeEx(&pbCert, pcbCert, pszBase64Cert,
                                            static_cast<int>(std::strlen(pszBase64Cert)));
    cert.reset(pbCert);
    if (nResult != VELM_OK) return AGENT_FAIL(u"Base64DecodeEx", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// The wide-text form for the file operation. The converted text lives until the inner call
// returns, which is long enough because the DER bytes come back in an array of their own.
ErrorCode DecodePassedCertificate(LPCWSTR kFunction, LPCWSTR lpwszBase64Cert,
                                  std::unique_ptr<unsigned char[]>& cert, int* pcbCert, int* pnType)
{
    std::unique_ptr<char[]> certText;
    DWORD cchCert = 0;
    const ErrorCode nResult = MessageBytes(kFunction, lpwszBase64Cert, certText, &cchCert);
    if (nResult != VELM_OK) return nResult;
    return DecodePassedCertificate(kFunction, certText.get(), cert, pcbCert, pnType);
}

using CertContextPtr = std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)>;

// A passed RSA certificate as a context, refused unless it allows key encipherment.
ErrorCode CreateRSARecipient(LPCWSTR kFunction, const unsigned char* pbCert, int cbCert,
                             CertContextPtr& context)
{
    context.reset(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert,
                                               static_cast<DWORD>(cbCert)));
    // The last error is fetched at once, before another system call can overwrite it.
    if (!context) return AGENT_FAIL(u"CertCreateCertificateContext", u"nullptr", LastErrorCode());
    const ErrorCode nResult = CheckCertKeyUsage(CERT_KEY_ENCIPHERMENT_KEY_USAGE, context.get());
    if (nResult != VELM_OK) return AGENT_FAIL(u"CheckCertKeyUsage", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// Sets the out text to the Base64 envelope, or to an empty text when there is none.
ErrorCode ReturnEnvelope(LPCWSTR kFunction, ErrorCode nResult, const char* pszBase64,
                         BSTR* pbstrEnvelope)
{
    // The last step of both message encryption operations. The single successful return is in the
    // innermost branch; a failed conversion or allocation falls through to the bottom, where the
    // out text becomes an empty string and the error code is kept. pszBase64 may be nullptr when
    // nResult already reports a failure, since it is not read then.
    if (nResult == VELM_OK) {
        LPWSTR pwszText = nullptr;
        DWORD cchText = 0;
        nResult = UTF8ToUTF16(pszBase64, &pwszText, &cchText);
        std::unique_ptr<WCHAR[]> text(pwszText);
        if (nResult != VELM_OK) {
            AGENT_FAIL(u"UTF8ToUTF16", u"VELM_OK != hResult", nResult);
        } else if ((*pbstrEnvelope = SysAllocStringLen(text.get(), cchText)) == nullptr) {
            nResult = AGENT_FAIL(u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
        } else {
            return VELM_OK;
        }
    }
    *pbstrEnvelope = SysAllocString(u"");
    return nResult;
}

} // namespace

// Chooses the codec by bSM2, where any non-zero value means SM2. The SM2 branch needs only the DER
// bytes of the recipient and ignores lpwszEncryptAlg; the RSA branch passes on the whole context.
// pRecipient must not be nullptr.
ErrorCode CCryptoAgent::EncryptMsgCMSEnvelopeByCer(const BYTE* pbMessage, DWORD cbMessage,
                                                   LPCWSTR lpwszEncryptAlg,
                                                   PCCERT_CONTEXT pRecipient, int bSM2,
                                                   LPSTR* ppszBase64)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptMsgCMSEnvelopeByCer";
    TraceHelper tracer(kFunction);
    *ppszBase64 = nullptr;
    std::unique_ptr<char[]> base64;
    const ErrorCode nResult =
        bSM2 != 0 ? EncryptSM2Envelope(kFunction, pbMessage, cbMessage, pRecipient->pbCertEncoded,
                                       pRecipient->cbCertEncoded, base64)
                  : EncryptRSAEnvelope(kFunction, pbMessage, cbMessage, lpwszEncryptAlg, pRecipient,
                                       base64);
    // Ownership leaves the function on success alone. After a failure the out-pointer stays
    // nullptr, so the caller can adopt it without looking at the result first.
    if (nResult == VELM_OK) *ppszBase64 = base64.release();
    return nResult;
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelopeBase64Cert(const BYTE* pbMessage, DWORD cbMessage,
                                                        LPCWSTR lpwszEncryptAlg,
                                                        LPCSTR pszBase64Cert, LPCWSTR lpwszCertType,
                                                        LPSTR* ppszBase64)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptMsgCMSEnvelopeBase64Cert";
    TraceHelper tracer(kFunction);
    *ppszBase64 = nullptr;
    std::unique_ptr<unsigned char[]> cert;
    int cbCert = 0, nType = 0;
    ErrorCode nResult = DecodePassedCertificate(kFunction, pszBase64Cert, cert, &cbCert, &nType);
    if (nResult != VELM_OK) return nResult;
    // The kind found in the certificate and the kind named by the page must agree. An SM2
    // certificate passed as "RSA" skips this branch, then fails the RSA test below because nType
    // is not CERT_TYPE_RSA, and ends with VELM_E_INVALID_KEY_ALG. An unknown name takes the same
    // way.
    if (nType == CERT_TYPE_SM2 && EqualsIgnoreCaseAscii(lpwszCertType, "SM2")) {
        char* pszEnvelope = nullptr;
        int cchEnvelope = 0;
        // This codec delivers Base64 directly, so the separate EncodeEnvelope step of the other
        // paths is not needed.
        nResult = EncryptDataToBase64CMSEnvelope(pbMessage, static_cast<int>(cbMessage), cert.get(),
                                                 cbCert, &pszEnvelope, &cchEnvelope);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"EncryptDataToBase64CMSEnvelope", u"VELM_OK != hResult",
                              ConvertEncryptResult(nResult));
        *ppszBase64 = pszEnvelope;
        return VELM_OK;
    }
    if (nType != CERT_TYPE_RSA || !EqualsIgnoreCaseAscii(lpwszCertType, "RSA"))
        return AGENT_FAIL(u"Check certificate type", u"Type does not match",
                          VELM_E_INVALID_KEY_ALG);
    // The algorithm name matters to RSA recipients alone, so it is tested after the SM2 branch has
    // returned. An SM2 recipient may come with an empty name.
    if (IsEmpty(lpwszEncryptAlg))
        return AGENT_FAIL(u"Check algorithm", u"Invalid parameter.", E_INVALIDARG);
    if (!EqualsIgnoreCaseAscii(lpwszEncryptAlg, "3DES"))
        return AGENT_FAIL(u"Check algorithm", u"Not 3DES", NTE_BAD_ALGID);
    CertContextPtr context(nullptr, &CertFreeCertificateContext);
    nResult = CreateRSARecipient(kFunction, cert.get(), cbCert, context);
    if (nResult != VELM_OK) return nResult;
    // The flag 0 selects the RSA branch. The context is freed when this function returns, by which
    // time the envelope text is complete and independent of it.
    return EncryptMsgCMSEnvelopeByCer(pbMessage, cbMessage, lpwszEncryptAlg, context.get(), 0,
                                      ppszBase64);
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg,
                                              BSTR* pbstrEnvelope)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptMsgCMSEnvelope";
    TraceHelper tracer(kFunction);
    if (pbstrEnvelope == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    std::unique_ptr<char[]> base64;
    // The checks and the work sit in a lambda so that each failure can simply return its code.
    // What follows then runs once for every outcome: setting the out text and recording the last
    // error.
    auto run = [&]() -> ErrorCode {
        if (IsEmpty(bstrMessage))
            return AGENT_FAIL(u"Check parameters", u"Empty message", E_INVALIDARG);
        // The flag says which of the two holders a selection filled.
        const bool fSM2 = m_bSM2EncryptCert == 1;
        if (fSM2 ? m_pUnregisteredEncryptCertContext == nullptr : m_pEncryptCertContext == nullptr)
            return AGENT_FAIL(u"Check certificate", u"Certificate is not ready.",
                              VELM_E_CERT_NOT_READY);
        // Checked for an RSA recipient alone. With a held SM2 certificate the name is ignored and
        // may be empty.
        if (!fSM2 && (IsEmpty(bstrEncryptAlg) || !EqualsIgnoreCaseAscii(bstrEncryptAlg, "3DES")))
            return AGENT_FAIL(u"Check algorithm", u"Not 3DES", E_INVALIDARG);
        std::unique_ptr<char[]> message;
        DWORD cbMessage = 0;
        ErrorCode nResult = MessageBytes(kFunction, bstrMessage, message, &cbMessage);
        if (nResult != VELM_OK) return nResult;
        TraceLengthW(kFunction, u"Message length", cbMessage);
        // Borrowed from the agent's held certificate, directly or through the container record. It
        // stays owned by the member and must not be freed here.
        PCCERT_CONTEXT pRecipient =
            fSM2 ? m_pUnregisteredEncryptCertContext->pCertContext : m_pEncryptCertContext;
        LPSTR pszBase64 = nullptr;
        nResult =
            EncryptMsgCMSEnvelopeByCer(reinterpret_cast<const BYTE*>(message.get()), cbMessage,
                                       bstrEncryptAlg, pRecipient, fSM2 ? 1 : 0, &pszBase64);
        base64.reset(pszBase64);
        return nResult;
    };
    const ErrorCode nResult = run();
    return m_nLastError = ReturnEnvelope(kFunction, nResult, base64.get(), pbstrEnvelope);
}

ErrorCode CCryptoAgent::EncryptMsgCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                     BSTR bstrMessage, BSTR bstrEncryptAlg,
                                                     BSTR* pbstrEnvelope)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptMsgCMSEnvelope_ByCert";
    TraceHelper tracer(kFunction);
    if (pbstrEnvelope == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    std::unique_ptr<char[]> base64;
    auto run = [&]() -> ErrorCode {
        // The algorithm name is left out of this check because an SM2 recipient does not need one;
        // EncryptMsgCMSEnvelopeBase64Cert tests it for RSA.
        if (IsEmpty(bstrBase64CertContent) || IsEmpty(bstrCertType) || IsEmpty(bstrMessage))
            return AGENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);
        TRACE_OK_W(kFunction, bstrCertType);
        std::unique_ptr<char[]> certText;
        DWORD cchCert = 0;
        // The certificate text is converted before the message, so a certificate that cannot be
        // converted is reported first.
        ErrorCode nResult = MessageBytes(kFunction, bstrBase64CertContent, certText, &cchCert);
        if (nResult != VELM_OK) return nResult;
        std::unique_ptr<char[]> message;
        DWORD cbMessage = 0;
        nResult = MessageBytes(kFunction, bstrMessage, message, &cbMessage);
        if (nResult != VELM_OK) return nResult;
        TraceLengthW(kFunction, u"Message length", cbMessage);
        LPSTR pszBase64 = nullptr;
        nResult = EncryptMsgCMSEnvelopeBase64Cert(reinterpret_cast<const BYTE*>(message.get()),
                                                  cbMessage, bstrEncryptAlg, certText.get(),
                                                  bstrCertType, &pszBase64);
        base64.reset(pszBase64);
        return nResult;
    };
    const ErrorCode nResult = run();
    return m_nLastError = ReturnEnvelope(kFunction, nResult, base64.get(), pbstrEnvelope);
}

namespace {

constexpr char kSM2KeyEncryptionOID[] = "1.2.156.10197.1.301.3";
constexpr char kSM4ContentEncryptionOID[] = "1.2.156.10197.1.104";
// Serves as both the IV length and the key length of SM4, which are 16 bytes each.
constexpr int kSM4Size = 16;
constexpr ErrorCode kDecryptionFailed = ConvertLastErrorPlain(6001);

struct StoreCloser {
    void operator()(HCERTSTORE hStore) const { CertCloseStore(hStore, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

// Opens the current user's store for reading, without write access. The result may be nullptr;
// callers wrap it in StorePtr, which then closes nothing, and read the last error straight away.
HCERTSTORE OpenUserMyStore()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
}

// A result of the envelope decoders: -1 (no DER) is an invalid envelope, others are converted.
ErrorCode ConvertDecodeResult(ErrorCode nResult)
{
    // Applies to the parsing stage, where -1 blames the envelope. The later key and content stages
    // use ConvertDecryptResult, where the same -1 yields 0x80071771.
    return nResult == -1 ? VELM_E_INVALID_CMS_ENVELOPE
                         : ConvertLastError(static_cast<DWORD>(nResult));
}

// A result of an SM2 or SM4 decryption step: -1 is the decryption failing (0x80071771), others
// are converted.
ErrorCode ConvertDecryptResult(ErrorCode nResult)
{
    return nResult == -1 ? kDecryptionFailed : ConvertLastError(static_cast<DWORD>(nResult));
}

// Both identifiers must match exactly, and a missing one counts as no match, so strcmp is never
// given nullptr. It is called before a session key is looked for, so a foreign envelope does not
// reach the CSP.
bool IsSM2EnvelopeAlgorithms(const char* pszKeyEncryption, const char* pszContentEncryption)
{
    return pszKeyEncryption != nullptr && pszContentEncryption != nullptr &&
           std::strcmp(pszKeyEncryption, kSM2KeyEncryptionOID) == 0 &&
           std::strcmp(pszContentEncryption, kSM4ContentEncryptionOID) == 0;
}

// The pieces of an SM2 envelope that the decoders hand out.
struct SM2EnvelopePieces {
    // Owns what the decoders allocate. The decoders fill raw pointers, which are moved in here
    // directly after the call and before its result is checked. The raw copies remain usable for
    // as long as this structure lives.
    std::unique_ptr<BYTE[]> recipientKeyID;
    int cbRecipientKeyID = 0;
    std::unique_ptr<BYTE[]> encryptedKey;
    int cbEncryptedKey = 0;
    std::unique_ptr<char[]> keyEncryptionAlg;
    std::unique_ptr<char[]> contentEncryptionAlg;
    std::unique_ptr<BYTE[]> iv;
    int cbIV = 0;
};

// The SM4 session key of a message envelope, from the one container certificate it names.
ErrorCode DecryptMessageSessionKey(LPCWSTR kFunction, const SM2EnvelopePieces& pieces,
                                   LPCWSTR lpwSM2CSPNameList, SecretBytes& sessionKey)
{
    // Works with a single certificate that matches the key identifier, unlike
    // DecryptFileSessionKey, which goes through a list of them. The record is released on every
    // return, and a nullptr from a failed lookup is harmless because unique_ptr skips its deleter
    // then.
    PUNREGISTERED_CERT_CONTEXT pRecipient = nullptr;
    ErrorCode nResult = GetRecipientUnregisteredCert(&pRecipient, pieces.recipientKeyID.get(),
                                                     static_cast<DWORD>(pieces.cbRecipientKeyID),
                                                     lpwSM2CSPNameList);
    std::unique_ptr<UNREGISTERED_CERT_CONTEXT, decltype(&CertFreeUnregisteredCertContext)>
        recipient(pRecipient, &CertFreeUnregisteredCertContext);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"GetRecipientUnregisteredCert", u"VELM_OK != hResult", nResult);
    DWORD cbKey = 0;
    nResult = DecryptSessionKeyByUnregisteredCertContext(
        &cbKey, recipient.get(), pieces.encryptedKey.get(),
        static_cast<DWORD>(pieces.cbEncryptedKey), &sessionKey.p);
    // Set before the result check, so that key bytes handed out by a failing call are wiped as
    // well.
    sessionKey.n = cbKey;
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"DecryptSessionKeyByUnregisteredCertContext", u"VELM_OK != hResult",
                          ConvertDecryptResult(nResult));
    return VELM_OK;
}

ErrorCode DecryptSM2Message(LPCWSTR kFunction, const BYTE* pbEnvelope, DWORD cbEnvelope,
                            LPCWSTR lpwSM2CSPNameList, SecretBytes& plain)
{
    // Refused before the envelope is decoded, since no container could be searched without a list.
    // The file operation treats an empty list later, after its envelope has been read.
    if (IsEmpty(lpwSM2CSPNameList))
        return AGENT_FAIL(u"Check parameters", u"Empty SM2 CSP list", E_INVALIDARG);
    SM2EnvelopePieces pieces;
    BYTE *pbKeyID = nullptr, *pbEncryptedKey = nullptr, *pbIV = nullptr, *pbContent = nullptr;
    char *pszKeyAlg = nullptr, *pszContentAlg = nullptr;
    int cbKeyAlg = 0, cbContentAlg = 0, cbContent = 0;
    // Splits the envelope into recipient identifier, wrapped key, algorithms, IV and content. The
    // wrapped key is then opened by the recipient's container, and the resulting session key
    // decrypts the content together with the IV.
    ErrorCode nResult = Decode_CMSEnvelopeData(
        pbEnvelope, static_cast<int>(cbEnvelope), &pbKeyID, &pieces.cbRecipientKeyID,
        &pbEncryptedKey, &pieces.cbEncryptedKey, &pszKeyAlg, &cbKeyAlg, &pszContentAlg,
        &cbContentAlg, &pbIV, &pieces.cbIV, &pbContent, &cbContent);
    pieces.recipientKeyID.reset(pbKeyID);
    pieces.encryptedKey.reset(pbEncryptedKey);
    pieces.keyEncryptionAlg.reset(pszKeyAlg);
    pieces.contentEncryptionAlg.reset(pszContentAlg);
    pieces.iv.reset(pbIV);
    std::unique_ptr<BYTE[]> content(pbContent);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"Decode_CMSEnvelopeData", u"VELM_OK != hResult",
                          ConvertDecodeResult(nResult));
    if (!IsSM2EnvelopeAlgorithms(pszKeyAlg, pszContentAlg))
        return AGENT_FAIL(u"Check algorithms", u"Not SM2 and SM4", VELM_E_INVALID_CMS_ENVELOPE);

    SecretBytes sessionKey;
    nResult = DecryptMessageSessionKey(kFunction, pieces, lpwSM2CSPNameList, sessionKey);
    if (nResult != VELM_OK) return nResult;
    int cbPlain = 0;
    nResult = SM4_Decrypt_CBC(pbIV, pieces.cbIV, sessionKey.p, static_cast<int>(sessionKey.n),
                              content.get(), cbContent, &plain.p, &cbPlain);
    // Counts the plaintext bytes alone. DecryptRSAMessage counts a trailing zero as well, and the
    // caller has to allow for the difference.
    plain.n = static_cast<size_t>(cbPlain);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"SM4_Decrypt_CBC", u"VELM_OK != hResult", ConvertDecryptResult(nResult));
    return VELM_OK;
}

// Leaves the choice of recipient to CryptoAPI, which gets the user's store to search. On return
// plain.n is one more than the text length, so that the wipe covers the final zero too.
ErrorCode DecryptRSAMessage(LPCWSTR kFunction, const BYTE* pbEnvelope, DWORD cbEnvelope,
                            SecretBytes& plain)
{
    StorePtr store(OpenUserMyStore());
    if (!store) return AGENT_FAIL(u"CertOpenStore", u"nullptr == hStore", LastErrorCode());
    DWORD cbPlain = 0;
    const ErrorCode nResult =
        DecryptEnvelopeData({store.get()}, pbEnvelope, cbEnvelope, &plain.p, &cbPlain);
    // The array holds one more byte, a zero, that the length leaves out.
    plain.n = plain.p != nullptr ? cbPlain + 1 : 0;
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"DecryptEnvelopeData", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

} // namespace

ErrorCode CCryptoAgent::DecryptByteMsgCMSEnvelope(LPCSTR pszBase64Envelope, DWORD cchBase64Envelope,
                                                  LPCWSTR lpwSM2CSPNameList, BYTE** ppbPlain,
                                                  DWORD* pcbPlain)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::DecryptByteMsgCMSEnvelope";
    TraceHelper tracer(kFunction);
    *ppbPlain = nullptr;
    *pcbPlain = 0;
    // The kind is taken from the envelope itself, so the page does not name it for messages.
    // Signed or otherwise different PKCS#7 data is turned away before it is decoded.
    int nType = 0;
    ErrorCode nResult =
        GetPKCS7Type(pszBase64Envelope, static_cast<int>(cchBase64Envelope), &nType);
    if (nResult != VELM_OK) return AGENT_FAIL(u"GetPKCS7Type", u"VELM_OK != hResult", nResult);
    TraceNumberW(kFunction, u"Envelope type", nType);
    if (nType != RSA_ENVELOPED_DATA && nType != SM2_ENVELOPED_DATA)
        return AGENT_FAIL(u"Check type", u"Invalid envelope type.", VELM_E_INVALID_ENVELOPE_TYPE);

    BYTE* pbEnvelope = nullptr;
    DWORD cbEnvelope = 0;
    nResult = Base64DecodeEx(static_cast<int>(cchBase64Envelope), &pbEnvelope, pszBase64Envelope,
                             &cbEnvelope);
    std::unique_ptr<BYTE[]> envelope(pbEnvelope);
    if (nResult != VELM_OK) return AGENT_FAIL(u"Base64DecodeEx", u"VELM_OK != hResult", nResult);

    SecretBytes plain;
    // The two branches count differently, so the text length is worked out in each. For a 5-byte
    // plaintext the SM2 branch has n = 5, while the RSA branch has n = 6 and subtracts one.
    size_t cbText = 0;
    if (nType == SM2_ENVELOPED_DATA) {
        nResult =
            DecryptSM2Message(kFunction, envelope.get(), cbEnvelope, lpwSM2CSPNameList, plain);
        cbText = plain.n;
    } else {
        nResult = DecryptRSAMessage(kFunction, envelope.get(), cbEnvelope, plain);
        cbText = plain.n - 1;
    }
    // Must come before cbText is used. After a failed RSA decryption plain.n can be 0, and the
    // subtraction above then wraps to the largest size_t.
    if (nResult != VELM_OK) return nResult;
    // The largest length that still leaves room for the final zero within 0x7FFFFFFF bytes. It
    // also catches a wrapped length, should one arrive with a successful result.
    if (cbText > 0x7FFFFFFE) return AGENT_FAIL(u"Check length", u"Too long", E_OUTOFMEMORY);

    std::unique_ptr<BYTE[]> text(new (std::nothrow) BYTE[cbText + 1]);
    if (!text) return AGENT_FAIL(u"new", u"New Memory", E_OUTOFMEMORY);
    // Skipped for an empty plaintext, where plain.p may be nullptr, which memcpy must not be given
    // even for zero bytes. The result is then an array holding just the final zero.
    if (cbText > 0) std::memcpy(text.get(), plain.p, cbText);
    text[cbText] = 0;
    TraceLengthW(kFunction, u"Plaintext length", cbText);
    *ppbPlain = text.release();
    *pcbPlain = static_cast<DWORD>(cbText);
    return VELM_OK;
}

ErrorCode CCryptoAgent::DecryptMsgCMSEnvelope(BSTR bstrEnvelope, BSTR bstrSM2CSPNameList,
                                              BSTR* pbstrMessage)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::DecryptMsgCMSEnvelope";
    TraceHelper tracer(kFunction);
    if (pbstrMessage == nullptr)
        return m_nLastError = AGENT_FAIL(u"Check parameters", u"nullptr", E_POINTER);
    auto run = [&]() -> ErrorCode {
        if (IsEmpty(bstrEnvelope))
            return AGENT_FAIL(u"Check parameters", u"Empty envelope", E_INVALIDARG);
        std::unique_ptr<char[]> base64;
        DWORD cchBase64 = 0;
        ErrorCode nResult = MessageBytes(kFunction, bstrEnvelope, base64, &cchBase64);
        if (nResult != VELM_OK) return nResult;
        BYTE* pbPlain = nullptr;
        DWORD cbPlain = 0;
        // The CSP list is passed on unchecked, because an RSA envelope does not need one. The SM2
        // branch refuses an empty list itself.
        nResult = DecryptByteMsgCMSEnvelope(base64.get(), cchBase64, bstrSM2CSPNameList, &pbPlain,
                                            &cbPlain);
        // Takes over the new array before the result is checked. The count includes the final
        // zero, so a message of 5 bytes is wiped over 6.
        SecretBytes plain;
        plain.p = pbPlain;
        plain.n = pbPlain != nullptr ? cbPlain + 1 : 0;
        if (nResult != VELM_OK) return nResult;
        SecretText text;
        DWORD cchText = 0;
        // Gets the bytes without a length, so it depends on the final zero that
        // DecryptByteMsgCMSEnvelope adds. Both the bytes and the converted text sit in wiping
        // holders; the BSTR is the copy that goes to the caller.
        nResult = PlaintextToText(reinterpret_cast<LPCSTR>(plain.p), &text.p, &cchText);
        text.n = text.p != nullptr ? cchText : 0;
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"UTF8ToUTF16", u"Plaintext is no UTF-8 text", nResult);
        *pbstrMessage = SysAllocStringLen(text.p, cchText);
        if (*pbstrMessage == nullptr)
            return AGENT_FAIL(u"SysAllocStringLen", u"New Memory", E_OUTOFMEMORY);
        return VELM_OK;
    };
    *pbstrMessage = nullptr;
    const ErrorCode nResult = run();
    // The out-pointer was set to nullptr before the run, so the free meets either that or a string
    // made there, not whatever the caller had left in it. SysFreeString accepts nullptr. The
    // caller then gets an empty text to free, as after a success.
    if (nResult != VELM_OK) {
        SysFreeString(*pbstrMessage);
        *pbstrMessage = SysAllocString(u"");
    }
    return m_nLastError = nResult;
}

namespace {

// The decoder's node is a single object and not an array, so it needs the plain delete and cannot
// share the holders used for the byte arrays.
struct NodeDeleter {
    void operator()(NodeEx* pNode) const { delete pNode; }
};

// The content-encryption object identifier of an RSA file envelope's algorithm name.
LPCSTR FileEnvelopeAlgorithmOID(LPCWSTR lpwszEncryptAlg)
{
    // File envelopes offer RC4 besides 3DES, while message envelopes accept 3DES alone. The result
    // is a constant that nobody frees; nullptr marks an unknown name, which the caller reports as
    // NTE_BAD_ALGID.
    if (EqualsIgnoreCaseAscii(lpwszEncryptAlg, "RC4")) return CMS_OID_RC4;
    if (EqualsIgnoreCaseAscii(lpwszEncryptAlg, "3DES")) return CMS_OID_DES_EDE3_CBC;
    return nullptr;
}

ErrorCode EncryptSM2File(LPCWSTR kFunction, const BYTE* pbCert, int cbCert, LPCWSTR lpwszSourceFile,
                         LPCWSTR lpwszEncryptedFile)
{
    // The source is opened before the envelope file is created, so that an unreadable source
    // leaves no empty envelope behind.
    FilePtr source;
    if (OpenForReading(lpwszSourceFile, source) != VELM_OK)
        return AGENT_FAIL(u"fopen", u"Source file", kOpenFailed);
    CNewOutputFile envelope;
    ErrorCode nResult = CreateAgentOutput(lpwszEncryptedFile, envelope, kOutputMode);
    if (nResult != VELM_OK) return AGENT_FAIL(u"fopen", u"Envelope file", nResult);
    nResult = EncryptFileToDerCMSEnvelope(pbCert, cbCert, source.get(), envelope.Stream());
    // The failure is converted and traced but not returned here, because the envelope file exists
    // already and Finish has to learn of it.
    if (nResult != VELM_OK) {
        nResult = ConvertEncryptResult(nResult);
        AGENT_FAIL(u"EncryptFileToDerCMSEnvelope", u"VELM_OK != hResult", nResult);
    }
    return envelope.Finish(nResult, ConvertLastError(6000));
}

// The session key of a file envelope: each container certificate with the named key identifier
// in turn, until one decrypts it.
ErrorCode DecryptFileSessionKey(LPCWSTR kFunction, const SM2EnvelopePieces& pieces,
                                LPCWSTR lpwszSM2CSPNameList, SecretBytes& sessionKey)
{
    std::vector<PUNREGISTERED_CERT_CONTEXT> vecCandidates;
    // Releases every record of the list on each way out. It is declared after the vector that it
    // refers to, so it runs before the vector is destroyed.
    struct Release {
        std::vector<PUNREGISTERED_CERT_CONTEXT>& v;
        ~Release() { RemoveAllUnregisteredCertificates(v); }
    } release{vecCandidates};
    ErrorCode nResult = GetRecipientUnregisteredCertificates(
        pieces.recipientKeyID.get(), static_cast<DWORD>(pieces.cbRecipientKeyID),
        lpwszSM2CSPNameList, vecCandidates);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"GetRecipientUnregisteredCertificates", u"VELM_OK != hResult", nResult);
    for (PUNREGISTERED_CERT_CONTEXT pCandidate : vecCandidates) {
        // Wipes and frees whatever the previous candidate left. Without this, the next decryption
        // would overwrite the pointer and the old array would be lost unwiped.
        sessionKey.Reset();
        PUNREGISTERED_CERT_CONTEXT pCopy = nullptr;
        // Decryption works on a duplicate that is freed at the end of the round, while the
        // original stays with the list and is released by the guard above.
        nResult = CertDuplicateUnregisteredCertContext(pCandidate, &pCopy);
        std::unique_ptr<UNREGISTERED_CERT_CONTEXT, decltype(&CertFreeUnregisteredCertContext)> copy(
            pCopy, &CertFreeUnregisteredCertContext);
        // The failure stays in nResult. If no later candidate succeeds, the loop ends with the
        // code of the last one tried: with two candidates that both answer -1, the caller gets
        // 0x80071771.
        if (nResult != VELM_OK) continue;
        DWORD cbKey = 0;
        nResult = DecryptSessionKeyByUnregisteredCertContext(
            &cbKey, copy.get(), pieces.encryptedKey.get(),
            static_cast<DWORD>(pieces.cbEncryptedKey), &sessionKey.p);
        sessionKey.n = cbKey;
        if (nResult == VELM_OK) break;
    }
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"DecryptSessionKeyByUnregisteredCertContext", u"VELM_OK != hResult",
                          ConvertDecryptResult(nResult));
    // Also covers a lookup that succeeds with an empty list: the loop does not run, nResult is
    // still VELM_OK, and the missing key is noticed here. The length matters because
    // DecryptSM2File passes a fixed 16 to the content decryption.
    if (sessionKey.p == nullptr || sessionKey.n != kSM4Size)
        return AGENT_FAIL(u"Check session key", u"No 16-byte key", kDecryptionFailed);
    return VELM_OK;
}

ErrorCode DecryptSM2File(LPCWSTR kFunction, FILE* fpEnvelope, FILE* fpPlain,
                         LPCWSTR lpwszSM2CSPNameList)
{
    SM2EnvelopePieces pieces;
    BYTE *pbKeyID = nullptr, *pbEncryptedKey = nullptr, *pbIV = nullptr;
    char *pszKeyAlg = nullptr, *pszContentAlg = nullptr;
    int cbKeyAlg = 0, cbContentAlg = 0;
    // The message decoder returns the content as bytes; this one returns a node, which is passed
    // on together with the still open envelope file. The file must therefore stay open until the
    // content has been decrypted.
    NodeEx* pContentNode = nullptr;
    ErrorCode nResult = Decode_CMSEnvelopeFile(
        fpEnvelope, &pbKeyID, &pieces.cbRecipientKeyID, &pbEncryptedKey, &pieces.cbEncryptedKey,
        &pszKeyAlg, &cbKeyAlg, &pszContentAlg, &cbContentAlg, &pbIV, &pieces.cbIV, &pContentNode);
    pieces.recipientKeyID.reset(pbKeyID);
    pieces.encryptedKey.reset(pbEncryptedKey);
    pieces.keyEncryptionAlg.reset(pszKeyAlg);
    pieces.contentEncryptionAlg.reset(pszContentAlg);
    pieces.iv.reset(pbIV);
    std::unique_ptr<NodeEx, NodeDeleter> contentNode(pContentNode);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"Decode_CMSEnvelopeFile", u"VELM_OK != hResult",
                          ConvertDecodeResult(nResult));
    if (!IsSM2EnvelopeAlgorithms(pszKeyAlg, pszContentAlg))
        return AGENT_FAIL(u"Check algorithms", u"Not SM2 and SM4", VELM_E_INVALID_CMS_ENVELOPE);
    // SM4 takes exactly 16 IV bytes; any other parameter is a damaged envelope, refused before
    // a key is asked for.
    if (pieces.cbIV != kSM4Size)
        return AGENT_FAIL(u"Check IV", u"Not 16 bytes", VELM_E_INVALID_CMS_ENVELOPE);

    SecretBytes sessionKey;
    nResult = DecryptFileSessionKey(kFunction, pieces, lpwszSM2CSPNameList, sessionKey);
    if (nResult != VELM_OK) return nResult;
    // Both lengths can be given as constants, since the IV was checked above and the key in
    // DecryptFileSessionKey.
    nResult = DecryptFileEnvelopeContent(pieces.iv.get(), kSM4Size, sessionKey.p, kSM4Size,
                                         fpEnvelope, contentNode.get(), fpPlain);
    // Content that does not decrypt answers as it does in a message envelope, not as an
    // internal error.
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"DecryptFileEnvelopeContent", u"VELM_OK != hResult",
                          ConvertDecryptResult(nResult));
    return VELM_OK;
}

} // namespace

ErrorCode DecryptSM2EnvelopeFiletoPlaintextFile(LPCWSTR lpwszEnvelopeFile,
                                                LPCWSTR lpwszPlainTextFile,
                                                LPCWSTR lpwszSM2CSPNameList)
{
    static constexpr WCHAR kFunction[] = u"DecryptSM2EnvelopeFiletoPlaintextFile";
    TraceHelper tracer(kFunction);
    // The envelope is opened before the plaintext file is created, so a missing envelope does not
    // leave an empty output.
    FilePtr envelope;
    if (OpenForReading(lpwszEnvelopeFile, envelope) != VELM_OK)
        return AGENT_FAIL(u"fopen", u"Envelope file", kOpenFailed);
    CNewOutputFile plain;
    if (const ErrorCode nCreated = CreateAgentOutput(lpwszPlainTextFile, plain, kOutputMode);
        nCreated != VELM_OK)
        return AGENT_FAIL(u"fopen", u"Plaintext file", nCreated);
    const ErrorCode nResult =
        DecryptSM2File(kFunction, envelope.get(), plain.Stream(), lpwszSM2CSPNameList);
    // Receives the outcome of DecryptSM2File whether it succeeded or failed. Plaintext already
    // written before an error in the content thus does not stay behind as a finished file.
    return plain.Finish(nResult, kDecryptionFailed);
}

// The worker behind the public operation of the same name; the compiler tells them apart by the
// number of arguments, five here and six there. Being static, it cannot touch the last error,
// which the public operation records.
ErrorCode CCryptoAgent::EncryptFileCMSEnvelope_ByCert(LPCWSTR lpwszBase64CertContent,
                                                      LPCWSTR lpwszCertType,
                                                      LPCWSTR lpwszSourceFile,
                                                      LPCWSTR lpwszEncryptAlg,
                                                      LPCWSTR lpwszEncryptedFile)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptFileCMSEnvelope_ByCert";
    TraceHelper tracer(kFunction);
    std::unique_ptr<unsigned char[]> cert;
    int cbCert = 0, nType = 0;
    ErrorCode nResult =
        DecodePassedCertificate(kFunction, lpwszBase64CertContent, cert, &cbCert, &nType);
    if (nResult != VELM_OK) return nResult;
    // The algorithm name is not used on this branch, as SM2 envelopes have a fixed content cipher.
    if (nType == CERT_TYPE_SM2 && EqualsIgnoreCaseAscii(lpwszCertType, "SM2"))
        return EncryptSM2File(kFunction, cert.get(), cbCert, lpwszSourceFile, lpwszEncryptedFile);
    if (nType != CERT_TYPE_RSA || !EqualsIgnoreCaseAscii(lpwszCertType, "RSA"))
        return AGENT_FAIL(u"Check certificate type", u"Type does not match",
                          VELM_E_INVALID_KEY_ALG);
    CertContextPtr context(nullptr, &CertFreeCertificateContext);
    nResult = CreateRSARecipient(kFunction, cert.get(), cbCert, context);
    if (nResult != VELM_OK) return nResult;
    // Looked up after the certificate has been accepted, so a bad certificate is reported ahead of
    // a bad name, and before either file path is passed on for encryption.
    const LPCSTR pszOID = FileEnvelopeAlgorithmOID(lpwszEncryptAlg);
    if (pszOID == nullptr) return AGENT_FAIL(u"Check algorithm", u"Not RC4 or 3DES", NTE_BAD_ALGID);
    nResult = EncryptPlaintextFiletoEnvelopeFile(lpwszSourceFile, lpwszEncryptedFile,
                                                 {context.get()}, pszOID);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"EncryptPlaintextFiletoEnvelopeFile", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

// The kind is taken from the name that the page passed and not from the file, unlike message
// decryption, which inspects the envelope.
ErrorCode CCryptoAgent::DecryptFileCMSEnvelope(LPCWSTR lpwszSM2CSPNameList,
                                               LPCWSTR lpwszEncryptedFile,
                                               LPCWSTR lpwszEnvelopeType,
                                               LPCWSTR lpwszPlainTextFile)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::DecryptFileCMSEnvelope";
    TraceHelper tracer(kFunction);
    if (EqualsIgnoreCaseAscii(lpwszEnvelopeType, "SM2")) {
        // An empty list is refused where the recipients are looked for, after the envelope has
        // been read.
        return DecryptSM2EnvelopeFiletoPlaintextFile(lpwszEncryptedFile, lpwszPlainTextFile,
                                                     lpwszSM2CSPNameList);
    }
    if (!EqualsIgnoreCaseAscii(lpwszEnvelopeType, "RSA"))
        return AGENT_FAIL(u"Check envelope type", u"Not RSA or SM2", E_INVALIDARG);
    StorePtr store(OpenUserMyStore());
    if (!store) return AGENT_FAIL(u"CertOpenStore", u"nullptr == hStore", LastErrorCode());
    // The plaintext path comes first and the envelope path last, the reverse of
    // DecryptSM2EnvelopeFiletoPlaintextFile. Both are plain wide strings, so the compiler would
    // not notice them being swapped.
    const ErrorCode nResult =
        DecryptEnvelopeFiletoPlaintextFile(lpwszPlainTextFile, {store.get()}, lpwszEncryptedFile);
    if (nResult != VELM_OK)
        return AGENT_FAIL(u"DecryptEnvelopeFiletoPlaintextFile", u"VELM_OK != hResult", nResult);
    return VELM_OK;
}

ErrorCode CCryptoAgent::EncryptFileCMSEnvelope_ByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                                      BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                                      BSTR bstrEncryptedFile,
                                                      VARIANT_BOOL* pbResult)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::EncryptFileCMSEnvelope_ByCert";
    TraceHelper tracer(kFunction);
    // Cleared at once, so that no failure leaves a caller's stale VARIANT_TRUE.
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    auto run = [&]() -> ErrorCode {
        // All five texts are required here, so an algorithm name must be given even for an SM2
        // recipient, which then does not use it.
        if (IsEmpty(bstrBase64CertContent) || IsEmpty(bstrCertType) || IsEmpty(bstrSourceFile) ||
            IsEmpty(bstrEncryptAlg) || IsEmpty(bstrEncryptedFile))
            return AGENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);
        TRACE_OK_W(kFunction, bstrCertType);
        TRACE_OK_W(kFunction, bstrSourceFile);
        TRACE_OK_W(kFunction, bstrEncryptAlg);
        TRACE_OK_W(kFunction, bstrEncryptedFile);
        if (!PathFileExistsW(bstrSourceFile))
            return AGENT_FAIL(u"PathFileExistsW", u"FALSE == bResult", LastErrorCode());
        ErrorCode nResult = IsMaliciousFilePathName(bstrSourceFile, 0);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"IsMaliciousFilePathName", u"Source file", nResult);
        nResult = IsMaliciousFilePathName(bstrEncryptedFile, 1);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"IsMaliciousFilePathName", u"Envelope file", nResult);
        // Five arguments select the private worker, so this is not a recursive call. The worker
        // traces under the same function name, so a successful run shows that name twice, one
        // inside the other.
        return EncryptFileCMSEnvelope_ByCert(bstrBase64CertContent, bstrCertType, bstrSourceFile,
                                             bstrEncryptAlg, bstrEncryptedFile);
    };
    const ErrorCode nResult = run();
    if (nResult == VELM_OK && pbResult != nullptr) *pbResult = VARIANT_TRUE;
    return m_nLastError = nResult;
}

ErrorCode CCryptoAgent::DecryptFileCMSEnvelope(BSTR bstrSM2CSPNameList, BSTR bstrEncryptedFile,
                                               BSTR bstrEnvelopeType, BSTR bstrPlainTextFile,
                                               VARIANT_BOOL* pbResult)
{
    static constexpr WCHAR kFunction[] = u"CCryptoAgent::DecryptFileCMSEnvelope";
    TraceHelper tracer(kFunction);
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    auto run = [&]() -> ErrorCode {
        // The CSP list is missing from this check on purpose of the RSA case, which has no use for
        // it.
        if (IsEmpty(bstrEncryptedFile) || IsEmpty(bstrEnvelopeType) || IsEmpty(bstrPlainTextFile))
            return AGENT_FAIL(u"Check parameters", u"Invalid argument", E_INVALIDARG);
        TRACE_OK_W(kFunction, bstrEncryptedFile);
        TRACE_OK_W(kFunction, bstrEnvelopeType);
        TRACE_OK_W(kFunction, bstrPlainTextFile);
        // There is no separate test for existence as there is when encrypting; on the SM2 path a
        // missing envelope shows up as kOpenFailed when the file is opened.
        ErrorCode nResult = IsMaliciousFilePathName(bstrEncryptedFile, 0);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"IsMaliciousFilePathName", u"Envelope file", nResult);
        nResult = IsMaliciousFilePathName(bstrPlainTextFile, 1);
        if (nResult != VELM_OK)
            return AGENT_FAIL(u"IsMaliciousFilePathName", u"Plaintext file", nResult);
        // Four arguments select the private worker, whose order begins with the CSP list just as
        // the public operation does.
        return DecryptFileCMSEnvelope(bstrSM2CSPNameList, bstrEncryptedFile, bstrEnvelopeType,
                                      bstrPlainTextFile);
    };
    const ErrorCode nResult = run();
    if (nResult == VELM_OK && pbResult != nullptr) *pbResult = VARIANT_TRUE;
    // Recorded once for every outcome, success included, so that an older error does not linger
    // after a call that worked.
    return m_nLastError = nResult;
}
