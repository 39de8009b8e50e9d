/*
 * Opens SM2 envelopes in memory, as Base64 text or as files by joining three stages: splitting the
 * envelope into pieces, opening the file certificate with its password, and unwrapping the SM4
 * session key that then decrypts the content. The Base64 entry point decodes its text and hands
 * over to the in-memory one, while the file entry point runs the stages itself and streams the
 * content. The session key step needs both the opened certificate and the decoded pieces, so it
 * comes after them and before any content is decrypted. Intermediate results live in owning
 * locals, so early returns release them.
 */
#include "agent/quessa/SM2EnvelopeKernels.h"

#include "agent/quessa/SM2FileCertKeyPair.h"
#include "sdk/codec/Base64Utility.h"
#include "sdk/codec/CMSEnvelopeOperations.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/DataEncryption.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "sdk/codec/RSADataEncryption.h"
#include "sdk/codec/SMFileCertOperations.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>

namespace {

// Both identifiers are matched as whole dotted strings. A longer one under the same prefix, such
// as 1.2.156.10197.1.104.2, is refused.
constexpr char kSM2KeyEncryptionOID[] = "1.2.156.10197.1.301.3";
constexpr char kSM4ContentEncryptionOID[] = "1.2.156.10197.1.104";

// The key pair and the subject key identifier of an SM2 file certificate opened with its
// password.
struct OpenedFileCert {
    // Filled by OpenFileCert in this order, key pair first. When that function fails the record
    // may be half filled, so callers use it only after VELM_OK.
    CSM2KeyPairHolder keyPair;
    ByteArray keyID;
    int nKeyID = 0;
};

// Reads the certificate stream to DER, parses it for the certificate, decrypts the key pair with
// the password, then takes the key identifier from the certificate. Parsing before the password is
// tried keeps "not an SM2 file certificate" apart from "wrong password" in the result.
ErrorCode OpenFileCert(FILE* fpSM2PFX, const char* pszPassword, OpenedFileCert* pCert)
{
    ByteArray der;
    int nDER = 0;
    ErrorCode nResult = ReadSM2PFXFile(fpSM2PFX, &der, &nDER);
    if (nResult != VELM_OK) return nResult;
    BYTE* pbyCert = nullptr;
    int nCert = 0;
    nResult = ParseSM2PFX(der.get(), nDER, nullptr, nullptr, &pbyCert, &nCert);
    // Ownership is taken before the result is looked at, so a buffer handed out by a failing parse
    // is freed too.
    ByteArray cert(pbyCert);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("ParseSM2PFX", nResult, "not an SM2 file certificate");
        return nResult;
    }
    // Whatever code the decryption returns, the caller sees the single wrong-password result.
    if (DecryptKeyPairFromSM2PFX(pszPassword, pCert->keyPair.Out(), der.get(), nDER) != VELM_OK) {
        TRACE_FAIL_A("DecryptKeyPairFromSM2PFX", VELM_E_SM2_FILE_CERT_DECRYPT_FAILED,
                     "the password does not open the key");
        return VELM_E_SM2_FILE_CERT_DECRYPT_FAILED;
    }
    BYTE* pbyKeyID = nullptr;
    // A failure here is traced and then returned by the common return below, with the key pair
    // already in the record.
    nResult = GetSubjectKeyIDFromCert(cert.get(), nCert, &pbyKeyID, &pCert->nKeyID);
    pCert->keyID.reset(pbyKeyID);
    if (nResult != VELM_OK) TRACE_FAIL_A("GetSubjectKeyIDFromCert", nResult, "no key identifier");
    return nResult;
}

