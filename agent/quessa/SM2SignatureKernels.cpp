/*
 * Makes and checks SM2 signatures over memory buffers and whole streams. Signing with a file
 * certificate goes through SignBySM2PFX, which opens the certificate and key, hashes the data or
 * the file and leaves a raw r || s; a HandOut helper then releases it as it is or encodes it.
 * Verification runs the other way: Base64 is decoded, the signature and public key are extracted,
 * and the hash is computed again under that key. The calls share no state, and callers' outputs
 * are written after the last step that can fail.
 */
#include "agent/quessa/SM2SignatureKernels.h"

#include "agent/quessa/SM2FileCertKeyPair.h"
#include "pdf/sdk/PKCS7Verify.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CertificateOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataSigning.h"
#include "sdk/codec/FileStream.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/PKCS7SignedDataOperations.h"
#include "sdk/codec/TraceHelper.h"
#include "sdk/codec/sm/SM2.h"

#include <cstdint>
#include <cstring>
#include <openssl/x509v3.h>

namespace {

// A raw signature splits in the middle: r is octets 0 to 31 and s is octets 32 to 63.
constexpr int kHalfSignatureSize = SM2_RAW_RS_SIZE / 2;

using TextArray = std::unique_ptr<char[]>;

// The hash and signing calls below take the key arrays as bare pointers without lengths, so this
// is where their sizes are enforced. A shorter array would be read past its end. The null test on
// the pair itself must stay first because the other tests dereference it.
bool IsUsableKeyPair(const SM2_KEY_PAIR* pKeyPair)
{
    return pKeyPair != nullptr && pKeyPair->pbyPrivateKey != nullptr &&
           pKeyPair->pbyPublicKeyX != nullptr && pKeyPair->pbyPublicKeyY != nullptr &&
           pKeyPair->nPrivateKeySize == SM2_COORDINATE_SIZE &&
           pKeyPair->nPublicKeyXSize == SM2_COORDINATE_SIZE &&
           pKeyPair->nPublicKeyYSize == SM2_COORDINATE_SIZE;
}

// Signs e with the private key into a new 64-octet r || s.
ErrorCode SignDigest(const BYTE* pbyDigest, const SM2_KEY_PAIR* pKeyPair, BYTE** ppbySignature,
                     int* pnSignatureSize)
{
    // r and s are produced on the stack first, so a failed signing step leaves no array to free.
    BYTE abyR[kHalfSignatureSize], abyS[kHalfSignatureSize];
    // Success is 1 here, while an ErrorCode reports success as 0, so this result must not be
    // compared with VELM_OK or returned as it is.
    if (_SM2_sign_ex(pbyDigest, pKeyPair->pbyPrivateKey, abyR, abyS) != 1) {
        TRACE_FAIL_A("_SM2_sign_ex", CODEC_E_FAILED, "1 != nResult");
        return CODEC_E_FAILED;
    }
    TRACE_OK_A("_SM2_sign_ex");
    ByteArray signature = NewByteArray(SM2_RAW_RS_SIZE);
    if (!signature) {
        TRACE_FAIL_A("new signature", CODEC_E_FAILED, "!pbySignature");
        return CODEC_E_FAILED;
    }
    // r goes first and s second. HandOutPKCS1 and VerifyFileSignature_Raw split the array at the
    // same offset, so the order and the fixed width of both halves must stay as they are.
    std::memcpy(signature.get(), abyR, kHalfSignatureSize);
    std::memcpy(signature.get() + kHalfSignatureSize, abyS, kHalfSignatureSize);
    *ppbySignature = signature.release();
    *pnSignatureSize = SM2_RAW_RS_SIZE;
    return VELM_OK;
}

// Base64 text of bytes, one line, into the caller's out pair.
ErrorCode HandOutBase64(const BYTE* pbyData, int nDataSize, char** ppszText, int* pnTextLength)
{
    // The encoder writes into locals, so the caller's pair stays untouched when encoding fails.
    char* pszText = nullptr;
    int nText = 0;
    ErrorCode nResult = Base64Utility::Base64EncodeEx(&nText, pbyData, nDataSize, &pszText);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Base64EncodeEx", nResult, "encoding failed");
        return nResult;
    }
    *ppszText = pszText;
    *pnTextLength = nText;
    return VELM_OK;
}

