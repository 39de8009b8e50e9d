/*
 * Opens and closes applications and containers on a smart key through an SKF library's function
 * table, and releases the device, module and certificate records when their last user is gone.
 * SkOpenContainer builds on SkOpenApplication; SkCloseContainer undoes both by way of
 * SkCloseApplication, which ends in SkDisconnectDevice and, for the last user, in SkReleaseModule.
 * What ties them together is the device's lRefCount: an open application holds one use and an open
 * container one more, so opens and closes must pair up. The counts are plain integers changed
 * without a lock, so the caller has to serialise calls on one device.
 */
#include "pdf/sdk/SKFDevice.h"

#include "platform/loader/LibLoader.h"
#include "sdk/codec/CodecResult.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>

namespace {

// A copy of a text in new[], or null when memory runs out.
char* DuplicateText(const char* pszText)
{
    // strlen needs a real text, so callers rule out null first. The extra char holds the
    // terminating zero: "abc" takes 4.
    const size_t cch = std::strlen(pszText);
    char* pszCopy = new (std::nothrow) char[cch + 1];
    if (pszCopy != nullptr) std::memcpy(pszCopy, pszText, cch + 1);
    return pszCopy;
}

// The PIN in a writable buffer the SKF call may take (its parameter is not const), wiped
// afterwards.
class CPINCopy {
public:
    // A failed allocation leaves the buffer null instead of throwing, so Get() has to be tested
    // before use.
    explicit CPINCopy(const char* pszPIN)
        : m_cb(std::strlen(pszPIN) + 1), m_psz(new (std::nothrow) char[m_cb])
    {
        if (m_psz) std::memcpy(m_psz.get(), pszPIN, m_cb);
    }
    ~CPINCopy()
    {
        // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is
        // not. It runs before m_psz frees the buffer, because members are destroyed after this
        // body.
        if (m_psz) OPENSSL_cleanse(m_psz.get(), m_cb);
    }
    CPINCopy(const CPINCopy&) = delete;
    CPINCopy& operator=(const CPINCopy&) = delete;
    char* Get() const { return m_psz.get(); }

private:
    // Must stay declared before m_psz: members are initialised in order of declaration, and the
    // allocation for m_psz reads m_cb.
    size_t m_cb;
    std::unique_ptr<char[]> m_psz;
};

// Follows device and module to the function table. A null at any of the three links gives null, so
// callers need to test only the result; hDevice is not looked at.
const SKFEntryPoints* EntryPoints(const SKFDevice* pstDevice)
{
    if (pstDevice == nullptr || pstDevice->pstSKFModule == nullptr) return nullptr;
    return pstDevice->pstSKFModule->pstEntryPoints;
}

} // namespace

