// The test side of the seal-choice dialog's certificate seam: this strong definition takes the
// place of the program's, which always answers "the stores".
#include "tests/support/FakeSealCertificates.h"

namespace {

SealCertificateSource* g_pSource = nullptr;

} // namespace

SealCertificateSource* SealCertificateSourceForDialog()
{
    return g_pSource;
}

SealCertificateSource* SetSealCertificateSource(SealCertificateSource* pSource)
{
    SealCertificateSource* pOld = g_pSource;
    g_pSource = pSource;
    return pOld;
}