// The decoded bytes are owned by pData from the moment the decoder returns, also on failure.
// *pnDataSize is written only on success, so the size is meaningful only together with a good
// result.
ErrorCode DecodeBase64(const char* pszText, int nTextLength, ByteArray* pData, int* pnDataSize)
{
    BYTE* pbyData = nullptr;
    int nData = 0;
    ErrorCode nResult = Base64Utility::Base64DecodeEx(&pbyData, &nData, pszText, nTextLength);
    pData->reset(pbyData);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Base64DecodeEx", nResult, "decoding failed");
        return nResult;
    }
    *pnDataSize = nData;
    return VELM_OK;
}

// Opens the SM2 file certificate of a stream for signing: its certificate, once it is known to
// allow digital signatures, and then the key pair the password opens.
ErrorCode OpenSM2PFXForSigning(const char* pszPassword, FILE* fpSM2PFX, CSM2KeyPairHolder* pKeyPair,
                               ByteArray* pCertData, int* pnCertDataSize)
{
    // Both are checked before the stream is read, so a call without a password does not move the
    // stream's position.
    if (fpSM2PFX == nullptr || pszPassword == nullptr) return CODEC_E_INVALID_PARAMETER;
    ByteArray der;
    int nDER = 0;
    ErrorCode nResult = ReadSM2PFXFile(fpSM2PFX, &der, &nDER);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyCert = nullptr;
    int nCert = 0;
    // Only the certificate is requested at this point, and no password is needed for it. The same
    // DER is used again below to open the key, so it has to live until then.
    nResult = ParseSM2PFX(der.get(), nDER, nullptr, nullptr, &pbyCert, &nCert);
    pCertData->reset(pbyCert);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ParseSM2PFX", nResult, "not an SM2 file certificate");
        return nResult;
    }
    // The usage check comes before the password is tried. A certificate that may not sign
    // therefore gives the usage code even when the password is wrong as well, and its private key
    // is never decrypted.
    nResult = CheckCertKeyUsage(pCertData->get(), nCert, KU_DIGITAL_SIGNATURE);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("CheckCertKeyUsage", nResult, "no digitalSignature usage");
        return nResult;
    }
    nResult = DecryptKeyPairFromSM2PFX(pszPassword, pKeyPair->Out(), der.get(), nDER);
    // Whatever the reason, the caller gets one code for a key that could not be opened. A
    // certificate without an SM2 public key, for example, gives -1 inside and
    // VELM_E_SM2_FILE_CERT_DECRYPT_FAILED here; the inner code shows only in the trace written by
    // DecryptKeyPairFromSM2PFX.
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("DecryptKeyPairFromSM2PFX", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
                     "the password does not open the key");
        return VELM_E_SM2_FILE_CERT_DECRYPT_FAILED;
    }
    *pnCertDataSize = nCert;
    return VELM_OK;
}

// The raw signature comes without a length and must hold the full 64 octets, since s is read from
// offset 32. It is first turned into a DER SEQUENCE and then into Base64.
ErrorCode HandOutPKCS1(const BYTE* pbyRawSignature, char** ppszSignature, int* pnSignatureLength)
{
    BYTE* pbySM2Q1 = nullptr;
    int nSM2Q1 = 0;
    ErrorCode nResult =
        Encode_SM2Q1(pbyRawSignature, pbyRawSignature + kHalfSignatureSize, &pbySM2Q1, &nSM2Q1);
    // The owner takes the array before the result is checked, so both the error return and the
    // normal return free it; only the Base64 text goes to the caller.
    ByteArray sm2q1(pbySM2Q1);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Encode_SM2Q1", nResult, "encoding failed");
        return nResult;
    }
    return HandOutBase64(sm2q1.get(), nSM2Q1, ppszSignature, pnSignatureLength);
}

// The certificate must be the one whose key made the signature, because a verifier takes the
// public key from it. For a detached signature pbyData may be null with a size of 0, which is how
// the file route calls this.
ErrorCode HandOutPKCS7(const BYTE* pbyRawSignature, const BYTE* pbyCertData, int nCertDataSize,
                       const BYTE* pbyData, int nDataSize, BOOL bAttached, char** ppszSignature,
                       int* pnSignatureLength)
{
    BYTE* pbyEncoded = nullptr;
    int nEncoded = 0;
    ErrorCode nResult =
        Encode_PKCS7Signature(pbyRawSignature, SM2_RAW_RS_SIZE, pbyCertData, nCertDataSize, pbyData,
                              nDataSize, bAttached, &pbyEncoded, &nEncoded);
    ByteArray encoded(pbyEncoded);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Encode_PKCS7Signature", nResult, "encoding failed");
        return nResult;
    }
    return HandOutBase64(encoded.get(), nEncoded, ppszSignature, pnSignatureLength);
}