ErrorCode SkOpenApplication(SKFDevice* pstDevice, const char* pszAppName, const char* pszPIN,
                            HAPPLICATION* phApplication)
{
    TraceHelperA th("SkOpenApplication");
    const SKFEntryPoints* pEntries = EntryPoints(pstDevice);
    // A null pstDevice has already made pEntries null, so the first test ends the chain before
    // pstDevice->hDevice is read.
    if (pEntries == nullptr || pstDevice->hDevice == nullptr || pszAppName == nullptr ||
        phApplication == nullptr) {
        TRACE_FAIL_A("Check Parameter(Device)", CODEC_E_INVALID_PARAMETER, "no device");
        return CODEC_E_INVALID_PARAMETER;
    }
    // SKF_VerifyPIN is required even when no PIN is given.
    if (pEntries->SKF_OpenApplication == nullptr || pEntries->SKF_VerifyPIN == nullptr) {
        TRACE_FAIL_A("Check Parameter(function)", VELM_E_SKF_FUNCTION_MISSING,
                     "SKF_OpenApplication or SKF_VerifyPIN");
        return VELM_E_SKF_FUNCTION_MISSING;
    }
    std::unique_ptr<char[]> appName(DuplicateText(pszAppName));
    if (!appName) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "application name");
        return CODEC_E_FAILED;
    }
    HAPPLICATION hApplication = nullptr;
    ULONG rv = pEntries->SKF_OpenApplication(pstDevice->hDevice, appName.get(), &hApplication);
    if (rv != SAR_OK) {
        TRACE_FAIL_A("SKF_OpenApplication", ConvertSKFError(rv), "open failed");
        return ConvertSKFError(rv);
    }
    // Counted before the PIN is tried, because SkCloseApplication gives one use back. With a count
    // of 1 on entry, a refused PIN goes 1, 2, 1; without this step the close would take away the
    // caller's own use and disconnect the device.
    ++pstDevice->lRefCount;
    if (pszPIN != nullptr) {
        CPINCopy pin(pszPIN);
        ErrorCode nResult = CODEC_E_FAILED;
        if (pin.Get() == nullptr) {
            TRACE_FAIL_A("New memory", nResult, "PIN copy");
        } else {
            // Filled in by the call but not passed on; the caller sees just the converted code.
            ULONG ulRetryCount = 0;
            rv = pEntries->SKF_VerifyPIN(hApplication, USER_TYPE, pin.Get(), &ulRetryCount);
            nResult = rv == SAR_OK ? VELM_OK : ConvertSKFError(rv);
            if (rv != SAR_OK) TRACE_FAIL_A("SKF_VerifyPIN", nResult, "PIN not accepted");
        }
        if (nResult != VELM_OK) {
            // The result of the close is dropped, so that the caller learns why the PIN step
            // failed.
            SkCloseApplication(pstDevice, &hApplication);
            return nResult;
        }
    }
    *phApplication = hApplication;
    return VELM_OK;
}

ErrorCode SkCloseApplication(SKFDevice* pstDevice, HAPPLICATION* phApplication)
{
    TraceHelperA th("SkCloseApplication");
    // An application that is not open counts as closed, so cleanup code may call this without
    // testing the handle.
    if (phApplication == nullptr || *phApplication == nullptr) return VELM_OK;
    const SKFEntryPoints* pEntries = EntryPoints(pstDevice);
    if (pEntries == nullptr || pstDevice->hDevice == nullptr) {
        TRACE_FAIL_A("Check Parameter(Device)", CODEC_E_INVALID_PARAMETER, "no device");
        return CODEC_E_INVALID_PARAMETER;
    }
    if (pEntries->SKF_ClearSecureState == nullptr || pEntries->SKF_CloseApplication == nullptr) {
        TRACE_FAIL_A("Check Parameter(function)", VELM_E_SKF_FUNCTION_MISSING,
                     "SKF_ClearSecureState or SKF_CloseApplication");
        return VELM_E_SKF_FUNCTION_MISSING;
    }
    // A failure here must not end the function, or the application would stay open and the
    // device's count raised.
    ULONG rv = pEntries->SKF_ClearSecureState(*phApplication);
    if (rv != SAR_OK) TRACE_FAIL_A("SKF_ClearSecureState", ConvertSKFError(rv), "traced only");
    rv = pEntries->SKF_CloseApplication(*phApplication);
    if (rv != SAR_OK) {
        TRACE_FAIL_A("SKF_CloseApplication", ConvertSKFError(rv), "close failed");
        return ConvertSKFError(rv);
    }
    // The release goes through a local pointer, so the caller's own device pointer is not nulled
    // even if this was the last use and the record is freed. A caller that goes on using the
    // device must hold a use of its own.
    SKFDevice* pstHolder = pstDevice;
    SkDisconnectDevice(&pstHolder);
    *phApplication = nullptr;
    return VELM_OK;
}

