// A certificate source for the seal-choice dialog that knows certificates by the subjects it
// is told, and counts what it was asked and what it still holds.
#pragma once

#include "sdk/access/ui/CertificateDialogs.h"

#include <string>
#include <string_view>
#include <vector>

// The certificates of the tests: a handle is the subject it was found for.
struct CertHandle {
    std::u16string subject;
};

constexpr ErrorCode kNoCertificate = ZELVANE_HR(0xA0071001);

class FakeCertificates : public SealCertificateSource {
public:
    ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList, HWND,
                             LPCWSTR lpwszSubject) override
    {
        asked.push_back(lpwszSubject);
        cspLists.push_back(lpwszCSPNameList);
        for (const std::u16string& holder : holders)
            if (std::u16string_view(lpwszSubject).find(holder) != std::u16string_view::npos) {
                *pphSelectedCert = new CertHandle{lpwszSubject};
                ++live;
                return VELM_OK;
            }
        return kNoCertificate;
    }
    ErrorCode ShowCertificateInfo(HWND, CertHandle* hCert) override
    {
        viewed.push_back(hCert->subject);
        return VELM_OK;
    }
    void ReleaseCertHandle(CertHandle* hCert) override
    {
        if (hCert == nullptr) return;
        --live;
        delete hCert;
    }

    // A subject holding one of these has a certificate.
    std::vector<std::u16string> holders = {u"张三", u"李四", u"Wang Wu"};
    std::vector<std::u16string> asked, cspLists, viewed;
    int live = 0;
};