// What verifying a detached SM2 signed data needs: the signer's key and raw signature, and
// what its SignerInfo says (digest algorithm, signed attributes, the number of signers). A
// detached signature carries no content.
struct DetachedSigner {
    // Owned here until a successful verification, when VerifySignature_DERPKCS7Detached may
    // release it to its caller.
    ByteArray cert;
    int nCert = 0;
    ByteArray signature;
    int nSignature = 0;
    // Filled from cert by ReadPublicKey, so the signature is checked against the certificate that
    // travels with it.
    SM2PublicKeyXY key;
    // Read from the same DER in a second pass, after the certificate and signature have been taken
    // out.
    PKCS7SignerAttributes attributes;
};

// Declared ahead because ReadDetachedSigner calls it before its definition.
ErrorCode ReadPublicKey(const BYTE* pbyCertData, int nCertDataSize, SM2PublicKeyXY* pKey);

// Fills the record in steps and stops at the first failure, so after an error some members may
// already be set. Callers pass a local record and drop it in that case; its owning members free
// what was read.
ErrorCode ReadDetachedSigner(const BYTE* pbyDER, int nDERSize, DetachedSigner* pSigner)
{
    // The parser hands out three separate arrays. All three get an owner before the result is
    // checked, so a parse that fails halfway leaks none of them.
    BYTE *pbyCert = nullptr, *pbySignature = nullptr, *pbyContent = nullptr;
    int nContent = 0;
    ErrorCode nResult =
        ParsePKCS7Signature(pbyDER, nDERSize, &pbyCert, &pSigner->nCert, &pbySignature,
                            &pSigner->nSignature, &pbyContent, &nContent);
    pSigner->cert.reset(pbyCert);
    pSigner->signature.reset(pbySignature);
    ByteArray content(pbyContent);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ParsePKCS7Signature", nResult, "not a signed data");
        return nResult;
    }
    // The content is fetched only to learn whether there is any. The test is on the pointer and
    // not on nContent, so content of length 0 with a non-null pointer is refused as well.
    if (content) {
        TRACE_FAIL_A("Check P7 is source attached?", VELM_E_INVALID_PKCS7_FORMAT,
                     "a detached signature carries content");
        return VELM_E_INVALID_PKCS7_FORMAT;
    }
    nResult = ReadPublicKey(pSigner->cert.get(), pSigner->nCert, &pSigner->key);
    if (nResult != VELM_OK) return nResult;
    nResult = ReadPKCS7SignerAttributes(pbyDER, nDERSize, &pSigner->attributes);
    if (nResult != VELM_OK) TRACE_FAIL_A("ReadPKCS7SignerAttributes", nResult, "signer refused");
    return nResult;
}

// Both the PKCS#1 file route and the detached routes read the key through here, so a certificate
// without a usable SM2 key leaves the same trace in each. The code from Read is passed on
// unchanged.
ErrorCode ReadPublicKey(const BYTE* pbyCertData, int nCertDataSize, SM2PublicKeyXY* pKey)
{
    ErrorCode nResult = pKey->Read(pbyCertData, nCertDataSize);
    if (nResult != VELM_OK) TRACE_FAIL_A("GetPublicKeyXYFromSM2Cert", nResult, "no SM2 key");
    return nResult;
}

// What a signature made with an SM2 file certificate is built from.
struct SM2PFXSignature {
    ByteArray raw; // r || s
    // Kept next to the signature because signed data embeds it. The raw and PKCS#1 routes leave it
    // to be freed with the record.
    ByteArray cert;
    int nCert = 0;
};

