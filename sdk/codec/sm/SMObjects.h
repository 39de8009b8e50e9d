// The SM objects under 1.2.156.10197 with the numbers the toolkit's callers pass around.
// These numbers are the project's own: OpenSSL 3 gives some of them to other objects, so they
// are never handed to OpenSSL as NIDs. SMObjectToOpenSSLNID is the one place that maps them.
#pragma once

// Numbering of the main build.
inline constexpr int SMNID_CHINA_SM2_256 = 920;      // recommended SM2 curve (and SM2 key type)
inline constexpr int SMNID_CHINA_SM2_TEST_256 = 921; // test curve of the standard's examples
inline constexpr int SMNID_SM3 = 922;
inline constexpr int SMNID_SM4_CBC = 923;
inline constexpr int SMNID_SM2_SM3 = 924;
inline constexpr int SMNID_SM1_CBC = 925;
inline constexpr int SMNID_ZUC = 926;
inline constexpr int SMNID_SM2_SM3_PKCS7 = 927;
inline constexpr int SMNID_SM_PKCS7_DATA = 928;
inline constexpr int SMNID_SM_PKCS7_SIGNED_DATA = 930;

// Numbering of the plug-ins' build, which has only the first five objects.
inline constexpr int SMNID_OLD_CHINA_SM2_256 = 893;
inline constexpr int SMNID_OLD_CHINA_SM2_TEST_256 = 894;
inline constexpr int SMNID_OLD_SM3 = 895;
inline constexpr int SMNID_OLD_SM4_CBC = 896;
inline constexpr int SMNID_OLD_SM2_SM3 = 897;

struct SMObjectInfo {
    int nNumber; // in the main build's numbering
    const char* pszShortName;
    const char* pszLongName;
    const char* pszOID;
};

// The object of a number in either numbering; null for numbers without an object (929 too).
const SMObjectInfo* FindSMObject(int nNumber);
// The object of a dotted OID text; null when it is none of the SM objects.
const SMObjectInfo* FindSMObjectByOID(const char* pszOID);
// The number in the main build's numbering (893..897 become 920..924); 0 for no object.
int NormalizeSMObjectNumber(int nNumber);

// The OpenSSL NID of the object, found by its OID. Objects OpenSSL does not know are added to
// its object table once (under the long name only where the short name would collide), so
// that OID texts and DER decode to them. NID_undef (0) for numbers without an object.
int SMObjectToOpenSSLNID(int nNumber);