// Works in locals until every step has succeeded and writes *ppstContainer only at the end, so a
// failure leaves it as it was.
ErrorCode SkOpenContainer(SKFDevice* pstDevice, const char* pszAppName,
                          const char* pszContainerName, const char* pszPIN,
                          SKFContainer** ppstContainer)
{
    TraceHelperA th("SkOpenContainer");
    if (pstDevice == nullptr || pstDevice->pstSKFModule == nullptr || pszAppName == nullptr ||
        pszContainerName == nullptr || ppstContainer == nullptr) {
        TRACE_FAIL_A("Check Parameter(Device)", CODEC_E_INVALID_PARAMETER, "no device");
        return CODEC_E_INVALID_PARAMETER;
    }
    const SKFEntryPoints* pEntries = EntryPoints(pstDevice);
    // SKF_CloseContainer is asked for up front, so that no container is opened that could not be
    // closed again.
    if (pEntries == nullptr || pEntries->SKF_OpenContainer == nullptr ||
        pEntries->SKF_CloseContainer == nullptr) {
        TRACE_FAIL_A("Check Parameter(function)", VELM_E_SKF_FUNCTION_MISSING,
                     "SKF_OpenContainer or SKF_CloseContainer");
        return VELM_E_SKF_FUNCTION_MISSING;
    }
    HAPPLICATION hApplication = nullptr;
    HCONTAINER hContainer = nullptr;
    SKFContainer* pstContainer = nullptr;
    // Whatever is still held here when the function ends is closed again.
    struct Cleanup {
        SKFDevice* pstDevice;
        const SKFEntryPoints* pEntries;
        // References to the function's locals: setting a local to null takes it out of the
        // cleanup. The destructor closes the container before the application it was opened in.
        HAPPLICATION& hApplication;
        HCONTAINER& hContainer;
        SKFContainer*& pstContainer;
        ~Cleanup()
        {
            if (hContainer != nullptr) pEntries->SKF_CloseContainer(hContainer);
            if (pstContainer != nullptr) SkCloseContainer(&pstContainer);
            if (hApplication != nullptr) SkCloseApplication(pstDevice, &hApplication);
        }
    } cleanup{pstDevice, pEntries, hApplication, hContainer, pstContainer};

    ErrorCode nResult = SkOpenApplication(pstDevice, pszAppName, pszPIN, &hApplication);
    if (nResult != VELM_OK) {
        TRACE_FAIL_A("SkOpenApplication", nResult, "application not opened");
        return nResult;
    }
    std::unique_ptr<char[]> containerName(DuplicateText(pszContainerName));
    if (!containerName) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "container name");
        return CODEC_E_FAILED;
    }
    ULONG rv = pEntries->SKF_OpenContainer(hApplication, containerName.get(), &hContainer);
    if (rv != SAR_OK) {
        // A failed call may have written to the handle; null keeps Cleanup from closing it.
        hContainer = nullptr;
        TRACE_FAIL_A("SKF_OpenContainer", ConvertSKFError(rv), "open failed");
        return ConvertSKFError(rv);
    }
    pstContainer = new (std::nothrow) SKFContainer{};
    if (pstContainer == nullptr) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "container record");
        return CODEC_E_FAILED;
    }
    pstContainer->pszAppName = DuplicateText(pszAppName);
    // The record owns the name from here on, and SkCloseContainer frees it. If the other copy
    // failed, the record still has no device, so closing it frees just the memory.
    pstContainer->pszContainer = containerName.release();
    if (pstContainer->pszAppName == nullptr) {
        TRACE_FAIL_A("New memory", CODEC_E_FAILED, "container record names");
        return CODEC_E_FAILED;
    }
    pstContainer->pstDevice = pstDevice;
    pstContainer->hApplication = hApplication;
    pstContainer->hContainer = hContainer;
    // The record now owns both handles. Left set, they would be closed by Cleanup on the
    // successful return too.
    hApplication = nullptr;
    hContainer = nullptr;
    // The container's own use, on top of the one SkOpenApplication counted: a count of 1 becomes
    // 3. SkCloseContainer takes one off directly, and its SkCloseApplication takes the other, back
    // to 1.
    ++pstDevice->lRefCount;
    *ppstContainer = pstContainer;
    // Handed to the caller, so Cleanup must not close it.
    pstContainer = nullptr;
    return VELM_OK;
}

