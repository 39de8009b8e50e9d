// RFC 3161 time stamps for the signatures the local signer makes: whether time stamping is on
// and with which authority, the exchange with it, and the unsigned attribute that carries the
// token into the PKCS#7.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/codec/ASN1EngineEx.h"
#include "sdk/codec/ErrorCode.h"

// The per-user settings: "Enable" must be exactly "true", and "URL" names the authority.
inline constexpr WCHAR TIMESTAMP_SETTINGS_KEY[] =
    u"Software\\AppDataLow\\Software\\PalisorPDF.Zozizuvi\\TimeStamp";

// The imprint digests of the local signer: SHA-1 over an RSA signature value, SM3 over the DER
// of an SM2 signature's r and s.
inline constexpr int TIMESTAMP_IMPRINT_NID_SHA1 = 64;
inline constexpr int TIMESTAMP_IMPRINT_NID_SM3 = 922;

// Inside the control the viewer takes the control's server instead of the user's settings.
void SetViewerPluginMode(bool bPluginMode);
bool IsViewerPluginMode();
// The control's authority: an http or https URL that libcurl's parser splits (host and path
// under 260 characters), or empty to turn time stamping off. The old URL is dropped first, so
// a refused one (E_INVALIDARG) leaves time stamping off.
ErrorCode SetTimestampServer(LPCWSTR lpwszUrl);
// The control's connect timeout of every transfer, time stamps included, in milliseconds; a
// negative value gives back the 5000 it starts with.
void SetConnectTimeout(LONG nMilliseconds);

// True with the authority's URL (a new string, delete[]) when time stamping is on.
bool IsTimeStampEnabled(LPWSTR* ppwszUrl);

// Asks the authority for a token over the digest and checks it answers this request: its
// imprint algorithm and digest, the random nonce sent with it, and its signature (not whether
// the authority is trusted: that stays the verifier's). 0 with the DER token (delete[]);
// CRYPT_E_ASN1_INTERNAL, VELM_E_TIMESTAMP_REQUEST_FAILED (transfer, status, refusal), the token
// decoder's codes, E_FAIL (TSTInfo undecodable), NTE_BAD_DATA (another request's token).
ErrorCode RequestTimeStampToken(LPCWSTR lpwszUrl, const char* pszHashAlgOID, const BYTE* pbyHash,
                                DWORD cbHash, BYTE** ppbyToken, DWORD* pcbToken);

// How this process's latest time-stamp request went, for a caller that only learns
// VELM_E_TIMESTAMP_REQUEST_FAILED: the transfer's code (0, libcurl's, or the status codes of
// HttpTransfer.h) and the server-certificate check's X.509 code (0: accepted or none ran).
struct TimeStampTransferResult {
    int nTransfer;
    int nCertificateCheck;
};
TimeStampTransferResult LastTimeStampTransfer();

// The [1] unsigned attributes holding the token over the signature value's digest by hash NID
// (4, 64, 672-674, 922; else E_INVALIDARG). The caller owns the tree.
ErrorCode RequestTimeStampForPKCS7Signature(LPCWSTR lpwszUrl, const BYTE* pbySignature,
                                            DWORD cbSignature, int nHashNID,
                                            NodeEx** ppUnsignedAttributes);
