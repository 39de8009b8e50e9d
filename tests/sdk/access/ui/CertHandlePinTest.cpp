// The PIN a certificate handle keeps for the next signature, and the records of the kinds that
// other modules build.
#include "sdk/access/ui/CertHandle.h"
#include "tests/platform/crypt/CryptTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

char* HeapText(const char* text)
{
    char* p = static_cast<char*>(malloc(std::strlen(text) + 1));
    std::strcpy(p, text);
    return p;
}

TEST(CertHandlePin, IsMaskedBetweenUsesAndRestoredByEveryOtherCall)
{
    CertHandle handle;
    char* pin = HeapText("123456");
    CachePin(&handle, &pin, FALSE);
    EXPECT_EQ(pin, nullptr); // taken over
    ASSERT_NE(handle.pszPin, nullptr);
    ASSERT_NE(handle.pbyPinMask, nullptr);
    EXPECT_EQ(handle.nPinLen, 6u);
    const std::string masked(handle.pszPin, handle.nPinLen);
    EXPECT_NE(masked, "123456");
    // Masked byte i is PIN byte i XOR mask byte i.
    for (DWORD i = 0; i < handle.nPinLen; ++i)
        EXPECT_EQ(static_cast<BYTE>(masked[i]),
                  static_cast<BYTE>("123456"[i] ^ handle.pbyPinMask[i]));
    const char* clear = RestorePin(&handle);
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(std::string(clear, handle.nPinLen), "123456");
    RestorePin(&handle); // masks again, exactly as before
    EXPECT_EQ(std::string(handle.pszPin, handle.nPinLen), masked);
    // A new PIN replaces the old; an empty or missing one leaves none.
    char* empty = HeapText("");
    CachePin(&handle, &empty, FALSE);
    EXPECT_EQ(handle.pszPin, nullptr);
    EXPECT_EQ(RestorePin(&handle), nullptr);
    free(empty); // not taken over: nothing was cached
    CachePin(&handle, nullptr, FALSE);
    EXPECT_EQ(RestorePin(&handle), nullptr);
    char* again = HeapText("654321");
    CachePin(&handle, &again, TRUE);
    EXPECT_TRUE(handle.bClearPinAfterUse);
    ClearPin(&handle);
    EXPECT_EQ(handle.pszPin, nullptr);
    EXPECT_EQ(handle.pbyPinMask, nullptr);
    EXPECT_EQ(handle.nPinLen, 0u);
    ClearPin(nullptr);
    CachePin(nullptr, &again, FALSE);
    EXPECT_EQ(RestorePin(nullptr), nullptr);
}

// Two handles with the same PIN get different masks: the mask is random.
TEST(CertHandlePin, MasksDiffer)
{
    CertHandle a, b;
    char* pa = HeapText("the same PIN text");
    char* pb = HeapText("the same PIN text");
    CachePin(&a, &pa, FALSE);
    CachePin(&b, &pb, FALSE);
    EXPECT_NE(std::memcmp(a.pbyPinMask, b.pbyPinMask, a.nPinLen), 0);
    CleanupCertHandle(&a);
    CleanupCertHandle(&b);
    EXPECT_EQ(a.pszPin, nullptr);
}

int g_released = 0;

struct ForeignRecord {
    CertRecordHeader header;
    int payload;
};

void ReleaseForeign(void** ppvRecord)
{
    auto* record = static_cast<ForeignRecord*>(*ppvRecord);
    CertFreeCertificateContext(record->header.pCertContext);
    delete record;
    *ppvRecord = nullptr;
    ++g_released;
}

TEST(CertHandleKinds, SoftAndForeignRecordsAreReleasedByTheirOwnFunctions)
{
    ContextPtr sm2 = FixtureContext("carol-sm2.pem");
    ContextPtr rsa = FixtureContext("alice-rsa.pem");
    ASSERT_TRUE(sm2);
    ASSERT_TRUE(rsa);
    CertHandle handle;
    auto* soft = new SM2SoftCert{new BYTE[SM2_PRIVATE_KEY_SIZE](),
                                 CertDuplicateCertificateContext(sm2.get())};
    AssignToCertHandle(&handle, soft);
    EXPECT_EQ(soft, nullptr);
    EXPECT_EQ(handle.Type, static_cast<DWORD>(CERT_HANDLE_SM2_SOFT));
    EXPECT_EQ(GetCertContextFromHandle(&handle), sm2.get());
    EXPECT_EQ(IsSM2Cert(&handle), 1);
    char* pin = HeapText("1111");
    CachePin(&handle, &pin, FALSE);

    void* foreign = new ForeignRecord{{CertDuplicateCertificateContext(rsa.get())}, 7};
    g_released = 0;
    AssignSKFCertToCertHandle(&handle, foreign, ReleaseForeign); // the soft record goes first
    EXPECT_EQ(foreign, nullptr);
    EXPECT_EQ(handle.pszPin, nullptr); // a new record clears the PIN
    EXPECT_EQ(handle.Type, static_cast<DWORD>(CERT_HANDLE_SKF));
    EXPECT_EQ(GetCertContextFromHandle(&handle), rsa.get());
    EXPECT_EQ(IsSM2Cert(&handle), 0);
    CleanupCertHandle(&handle);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(handle.Type, static_cast<DWORD>(CERT_HANDLE_EMPTY));
    EXPECT_EQ(GetCertContextFromHandle(&handle), nullptr);
    EXPECT_EQ(IsSM2Cert(&handle), 0);
    SM2SoftCert* none = nullptr;
    DeleteSM2SoftCert(&none);
    DeleteSM2SoftCert(nullptr);
}

} // namespace