void SkCloseContainer(SKFContainer** ppstContainer)
{
    TraceHelperA th("SkCloseContainer");
    if (ppstContainer == nullptr || *ppstContainer == nullptr) return;
    SKFContainer* pstContainer = *ppstContainer;
    const SKFEntryPoints* pEntries = EntryPoints(pstContainer->pstDevice);
    if (pEntries != nullptr) {
        // A record still being built holds no container or application yet.
        if (pEntries->SKF_CloseContainer != nullptr && pstContainer->hContainer != nullptr) {
            pEntries->SKF_CloseContainer(pstContainer->hContainer);
            --pstContainer->pstDevice->lRefCount;
        }
        // Comes after the container's close and may free the device, so pstContainer->pstDevice
        // must not be used below.
        SkCloseApplication(pstContainer->pstDevice, &pstContainer->hApplication);
    }
    delete[] pstContainer->pszAppName;
    delete[] pstContainer->pszContainer;
    delete pstContainer;
    *ppstContainer = nullptr;
}

ErrorCode SkDisconnectDevice(SKFDevice** ppstDevice)
{
    TraceHelperA th("SkDisconnectDevice");
    if (ppstDevice == nullptr || *ppstDevice == nullptr || (*ppstDevice)->pstSKFModule == nullptr) {
        TRACE_FAIL_A("Check Parameter(Device)", CODEC_E_INVALID_PARAMETER, "no device");
        return CODEC_E_INVALID_PARAMETER;
    }
    SKFDevice* pstDevice = *ppstDevice;
    // With 2 or more users only the count drops, and *ppstDevice stays set although this use is
    // over. A count of 1 goes on to the real disconnect.
    if (pstDevice->lRefCount >= 2) {
        --pstDevice->lRefCount;
        return VELM_OK;
    }
    const SKFEntryPoints* pEntries = EntryPoints(pstDevice);
    if (pEntries == nullptr || pEntries->SKF_DisConnectDev == nullptr) {
        TRACE_FAIL_A("Check Parameter(function)", VELM_E_SKF_FUNCTION_MISSING, "SKF_DisConnectDev");
        return VELM_E_SKF_FUNCTION_MISSING;
    }
    ULONG rv = pEntries->SKF_DisConnectDev(pstDevice->hDevice);
    if (rv != SAR_OK) {
        TRACE_FAIL_A("SKF_DisConnectDev", ConvertSKFError(rv), "disconnect failed");
        return ConvertSKFError(rv);
    }
    // Must follow the disconnect, whose code lies in the library this may unload, and precede the
    // delete, since it reads the module from the record. pEntries may dangle afterwards.
    SkReleaseModule(pstDevice);
    pstDevice->lRefCount = 0;
    delete[] pstDevice->pszDeviceName;
    delete[] pstDevice->pbyReserved;
    delete pstDevice;
    *ppstDevice = nullptr;
    return VELM_OK;
}

void SkReleaseModule(SKFDevice* pstDevice)
{
    TraceHelperA th("SkReleaseModule");
    if (pstDevice == nullptr || pstDevice->pstSKFModule == nullptr ||
        pstDevice->pstSKFModule->hModule == nullptr)
        return;
    SKFModule* pstModule = pstDevice->pstSKFModule;
    // The device keeps its module pointer here, so a second call for the same device would use up
    // another device's share.
    if (pstModule->lRefCount >= 2) {
        --pstModule->lRefCount;
        return;
    }
    delete pstModule->pstEntryPoints;
    delete[] pstModule->pszLibraryPath;
    FreeLibrary(pstModule->hModule);
    delete pstModule;
    pstDevice->pstSKFModule = nullptr;
}

void FreeSKFCert(SKFCert** ppstCert)
{
    TraceHelperA th("FreeSKFCert");
    if (ppstCert == nullptr || *ppstCert == nullptr) return;
    SKFCert* pstCert = *ppstCert;
    delete[] pstCert->pszAppName;
    pstCert->pszAppName = nullptr;
    delete[] pstCert->pszContainerName;
    pstCert->pszContainerName = nullptr;
    delete[] pstCert->pbyCertData;
    pstCert->pbyCertData = nullptr;
    // Gives back the use of the device that the certificate record holds; the device itself lives
    // on while others use it.
    SkDisconnectDevice(&pstCert->pstDevice);
    delete pstCert;
    *ppstCert = nullptr;
}