// Signs the data, or the whole source file when one is given, with the key of the SM2 file
// certificate that the password opens.
ErrorCode SignBySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData, int nDataSize,
                       FILE* fpSourceFile, SM2PFXSignature* pSignature)
{
    // The holder's destructor frees the key pair on every return, so the private key lives no
    // longer than this call. Only the signature and the certificate leave through pSignature.
    CSM2KeyPairHolder keyPair;
    ErrorCode nResult = OpenSM2PFXForSigning(pszPassword, fpSM2PFX, &keyPair, &pSignature->cert,
                                             &pSignature->nCert);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyRaw = nullptr;
    int nRaw = 0;
    // The stream alone decides the route: when it is given, pbyData and nDataSize are ignored, and
    // when it is null the buffer is signed. File callers must therefore refuse a null stream
    // themselves, or an empty message would be signed in place of their file.
    nResult = fpSourceFile != nullptr
                  ? SignFile_Raw_ByKeyPair(fpSourceFile, &keyPair.Get(), &pbyRaw, &nRaw)
                  : SignData_Raw_ByKeyPair(pbyData, nDataSize, &keyPair.Get(), &pbyRaw, &nRaw);
    // nRaw is not kept, because a successful signature is always SM2_RAW_RS_SIZE octets and later
    // steps use that constant.
    pSignature->raw.reset(pbyRaw);
    return nResult;
}

// May be called only after SignBySM2PFX has succeeded. release() passes the array to the caller,
// who must free it with delete[]; without it the record's destructor would free the array being
// handed out.
ErrorCode HandOutRaw(SM2PFXSignature* pSignature, BYTE** ppbySignature, int* pnSignatureSize)
{
    *ppbySignature = pSignature->raw.release();
    *pnSignatureSize = SM2_RAW_RS_SIZE;
    return VELM_OK;
}

} // namespace

// The digest covers the public key as well as the file, so a digest made for one signer cannot be
// reused for another. The size is fetched first because the hash routine takes the number of bytes
// to read as an argument.
ErrorCode CalculateSM3FileHashEx(const BYTE* pbyX, const BYTE* pbyY, FILE* fpSourceFile,
                                 BYTE* pbyDigest)
{
    TraceHelper th(u"CalculateSM3FileHashEx");
    uint64_t ullSize = 0;
    ErrorCode nResult = GetStreamSize(fpSourceFile, &ullSize);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetStreamSize", nResult, "size of the source file");
        return nResult;
    }
    return CalculateSM3FileHash(pbyX, pbyY, fpSourceFile, ullSize, pbyDigest);
}

// The two halves of the pair must belong together. The digest takes in X and Y while the private
// key does the signing, so a mismatched public half would give a signature that does not verify.
ErrorCode SignData_Raw_ByKeyPair(const BYTE* pbyData, int nDataSize, const SM2_KEY_PAIR* pKeyPair,
                                 BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelper th(u"SignData_Raw_ByKeyPair");
    // The pair is checked before the hash because X and Y already go into the hash, ahead of any
    // use of the private key.
    if (!IsUsableKeyPair(pKeyPair) || ppbySignature == nullptr || pnSignatureSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    BYTE abyDigest[SM2_DIGEST_SIZE];
    ErrorCode nResult = CalculateSM3Hash(pKeyPair->pbyPublicKeyX, pKeyPair->pbyPublicKeyY, pbyData,
                                         nDataSize, abyDigest);
    if (nResult != VELM_OK) return nResult;
    return SignDigest(abyDigest, pKeyPair, ppbySignature, pnSignatureSize);
}

ErrorCode SignFile_Raw_ByKeyPair(FILE* fpSourceFile, const SM2_KEY_PAIR* pKeyPair,
                                 BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelper th(u"SignFile_Raw_ByKeyPair");
    // The stream is tested here because CalculateSM3FileHashEx passes it on without a test of its
    // own.
    if (fpSourceFile == nullptr || !IsUsableKeyPair(pKeyPair) || ppbySignature == nullptr ||
        pnSignatureSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    BYTE abyDigest[SM2_DIGEST_SIZE];
    ErrorCode nResult = CalculateSM3FileHashEx(pKeyPair->pbyPublicKeyX, pKeyPair->pbyPublicKeyY,
                                               fpSourceFile, abyDigest);
    // From the digest on, a file is signed exactly like a buffer: SignDigest sees only the digest
    // and never the stream.
    if (nResult != VELM_OK) return nResult;
    return SignDigest(abyDigest, pKeyPair, ppbySignature, pnSignatureSize);
}

ErrorCode SignData_Raw_BySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData,
                                int nDataSize, BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelper th(u"SignData_Raw_BySM2PFX");
    // The outputs are checked before SignBySM2PFX, so a call that could not return anything never
    // reads the certificate or opens the key.
    if (ppbySignature == nullptr || pnSignatureSize == nullptr) return CODEC_E_INVALID_PARAMETER;
    SM2PFXSignature signature;
    // The null stream selects the route that signs the buffer.
    ErrorCode nResult =
        SignBySM2PFX(pszPassword, fpSM2PFX, pbyData, nDataSize, nullptr, &signature);
    if (nResult != VELM_OK) return nResult;
    return HandOutRaw(&signature, ppbySignature, pnSignatureSize);
}

ErrorCode SignData_PKCS1_BySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData,
                                  int nDataSize, char** ppszSignature, int* pnSignatureLength)
{
    TraceHelper th(u"SignData_PKCS1_BySM2PFX");
    if (ppszSignature == nullptr || pnSignatureLength == nullptr) return CODEC_E_INVALID_PARAMETER;
    SM2PFXSignature signature;
    ErrorCode nResult =
        SignBySM2PFX(pszPassword, fpSM2PFX, pbyData, nDataSize, nullptr, &signature);
    if (nResult != VELM_OK) return nResult;
    // The encoder works from the raw signature without taking it over, so the local record still
    // owns it and frees it on return.
    return HandOutPKCS1(signature.raw.get(), ppszSignature, pnSignatureLength);
}

