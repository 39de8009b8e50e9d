// Signers that turn the digest of a document's signed byte ranges into the DER PKCS#7 written
// into the signature: a local one that signs with a certificate handle and builds the PKCS#7
// itself, and an external one that leaves the PKCS#7 to the hosting page and checks its answer.
#pragma once

#include "platform/crypt/WinCrypt.h"
#include "sdk/access/ui/CertHandle.h"
#include "sdk/codec/ErrorCode.h"

// Turns a digest into a DER PKCS#7 (new[], the caller frees it with delete[]); nothing is handed
// out on failure.
using PKCS7SignCallback = ErrorCode (*)(int nHashNID, const BYTE* pbyHashValue, int nHashSize,
                                        int nSubFilter, void* pvParam, BYTE** ppbyPKCS7,
                                        int* pnPKCS7Size);

class PKCS7Signer {
public:
    virtual ~PKCS7Signer() = default;
    // Borrowed; may be null.
    virtual PCCERT_CONTEXT GetSignerCert() = 0;
    virtual void* GetCallbackParam() = 0;
    // Bytes of PKCS#7 the signature's placeholder must hold; 0: the usual room.
    virtual int Pkcs7Room() { return 0; }

    void SetHashNID(int nHashNID) { m_nHashNID = nHashNID; }
    void SetSubFilter(int nPolicy) { m_nSubFilterPolicy = nPolicy; }
    void SetCompatible2GKey(int bCompatible) { m_bCompatible2GKey = bCompatible; }
    // SM2 signers always hash with SM3.
    int GetHashNID() const;
    int GetSubFilter() const;
    PKCS7SignCallback GetSignCallback() const { return m_pfnSignCallback; }

protected:
    PKCS7Signer() = default;
    PKCS7Signer(const PKCS7Signer&) = delete;
    PKCS7Signer& operator=(const PKCS7Signer&) = delete;

    int m_nHashNID = 64;
    int m_nSubFilterPolicy = 0;
    BOOL m_bCompatible2GKey = FALSE;
    BOOL m_bSM2 = FALSE;
    PKCS7SignCallback m_pfnSignCallback = nullptr;
};

class LocalPKCS7Signer final : public PKCS7Signer {
public:
    // Takes the handle over (the caller's pointer becomes null); it must hold a certificate.
    LocalPKCS7Signer(CertHandle** pphSignCert, int nHashNID, int nPolicy, int bCompatible2GKey);
    ~LocalPKCS7Signer() override;
    PCCERT_CONTEXT GetSignerCert() override;
    void* GetCallbackParam() override { return m_phSignCert; }
    // Room for a time-stamp token with the authority's chain when time stamping is on.
    int Pkcs7Room() override;

private:
    CertHandle* m_phSignCert = nullptr;
};

struct ExternalSignerParam {
    void* pHost; // the hosting control, not owned
    BOOL bSM2;
    LPWSTR wszUserParam;        // owned copy, or null
    PCCERT_CONTEXT pSignerCert; // owned, or null
};

class ExternalPKCS7Signer final : public PKCS7Signer {
public:
    // Takes the certificate over (the caller's pointer becomes null) and copies the parameter.
    ExternalPKCS7Signer(void* pHost, BOOL bSM2, int nHashNID, int nPolicy, int bCompatible2GKey,
                        PCCERT_CONTEXT* ppSignerCert, LPCWSTR lpwszUserParam);
    ~ExternalPKCS7Signer() override;
    PCCERT_CONTEXT GetSignerCert() override { return m_param.pSignerCert; }
    void* GetCallbackParam() override { return &m_param; }

private:
    ExternalSignerParam m_param{};
};

// The callbacks: pvParam is the local signer's CertHandle or the external signer's
// ExternalSignerParam.
ErrorCode LocalSignHashPKCS7(int nHashNID, const BYTE* pbyHashValue, int nHashSize, int nSubFilter,
                             void* pvParam, BYTE** ppbyPKCS7, int* pnPKCS7Size);
ErrorCode ExternalSignHashPKCS7(int nHashNID, const BYTE* pbyHashValue, int nHashSize,
                                int nSubFilter, void* pvParam, BYTE** ppbyPKCS7, int* pnPKCS7Size);

// 0 when the DER is a SignedData of one signer whose signature verifies over the digest (the
// attached codes: the content must be the digest itself), with or without signed attributes,
// made by pSignerCert's key when that is given; NTE_BAD_SIGNATURE otherwise.
ErrorCode CheckExternalPKCS7(const BYTE* pbyPKCS7, int nPKCS7Size, int nHashNID,
                             const BYTE* pbyHashValue, int nHashSize, int nSubFilter, BOOL bSM2,
                             PCCERT_CONTEXT pSignerCert);
