/*
 * Checks the SM object table and its bridge to OpenSSL. The first test looks entries up by either
 * of two numberings and by dotted OID, and expects one shared entry back. The second turns the
 * toolkit's numbers into OpenSSL NIDs, both for objects OpenSSL already has and for those
 * registered on demand.
 */
#include "sdk/codec/sm/SMObjects.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <string>

namespace {

TEST(SMObjects, BothNumberingsNameTheSameObjects)
{
    struct Case {
        int number;
        // Zero means the object has no number in the old numbering; zero itself must not be found
        // either.
        int old;
        const char* shortName;
        const char* oid;
    } cases[] = {
        {920, 893, "ChinaSM2256", "1.2.156.10197.1.301"},
        {921, 894, "ChinaSM2TEST256", "1.2.156.10197.1.888"},
        {922, 895, "sm3", "1.2.156.10197.1.401"},
        {923, 896, "sm4-cbc", "1.2.156.10197.1.104"},
        {924, 897, "sm2-sm3", "1.2.156.10197.1.501"},
        {927, 0, "sm2-sm3-pkcs7", "1.2.156.10197.1.301.1"},
        {930, 0, "sm-pkcs7-signedData", "1.2.156.10197.6.1.4.2.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortName);
        const SMObjectInfo* o = FindSMObject(c.number);
        ASSERT_NE(nullptr, o);
        EXPECT_STREQ(c.shortName, o->pszShortName);
        EXPECT_STREQ(c.oid, o->pszOID);
        // Compares pointers, not contents: both lookups must return the very same table entry.
        EXPECT_EQ(o, FindSMObjectByOID(c.oid));
        if (c.old != 0) {
            EXPECT_EQ(o, FindSMObject(c.old));
            EXPECT_EQ(c.number, NormalizeSMObjectNumber(c.old));
        }
    }
    // Probes the edges: 919 and 931 lie just outside 920 to 930, 892 and 898 just outside 893 to
    // 897, and 929 is a gap inside the range.
    for (int none : {929, 0, 919, 931, 898, 892, NID_sm3})
        EXPECT_EQ(nullptr, FindSMObject(none)) << none;
    // This is the sm4-cbc OID with one more arc, so a prefix match would wrongly find it.
    EXPECT_EQ(nullptr, FindSMObjectByOID("1.2.156.10197.1.104.2"));
    EXPECT_EQ(nullptr, FindSMObjectByOID(nullptr));
}

// The toolkit's numbers are not OpenSSL's: the mapping goes through the OID.
TEST(SMObjects, MapToOpenSSLByOID)
{
    EXPECT_EQ(NID_sm3, SMObjectToOpenSSLNID(SMNID_SM3));
    EXPECT_EQ(NID_sm3, SMObjectToOpenSSLNID(SMNID_OLD_SM3));
    EXPECT_EQ(NID_sm2, SMObjectToOpenSSLNID(SMNID_CHINA_SM2_256));
    EXPECT_EQ(NID_SM2_with_SM3, SMObjectToOpenSSLNID(SMNID_SM2_SM3));
    EXPECT_EQ(NID_undef, SMObjectToOpenSSLNID(929));
    EXPECT_NE(922, SMObjectToOpenSSLNID(SMNID_SM3));

    // Objects OpenSSL lacks are added under their OIDs, without taking a name that differs
    // from one of OpenSSL's only in case.
    for (int number : {SMNID_CHINA_SM2_TEST_256, SMNID_SM4_CBC, SMNID_SM2_SM3_PKCS7,
                       SMNID_SM_PKCS7_DATA, SMNID_SM_PKCS7_SIGNED_DATA}) {
        SCOPED_TRACE(number);
        const int nid = SMObjectToOpenSSLNID(number);
        ASSERT_NE(NID_undef, nid);
        EXPECT_EQ(nid, OBJ_txt2nid(FindSMObject(number)->pszOID));
        char text[64];
        OBJ_obj2txt(text, sizeof(text), OBJ_nid2obj(nid), 1);
        EXPECT_STREQ(FindSMObject(number)->pszOID, text);
    }
    EXPECT_EQ(NID_sm4_cbc, OBJ_sn2nid("SM4-CBC"));
    // OpenSSL compares short names by case, so this proves the added object did not register
    // "sm4-cbc" beside "SM4-CBC"; it is found by its long name instead.
    EXPECT_EQ(NID_undef, OBJ_sn2nid("sm4-cbc"));
    EXPECT_EQ(SMObjectToOpenSSLNID(SMNID_SM4_CBC), OBJ_ln2nid("ChinaSM4-CBC"));
    EXPECT_EQ(SMObjectToOpenSSLNID(SMNID_CHINA_SM2_TEST_256), OBJ_sn2nid("ChinaSM2TEST256"));
}

} // namespace