// The envelope must name the certificate and use SM2 and SM4; then its session key is
// decrypted with the certificate's key in the form the caller names.
ErrorCode DecryptSessionKey(const OpenedFileCert& cert, const SM2EnvelopeParts& pieces,
                            int fSM2EncEncodedType, SecretByteArray* pKey)
{
    // The lengths are compared first, so memcmp runs only when one count fits both buffers. A
    // 20-octet identifier against a 32-octet one is refused without reading either.
    if (pieces.nKeyID != cert.nKeyID ||
        std::memcmp(pieces.keyID.get(), cert.keyID.get(), static_cast<size_t>(cert.nKeyID)) != 0) {
        TRACE_FAIL_A("Check recipient", VELM_E_SM2_DECRYPT_CERT_NOT_FOUND,
                     "recipient key identifier differs");
        return VELM_E_SM2_DECRYPT_CERT_NOT_FOUND;
    }
    // One mismatch is enough to refuse the envelope, before the private key is used on its session
    // key.
    if (std::strcmp(pieces.keyAlgorithm.get(), kSM2KeyEncryptionOID) != 0 ||
        std::strcmp(pieces.contentAlgorithm.get(), kSM4ContentEncryptionOID) != 0) {
        TRACE_FAIL_A("Check algorithms", VELM_E_INVALID_CMS_ENVELOPE, "not SM2 and SM4");
        return VELM_E_INVALID_CMS_ENVELOPE;
    }
    // Declared outside the branch because pbyRaw may point into it until SM2_Decrypt has run.
    ByteArray decoded;
    const BYTE* pbyRaw = pieces.encryptedKey.get();
    int nRaw = pieces.nEncryptedKey;
    // The caller's flag alone picks the form; the octets are not probed. For DER, pbyRaw and nRaw
    // are redirected to the unwrapped cipher; for raw, they keep pointing at the envelope's own
    // piece.
    if (fSM2EncEncodedType == SM2_ENC_ENCODED_DER) {
        BYTE* pbyDecoded = nullptr;
        const ErrorCode nResult =
            Decode_SM2Cipher(pieces.encryptedKey.get(), pieces.nEncryptedKey, &pbyDecoded, &nRaw);
        decoded.reset(pbyDecoded);
        if (nResult != VELM_OK) {
            TRACE_FAIL_A("Decode_SM2Cipher", nResult, "the session key is no DER SM2Cipher");
            return nResult;
        }
        pbyRaw = decoded.get();
    } else if (fSM2EncEncodedType != SM2_ENC_ENCODED_RAW) {
        TRACE_FAIL_A("Check fSM2EncEncodedType", CODEC_E_INVALID_PARAMETER, "unknown encoding");
        return CODEC_E_INVALID_PARAMETER;
    }
    // Borrowed from the certificate record, which keeps ownership of the private key.
    const SM2_KEY_PAIR& pair = cert.keyPair.Get();
    BYTE* pbyKey = nullptr;
    int nKey = 0;
    // The result goes into the caller's key holder before it is checked, and the deleter is told
    // the length. A negative length counts as 0, since casting it to size_t would give a huge
    // size.
    const ErrorCode nResult =
        SM2_Decrypt(pair.pbyPrivateKey, pair.nPrivateKeySize, pbyRaw, nRaw, &pbyKey, &nKey);
    *pKey = SecretByteArray(pbyKey, SecretArrayDeleter{static_cast<size_t>(nKey > 0 ? nKey : 0)});
    if (nResult != VELM_OK) return nResult;
    // The callers pass SM4_KEY_SIZE as a constant, so this check is what makes that length true. A
    // 24-octet key with a 16-octet IV is refused here, though its decryption succeeded.
    if (nKey != SM4_KEY_SIZE || pieces.nIV != SM4_IV_SIZE) {
        TRACE_FAIL_A("Check key and IV", VELM_E_INVALID_CMS_ENVELOPE, "not 16 octets each");
        return VELM_E_INVALID_CMS_ENVELOPE;
    }
    return VELM_OK;
}

} // namespace

namespace {

// The decoders' out-parameters, handed to the record whatever the result.
struct DecodedPieces {
    // Plain pointers, because the decoders write through BYTE** and char**. The struct has no
    // destructor, so nothing is freed unless MoveInto runs.
    BYTE *pbyKeyID = nullptr, *pbyKey = nullptr, *pbyIV = nullptr;
    char *pszKeyAlgorithm = nullptr, *pszContentAlgorithm = nullptr;
    // Wanted only by the decoders' signatures. They are not carried over, as the algorithm names
    // are later compared as NUL-terminated strings.
    int nKeyAlgorithm = 0, nContentAlgorithm = 0;

