// The candidates of a certificate selection: store certificates and the records of certificates
// held only in key containers, each owned until the selection ends.
#pragma once

#include "sdk/access/CertificateQuery.h"
#include "sdk/access/ContainerCertificate.h"

#include <algorithm>
#include <vector>

// Two contexts of the same certificate: equal encodings.
inline bool SameCertificateEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

struct CertificateCandidates {
    std::vector<PCCERT_CONTEXT> vecCerts;
    std::vector<PUNREGISTERED_CERT_CONTEXT> vecContainers;
    CertificateCandidates() = default;
    CertificateCandidates(const CertificateCandidates&) = delete;
    CertificateCandidates& operator=(const CertificateCandidates&) = delete;
    ~CertificateCandidates()
    {
        FreeCertContextVector(vecCerts);
        RemoveAllUnregisteredCertificates(vecContainers);
    }
    // The container records' certificates join the store's, after them.
    void AppendContainerCertificates()
    {
        for (PUNREGISTERED_CERT_CONTEXT p : vecContainers)
            vecCerts.push_back(CertDuplicateCertificateContext(p->pCertContext));
    }
    // The first container record of the chosen certificate, or null.
    const UNREGISTERED_CERT_CONTEXT* RecordOf(PCCERT_CONTEXT pChosen) const
    {
        for (PUNREGISTERED_CERT_CONTEXT p : vecContainers)
            if (SameCertificateEncoding(p->pCertContext, pChosen)) return p;
        return nullptr;
    }
};
