// crypt32 message constants and the stream record, with their Windows numbers and shapes.
// The message structures that carry certificate and provider types (CMSG_ENVELOPED_ENCODE_INFO,
// CMSG_CMS_RECIPIENT_INFO, CMSG_CTRL_DECRYPT_PARA ...) belong with the store layer that defines
// CERT_ID and HCRYPTPROV; the streaming engine below them works on its own records.
#pragma once

#include "platform/core/WinTypes.h"

// Message types.
inline constexpr DWORD CMSG_DATA = 1;
inline constexpr DWORD CMSG_SIGNED = 2;
inline constexpr DWORD CMSG_ENVELOPED = 3;
inline constexpr DWORD CMSG_SIGNED_AND_ENVELOPED = 4;
inline constexpr DWORD CMSG_HASHED = 5;
inline constexpr DWORD CMSG_ENCRYPTED = 6;

// Content size of a stream whose length is not known in advance: indefinite-length BER.
inline constexpr DWORD CMSG_INDEFINITE_LENGTH = 0xFFFFFFFF;

// Recipient kinds (dwRecipientChoice).
inline constexpr DWORD CMSG_KEY_TRANS_RECIPIENT = 1;
inline constexpr DWORD CMSG_KEY_AGREE_RECIPIENT = 2;
inline constexpr DWORD CMSG_MAIL_LIST_RECIPIENT = 3;

// CryptMsgGetParam parameter types.
inline constexpr DWORD CMSG_TYPE_PARAM = 1;
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_BARE_CONTENT_PARAM = 3;
inline constexpr DWORD CMSG_INNER_CONTENT_TYPE_PARAM = 4;
inline constexpr DWORD CMSG_ENVELOPE_ALGORITHM_PARAM = 15;
inline constexpr DWORD CMSG_RECIPIENT_COUNT_PARAM = 17;
inline constexpr DWORD CMSG_RECIPIENT_INDEX_PARAM = 18;
inline constexpr DWORD CMSG_RECIPIENT_INFO_PARAM = 19;
inline constexpr DWORD CMSG_ENCODED_MESSAGE = 29;
inline constexpr DWORD CMSG_VERSION_PARAM = 30;
inline constexpr DWORD CMSG_CMS_RECIPIENT_COUNT_PARAM = 33;
inline constexpr DWORD CMSG_CMS_RECIPIENT_INDEX_PARAM = 34;
inline constexpr DWORD CMSG_CMS_RECIPIENT_ENCRYPTED_KEY_INDEX_PARAM = 35;
inline constexpr DWORD CMSG_CMS_RECIPIENT_INFO_PARAM = 36;
inline constexpr DWORD CMSG_UNPROTECTED_ATTR_PARAM = 37;

// CryptMsgControl types.
inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE = 1;
inline constexpr DWORD CMSG_CTRL_DECRYPT = 2;
inline constexpr DWORD CMSG_CTRL_KEY_TRANS_DECRYPT = 16;

// EnvelopedData versions.
inline constexpr DWORD CMSG_ENVELOPED_DATA_V0 = 0;
inline constexpr DWORD CMSG_ENVELOPED_DATA_V2 = 2;
inline constexpr DWORD CMSG_ENVELOPED_DATA_V3 = 3;
inline constexpr DWORD CMSG_ENVELOPED_DATA_V4 = 4;
inline constexpr DWORD CMSG_KEY_TRANS_PKCS_1_5_VERSION = 0;
inline constexpr DWORD CMSG_KEY_TRANS_CMS_VERSION = 2;

// The stream output function: called on the thread of CryptMsgUpdate (or of CryptMsgControl
// when decryption releases content that was waiting) with each piece of output, and once with
// fFinal set after the last. Returning FALSE fails the call that made it, with the last error
// the function set.
using PFN_CMSG_STREAM_OUTPUT = BOOL (*)(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

struct CMSG_STREAM_INFO {
    DWORD cbContent; // CMSG_INDEFINITE_LENGTH or the exact plaintext length (encoding)
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void* pvArg;
};
using PCMSG_STREAM_INFO = CMSG_STREAM_INFO*;

// Signed messages: opened to decode with CMSG_SIGNED, the signature apart from its content with
// CMSG_DETACHED_FLAG.
inline constexpr DWORD CMSG_DETACHED_FLAG = 0x00000004;
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
inline constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
inline constexpr DWORD CMSG_CERT_PARAM = 12;
