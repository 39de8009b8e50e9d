// crypt32 message functions for enveloped messages, over the streaming engine and the
// certificate and provider layer: CryptMsgOpenToEncode / CryptMsgOpenToDecode / CryptMsgUpdate /
// CryptMsgGetParam / CryptMsgControl(CMSG_CTRL_DECRYPT) / CryptMsgClose, CryptEncryptMessage
// and CryptDecryptMessage. Failures return FALSE (or null) with the last error set to the
// HRESULT, as CryptoAPI does. Only EnvelopedData is handled; other message types fail with
// CRYPT_E_INVALID_MSG_TYPE.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "platform/crypt/msg/CryptMsgDefs.h"
#include "platform/crypt/msg/CryptMsgStream.h"

struct CryptMsgObject;
using HCRYPTMSG = CryptMsgObject*;

// Recipients of CryptEncryptMessage named by subject key identifier, not issuer and serial.
inline constexpr DWORD CRYPT_MESSAGE_KEYID_RECIPIENT_FLAG = 0x4;

struct CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO {
    DWORD cbSize;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm; // rsaEncryption
    void* pvKeyEncryptionAuxInfo;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_BIT_BLOB RecipientPublicKey; // the DER RSAPublicKey of the certificate
    CERT_ID RecipientId;
};
using PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO = CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO*;

struct CMSG_RECIPIENT_ENCODE_INFO {
    DWORD dwRecipientChoice; // CMSG_KEY_TRANS_RECIPIENT only
    union {
        PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO pKeyTrans;
        void* pvOther;
    };
};
using PCMSG_RECIPIENT_ENCODE_INFO = CMSG_RECIPIENT_ENCODE_INFO*;

struct CMSG_ENVELOPED_ENCODE_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm; // parameters made here
    void* pvEncryptionAuxInfo;
    DWORD cRecipients;
    PCERT_INFO* rgpRecipients; // named by issuer and serial; or, with the CMS fields:
    PCMSG_RECIPIENT_ENCODE_INFO rgCmsRecipients;
    // Originator certificates, CRLs and unprotected attributes are not written: counts 0.
    DWORD cCertEncoded;
    CRYPT_DATA_BLOB* rgCertEncoded;
    DWORD cCrlEncoded;
    CRYPT_DATA_BLOB* rgCrlEncoded;
    DWORD cAttrCertEncoded;
    CRYPT_DATA_BLOB* rgAttrCertEncoded;
    DWORD cUnprotectedAttr;
    void* rgUnprotectedAttr;
};
using PCMSG_ENVELOPED_ENCODE_INFO = CMSG_ENVELOPED_ENCODE_INFO*;

struct CMSG_KEY_TRANS_RECIPIENT_INFO {
    DWORD dwVersion;
    CERT_ID RecipientId; // serial number least significant byte first
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedKey; // as the message holds it
};
using PCMSG_KEY_TRANS_RECIPIENT_INFO = CMSG_KEY_TRANS_RECIPIENT_INFO*;

struct CMSG_CMS_RECIPIENT_INFO {
    DWORD dwRecipientChoice;
    union {
        PCMSG_KEY_TRANS_RECIPIENT_INFO pKeyTrans;
        void* pvOther; // null: other kinds are listed, not described
    };
};
using PCMSG_CMS_RECIPIENT_INFO = CMSG_CMS_RECIPIENT_INFO*;

struct CMSG_CTRL_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    DWORD dwRecipientIndex;
};
using PCMSG_CTRL_DECRYPT_PARA = CMSG_CTRL_DECRYPT_PARA*;

struct CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType; // 0: data
};
using PCRYPT_ENCRYPT_MESSAGE_PARA = CRYPT_ENCRYPT_MESSAGE_PARA*;

struct CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
};
using PCRYPT_DECRYPT_MESSAGE_PARA = CRYPT_DECRYPT_MESSAGE_PARA*;

// pvMsgEncodeInfo is a CMSG_ENVELOPED_ENCODE_INFO. With a stream record the output leaves through
// its function (indefinite-length BER for CMSG_INDEFINITE_LENGTH); without one the DER message
// is read with CMSG_CONTENT_PARAM after the final update.
HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo);
// dwMsgType 0 (any) or CMSG_ENVELOPED. CMSG_SIGNED reads a signed message (attached or, with
// CMSG_DETACHED_FLAG, detached) taken whole, without a stream. With a stream record the plaintext leaves through its
// function once CMSG_CTRL_DECRYPT has been given; the ciphertext that arrived before waits.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo);
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
// CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM,
// CMSG_ENVELOPE_ALGORITHM_PARAM (CRYPT_ALGORITHM_IDENTIFIER), CMSG_RECIPIENT_COUNT_PARAM and
// CMSG_CMS_RECIPIENT_COUNT_PARAM, CMSG_CMS_RECIPIENT_INFO_PARAM, CMSG_VERSION_PARAM; of a signed
// message those SignedMessage.h lists. A null
// pvData asks for the size; a short buffer fails with ERROR_MORE_DATA. The header parameters
// fail with CRYPT_E_STREAM_MSG_NOT_READY until the header has been read.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData);
// CMSG_CTRL_DECRYPT with a CMSG_CTRL_DECRYPT_PARA: the provider's key of dwKeySpec unwraps the
// session key of the recipient entry dwRecipientIndex.
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

// A DER EnvelopedData for the certificates; a null pbEncryptedBlob asks for the size.
BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                         DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob);
// Opens with the first recipient entry whose certificate one of the stores holds with a private
// key (CRYPT_E_NO_DECRYPT_CERT when none); a null pbDecrypted asks for the size.
BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                         DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                         PCCERT_CONTEXT* ppXchgCert);

// Key transport with a provider's key (CryptGetUserKey and CryptDecrypt, which takes the
// ciphertext least significant byte first).
class CCspContentKeyDecryptor : public ICmsContentKeyDecryptor {
public:
    CCspContentKeyDecryptor(HCRYPTPROV hProv, DWORD dwKeySpec)
        : m_hProv(hProv), m_dwKeySpec(dwKeySpec)
    {
    }
    HRESULT DecryptContentKey(const CmsRecipientInfo& recipient, CSecretBuffer* pKey) override;

private:
    HCRYPTPROV m_hProv;
    DWORD m_dwKeySpec;
};