    // Each reset frees what the record held before. Afterwards these pointers still hold the same
    // addresses but no longer own them, so a second call on the same object must not happen.
    void MoveInto(SM2EnvelopeParts* pParts)
    {
        pParts->keyID.reset(pbyKeyID);
        pParts->encryptedKey.reset(pbyKey);
        pParts->iv.reset(pbyIV);
        pParts->keyAlgorithm.reset(pszKeyAlgorithm);
        pParts->contentAlgorithm.reset(pszContentAlgorithm);
    }
};

} // namespace

ErrorCode DecodeSM2EnvelopeParts(const BYTE* pbyEnvelope, int nEnvelopeSize,
                                 SM2EnvelopeParts* pParts)
{
    DecodedPieces d;
    BYTE* pbyContent = nullptr;
    // Lengths go straight into the record, while pointers pass through locals and are adopted
    // before returning. On failure the record may therefore hold some pieces, and the caller's
    // record frees them.
    const ErrorCode nResult = Decode_CMSEnvelopeData(
        pbyEnvelope, nEnvelopeSize, &d.pbyKeyID, &pParts->nKeyID, &d.pbyKey, &pParts->nEncryptedKey,
        &d.pszKeyAlgorithm, &d.nKeyAlgorithm, &d.pszContentAlgorithm, &d.nContentAlgorithm,
        &d.pbyIV, &pParts->nIV, &pbyContent, &pParts->nContent);
    pParts->content.reset(pbyContent);
    d.MoveInto(pParts);
    return nResult;
}

ErrorCode DecodeSM2EnvelopeFileParts(FILE* fpEnvelopeFile, SM2EnvelopeParts* pParts)
{
    DecodedPieces d;
    // A file yields a node locating the content in place of the content itself, so content and
    // nContent are left as they were.
    NodeEx* pContentNode = nullptr;
    const ErrorCode nResult = Decode_CMSEnvelopeFile(
        fpEnvelopeFile, &d.pbyKeyID, &pParts->nKeyID, &d.pbyKey, &pParts->nEncryptedKey,
        &d.pszKeyAlgorithm, &d.nKeyAlgorithm, &d.pszContentAlgorithm, &d.nContentAlgorithm,
        &d.pbyIV, &pParts->nIV, &pContentNode);
    pParts->contentNode.reset(pContentNode);
    d.MoveInto(pParts);
    return nResult;
}

ErrorCode DecryptDerCMSEnvelopeData(FILE* fpSM2PFX, const char* pszPassword,
                                    const BYTE* pbyEnvelope, int nEnvelopeSize,
                                    int fSM2EncEncodedType, BYTE** ppbyPlainData,
                                    int* pnPlainDataSize)
{
    TraceHelper th(u"DecryptDerCMSEnvelopeData");
    if (fpSM2PFX == nullptr || pszPassword == nullptr || pbyEnvelope == nullptr ||
        ppbyPlainData == nullptr || pnPlainDataSize == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    SM2EnvelopeParts pieces;
    // The envelope is decoded before the certificate is opened. A malformed envelope is thus
    // reported even if the password is wrong too, and the certificate stream is then left unread.
    ErrorCode nResult = DecodeSM2EnvelopeParts(pbyEnvelope, nEnvelopeSize, &pieces);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Decode_CMSEnvelopeData", nResult, "VELM_OK != nResult");
        return nResult;
    }
    OpenedFileCert cert;
    if ((nResult = OpenFileCert(fpSM2PFX, pszPassword, &cert)) != VELM_OK) return nResult;
    SecretByteArray key;
    nResult = DecryptSessionKey(cert, pieces, fSM2EncEncodedType, &key);
    if (nResult != VELM_OK) return nResult;
    // Decryption writes to locals, so the caller's two outputs are untouched on every failing
    // path.
    BYTE* pbyPlain = nullptr;
    int nPlain = 0;
    nResult = SM4_Decrypt_CBC(pieces.iv.get(), pieces.nIV, key.get(), SM4_KEY_SIZE,
                              pieces.content.get(), pieces.nContent, &pbyPlain, &nPlain);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("SM4_Decrypt_CBC", nResult, "VELM_OK != nResult");
        return nResult;
    }
    // The array has a block's room beyond the plaintext: the promised zero octet fits.
    pbyPlain[nPlain] = 0;
    *ppbyPlainData = pbyPlain;
    *pnPlainDataSize = nPlain;
    TRACE_OK_A("DecryptDerCMSEnvelopeData");
    return VELM_OK;
}

