// A certificate source for the seal-choice dialog in place of the stores: it knows certificates
// by the subjects it is told, and counts what it was asked and what it still holds. Its handles
// are empty ones, told apart by address.
#pragma once

#include "sdk/access/ui/CertificateDialogs.h"
#include "tests/support/CertificateChoiceCodes.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Installs the source the seal-choice dialog asks in place of the stores (null: the stores) and
// gives back the one before; defined in SealCertificateSeam.cpp, which a test links in.
SealCertificateSource* SetSealCertificateSource(SealCertificateSource* pSource);

class FakeCertificates : public SealCertificateSource {
public:
    ErrorCode SelectSignCert(CertHandle** pphSelectedCert, LPCWSTR lpwszCSPNameList, HWND,
                             LPCWSTR lpwszSubject) override
    {
        asked.push_back(lpwszSubject);
        cspLists.push_back(lpwszCSPNameList);
        for (const std::u16string& holder : holders)
            if (std::u16string_view(lpwszSubject).find(holder) != std::u16string_view::npos) {
                *pphSelectedCert = new CertHandle;
                subjects[*pphSelectedCert] = lpwszSubject;
                ++live;
                return VELM_OK;
            }
        return kNoCertificate;
    }
    ErrorCode ShowCertificateInfo(HWND, CertHandle* hCert) override
    {
        viewed.push_back(subjects.at(hCert));
        return VELM_OK;
    }
    void ReleaseCertHandle(CertHandle* hCert) override
    {
        if (hCert == nullptr) return;
        --live;
        subjects.erase(hCert);
        delete hCert;
    }

    // A subject holding one of these has a certificate.
    std::vector<std::u16string> holders = {u"张三", u"李四", u"Wang Wu"};
    std::vector<std::u16string> asked, cspLists, viewed;
    std::map<const CertHandle*, std::u16string> subjects;
    int live = 0;
};
