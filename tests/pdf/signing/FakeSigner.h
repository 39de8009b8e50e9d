// A signer whose answer the test chooses: the callback's result and the size of the PKCS#7 it
// hands back (0xAB bytes), counting its calls.
#pragma once

#include "pdf/signing/PKCS7Signer.h"

#include <cstring>

namespace sign_test {

struct FakeAnswer {
    HRESULT result = 0;
    int size = 64; // bytes of the PKCS#7 handed back
    int calls = 0;
};

inline HRESULT FakeSign(int, const BYTE*, int, int, void* param, BYTE** out, int* outLen)
{
    auto* answer = static_cast<FakeAnswer*>(param);
    ++answer->calls;
    if (answer->result != 0) return answer->result;
    *out = new BYTE[answer->size];
    std::memset(*out, 0xAB, answer->size);
    *outLen = answer->size;
    return 0;
}

class FakeSigner : public PKCS7Signer {
public:
    explicit FakeSigner(int code) : m_code(code)
    {
        m_pfnSignCallback = FakeSign;
        m_nHashNID = HASH_NID_SHA256;
        // The sub-filter the signer reports is the code.
        m_bSM2 = code >= SUBFILTER_SM2_DETACHED;
        m_nSubFilterPolicy = code >= SUBFILTER_SM2_POLICY1_DETACHED ? 1 : 0;
        m_bCompatible2GKey = code == SUBFILTER_PKCS7_SHA1 || code == SUBFILTER_SM2_ATTACHED ||
                             code == SUBFILTER_SM2_POLICY1_ATTACHED;
    }
    PCCERT_CONTEXT GetSignerCert() override { return nullptr; }
    void* GetCallbackParam() override { return &answer; }
    FakeAnswer answer;
    int m_code;
};

} // namespace sign_test