ErrorCode DecryptBase64CMSEnvelopeData(FILE* fpSM2PFX, const char* pszPassword,
                                       const char* pszEnvelope, int nEnvelopeLength,
                                       int fSM2EncEncodedType, BYTE** ppbyPlainData,
                                       int* pnPlainDataSize)
{
    TraceHelper th(u"DecryptBase64CMSEnvelopeData");
    // Only the text pointer is needed for decoding. The other arguments are checked by the DER
    // function afterwards, so with both bad Base64 and a null password the Base64 error is the one
    // returned.
    if (pszEnvelope == nullptr) return CODEC_E_INVALID_PARAMETER;
    BYTE* pbyEnvelope = nullptr;
    int nEnvelope = 0;
    ErrorCode nResult =
        Base64Utility::Base64DecodeEx(&pbyEnvelope, &nEnvelope, pszEnvelope, nEnvelopeLength);
    // Holds the decoded envelope until the nested call returns.
    ByteArray envelope(pbyEnvelope);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Base64DecodeEx", nResult, "the envelope is no Base64");
        return nResult;
    }
    return DecryptDerCMSEnvelopeData(fpSM2PFX, pszPassword, envelope.get(), nEnvelope,
                                     fSM2EncEncodedType, ppbyPlainData, pnPlainDataSize);
}

ErrorCode DecryptDerCMSEnvelopeFile(const char* pszPassword, FILE* fpPlainFile,
                                    FILE* fpEnvelopeFile, FILE* fpSM2PFX, int fSM2EncEncodedType)
{
    TraceHelper th(u"DecryptDerCMSEnvelopeFile");
    if (pszPassword == nullptr || fpPlainFile == nullptr || fpEnvelopeFile == nullptr ||
        fpSM2PFX == nullptr)
        return CODEC_E_INVALID_PARAMETER;
    OpenedFileCert cert;
    // Here the certificate comes first, the reverse of the in-memory function. A wrong password is
    // reported before anything is read from the envelope stream.
    ErrorCode nResult = OpenFileCert(fpSM2PFX, pszPassword, &cert);
    if (nResult != VELM_OK) return nResult;
    SM2EnvelopeParts pieces;
    nResult = DecodeSM2EnvelopeFileParts(fpEnvelopeFile, &pieces);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("Decode_CMSEnvelopeFile", nResult, "VELM_OK != nResult");
        return nResult;
    }
    SecretByteArray key;
    nResult = DecryptSessionKey(cert, pieces, fSM2EncEncodedType, &key);
    if (nResult != VELM_OK) return nResult;
    // The content node refers to places in fpEnvelopeFile, so the same stream goes in with it and
    // must still be open. The IV and key lengths were settled by DecryptSessionKey.
    nResult = DecryptFileEnvelopeContent(pieces.iv.get(), pieces.nIV, key.get(), SM4_KEY_SIZE,
                                         fpEnvelopeFile, pieces.contentNode.get(), fpPlainFile);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("DecryptFileEnvelopeContent", nResult, "VELM_OK != nResult");
        return nResult;
    }
    TRACE_OK_A("DecryptDerCMSEnvelopeFile");
    return VELM_OK;
}