ErrorCode SignData_PKCS7_BySM2PFX(const char* pszPassword, FILE* fpSM2PFX, const BYTE* pbyData,
                                  int nDataSize, BOOL bAttached, char** ppszSignature,
                                  int* pnSignatureLength)
{
    TraceHelper th(u"SignData_PKCS7_BySM2PFX");
    if (ppszSignature == nullptr || pnSignatureLength == nullptr) return CODEC_E_INVALID_PARAMETER;
    SM2PFXSignature signature;
    ErrorCode nResult =
        SignBySM2PFX(pszPassword, fpSM2PFX, pbyData, nDataSize, nullptr, &signature);
    if (nResult != VELM_OK) return nResult;
    // The encoder gets the same buffer that was just signed. It must not change between the two
    // calls, or an attached signature would carry content that its own digest does not match.
    return HandOutPKCS7(signature.raw.get(), signature.cert.get(), signature.nCert, pbyData,
                        nDataSize, bAttached, ppszSignature, pnSignatureLength);
}

// The order of the streams matters: the source file comes before the file certificate here, while
// SignBySM2PFX takes the certificate first. Both are FILE*, so the compiler does not notice a
// swap.
ErrorCode SignFile_Raw_BySM2PFX(const char* pszPassword, FILE* fpSourceFile, FILE* fpSM2PFX,
                                BYTE** ppbySignature, int* pnSignatureSize)
{
    TraceHelper th(u"SignFile_Raw_BySM2PFX");
    // A null source stream has to stop here, since SignBySM2PFX would read it as a request to sign
    // the null, zero-length buffer passed below. A null fpSM2PFX is caught later, in
    // OpenSM2PFXForSigning.
    if (fpSourceFile == nullptr || ppbySignature == nullptr || pnSignatureSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    SM2PFXSignature signature;
    ErrorCode nResult = SignBySM2PFX(pszPassword, fpSM2PFX, nullptr, 0, fpSourceFile, &signature);
    if (nResult != VELM_OK) return nResult;
    return HandOutRaw(&signature, ppbySignature, pnSignatureSize);
}

ErrorCode SignFile_PKCS1_BySM2PFX(const char* pszPassword, FILE* fpSourceFile, FILE* fpSM2PFX,
                                  char** ppszSignature, int* pnSignatureLength)
{
    TraceHelper th(u"SignFile_PKCS1_BySM2PFX");
    // As in the raw variant, the source stream must be refused here because further down null
    // means that a buffer is to be signed.
    if (fpSourceFile == nullptr || ppszSignature == nullptr || pnSignatureLength == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    SM2PFXSignature signature;
    ErrorCode nResult = SignBySM2PFX(pszPassword, fpSM2PFX, nullptr, 0, fpSourceFile, &signature);
    if (nResult != VELM_OK) return nResult;
    return HandOutPKCS1(signature.raw.get(), ppszSignature, pnSignatureLength);
}

ErrorCode SignFile_PKCS7Detached_BySM2PFX(const char* pszPassword, FILE* fpSourceFile,
                                          FILE* fpSM2PFX, char** ppszSignature,
                                          int* pnSignatureLength)
{
    TraceHelper th(u"SignFile_PKCS7Detached_BySM2PFX");
    if (fpSourceFile == nullptr || ppszSignature == nullptr || pnSignatureLength == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    SM2PFXSignature signature;
    ErrorCode nResult = SignBySM2PFX(pszPassword, fpSM2PFX, nullptr, 0, fpSourceFile, &signature);
    if (nResult != VELM_OK) return nResult;
    // The encoder gets no content, only the finished signature and the certificate. The file has
    // already gone into the signature through its digest, so it never has to be held in memory.
    return HandOutPKCS7(signature.raw.get(), signature.cert.get(), signature.nCert, nullptr, 0,
                        FALSE, ppszSignature, pnSignatureLength);
}

ErrorCode VerifySignature_PKCS1_ByCert(const char* pszSignature, int nSignatureLength,
                                       const BYTE* pbyData, int nDataSize, const char* pszCert,
                                       int nCertLength)
{
    TraceHelper th(u"VerifySignature_PKCS1_ByCert");
    ByteArray signature, cert;
    int nSignature = 0, nCert = 0;
    ErrorCode nResult = DecodeBase64(pszSignature, nSignatureLength, &signature, &nSignature);
    // The certificate is decoded only when the signature was, so if both texts are bad the caller
    // gets the signature's error. VerifyFileSignature_PKCS1_ByCert decodes in the opposite order.
    if (nResult == VELM_OK) nResult = DecodeBase64(pszCert, nCertLength, &cert, &nCert);
    if (nResult != VELM_OK) return nResult;
    return VerifySignature_DERPKCS1_ByCert(pbyData, nDataSize, cert.get(), nCert, signature.get(),
                                           nSignature);
}

ErrorCode VerifyFileSignature_PKCS1_ByCert(const char* pszSignature, int nSignatureLength,
                                           const char* pszCert, int nCertLength, FILE* fpSourceFile)
{
    TraceHelper th(u"VerifyFileSignature_PKCS1_ByCert");
    if (fpSourceFile == nullptr) return CODEC_E_INVALID_PARAMETER;
    ByteArray signature, cert;
    int nSignature = 0, nCert = 0;
    ErrorCode nResult = DecodeBase64(pszCert, nCertLength, &cert, &nCert);
    if (nResult == VELM_OK)
        nResult = DecodeBase64(pszSignature, nSignatureLength, &signature, &nSignature);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyRaw = nullptr;
    // Brings both accepted forms to a plain r || s. In DER, two 32-octet integers take 2 + (2 +
    // 32) + (2 + 32) = 70 octets, or 72 when both need a leading zero octet; the result is 64
    // octets either way.
    nResult = GetRawSM2Signature(signature.get(), nSignature, &pbyRaw);
    ByteArray raw(pbyRaw);
    if (nResult != VELM_OK) return nResult;
    SM2PublicKeyXY key;
    nResult = ReadPublicKey(cert.get(), nCert, &key);
    if (nResult != VELM_OK) return nResult;
    // The fixed size can be passed because raw was normalised above.
    return VerifyFileSignature_Raw(fpSourceFile, key.x.get(), key.y.get(), raw.get(),
                                   SM2_RAW_RS_SIZE);
}

// X and Y come without lengths and must each hold SM2_COORDINATE_SIZE octets. They are used twice,
// in the digest and in the check itself, and both uses need the same key.
ErrorCode VerifyFileSignature_Raw(FILE* fpSourceFile, const BYTE* pbyX, const BYTE* pbyY,
                                  const BYTE* pbySignature, int nSignatureSize)
{
    TraceHelper th(u"VerifyFileSignature_Raw");
    // The exact size is required because s is read from the second half without a further test. A
    // DER signature has to go through GetRawSM2Signature first.
    if (fpSourceFile == nullptr || pbySignature == nullptr || nSignatureSize != SM2_RAW_RS_SIZE) {
        TRACE_FAIL_A("Check arguments", CODEC_E_INVALID_PARAMETER,
                     "!fpSourceFile || SM2_RAW_RS_SIZE != nSignatureSize");
        return CODEC_E_INVALID_PARAMETER;
    }
    BYTE abyDigest[SM2_DIGEST_SIZE];
    ErrorCode nResult = CalculateSM3FileHashEx(pbyX, pbyY, fpSourceFile, abyDigest);
    if (nResult != VELM_OK) return nResult;
    // Only 1 means that the signature verifies. Any other result becomes CODEC_E_FAILED, so the
    // caller cannot tell a wrong signature from a check that could not be carried out.
    if (_SM2_verify_ex(pbySignature, pbySignature + kHalfSignatureSize, pbyX, pbyY, abyDigest) !=
        1) {
        TRACE_FAIL_A("_SM2_verify_ex", CODEC_E_FAILED, "signature does not verify");
        return CODEC_E_FAILED;
    }
    TRACE_OK_A("_SM2_verify_ex");
    return VELM_OK;
}

ErrorCode VerifySignature_DERPKCS7Detached(const BYTE* pbyDER, int nDERSize, const BYTE* pbyData,
                                           int nDataSize, BYTE** ppbyCertData, int* pnCertDataSize)
{
    TraceHelper th(u"VerifySignature_DERPKCS7Detached");
    DetachedSigner signer;
    ErrorCode nResult = ReadDetachedSigner(pbyDER, nDERSize, &signer);
    if (nResult != VELM_OK) return nResult;
    // The attributes go along because, in signed data that has signed attributes, the signature
    // covers those attributes, and the data only through the digest they hold.
    nResult = VerifySM2Signer(signer.attributes, signer.key.x.get(), signer.key.y.get(),
                              signer.signature.get(), signer.nSignature, pbyData, nDataSize);
    if (nResult != VELM_OK) return nResult;
    // The certificate is released only after the signature has verified, so a caller never
    // receives one from a failed check. With just one of the two pointers given nothing is written
    // and the result is still success.
    if (ppbyCertData != nullptr && pnCertDataSize != nullptr) {
        *ppbyCertData = signer.cert.release();
        *pnCertDataSize = signer.nCert;
    }
    return VELM_OK;
}

ErrorCode VerifySignature_PKCS7Detached(const char* pszSignature, int nSignatureLength,
                                        const BYTE* pbyData, int nDataSize)
{
    TraceHelper th(u"VerifySignature_PKCS7Detached");
    ByteArray der;
    int nDER = 0;
    ErrorCode nResult = DecodeBase64(pszSignature, nSignatureLength, &der, &nDER);
    if (nResult != VELM_OK) return nResult;
    // With both certificate pointers null the certificate stays with the inner record and is freed
    // there; the caller learns only the result.
    return VerifySignature_DERPKCS7Detached(der.get(), nDER, pbyData, nDataSize, nullptr, nullptr);
}

ErrorCode SM2_VerifyFileSignature_PKCS7Detached(const char* pszSignature, int nSignatureLength,
                                                FILE* fpSourceFile)
{
    TraceHelper th(u"SM2_VerifyFileSignature_PKCS7Detached");
    if (fpSourceFile == nullptr) return CODEC_E_INVALID_PARAMETER;
    ByteArray der;
    int nDER = 0;
    ErrorCode nResult = DecodeBase64(pszSignature, nSignatureLength, &der, &nDER);
    if (nResult != VELM_OK) return nResult;
    DetachedSigner signer;
    // The signature is parsed and its signer checked before the source file is touched, so a
    // malformed one is refused without hashing a possibly large file.
    nResult = ReadDetachedSigner(der.get(), nDER, &signer);
    if (nResult != VELM_OK) return nResult;
    // A file's signature has one signer, as the RSA route requires.
    if (signer.attributes.nSignerCount != 1) {
        // The comparison is with exactly 1, so a count of 0 gets this same code as a count of 2.
        TRACE_FAIL_A("Check signer count", VELM_E_TOO_MANY_SIGNERS, "1 != nSignerCount");
        return VELM_E_TOO_MANY_SIGNERS;
    }
    // The size is taken last because only the streaming check needs it, as the number of bytes to
    // hash.
    uint64_t ullSize = 0;
    nResult = GetStreamSize(fpSourceFile, &ullSize);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("GetStreamSize", nResult, "size of the source file");
        return nResult;
    }
    return VerifySM2SignerOverStream(signer.attributes, signer.key.x.get(), signer.key.y.get(),
                                     signer.signature.get(), signer.nSignature, fpSourceFile,
                                     ullSize);
}
