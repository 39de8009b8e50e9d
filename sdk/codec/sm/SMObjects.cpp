/*
 * Keeps the table of SM objects and answers lookups in it by toolkit number or by OID text. Those
 * lookups read nothing but the constant table. A request for an OpenSSL NID does change process
 * state: the first one finds or registers the whole table in one go, and later ones read the
 * result from an array that runs parallel to it.
 */
#include "sdk/codec/sm/SMObjects.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <openssl/objects.h>
#include <string>

namespace {

constexpr SMObjectInfo kObjects[] = {
    {SMNID_CHINA_SM2_256, "ChinaSM2256", "prime256v1SM2", "1.2.156.10197.1.301"},
    {SMNID_CHINA_SM2_TEST_256, "ChinaSM2TEST256", "prime256v1SM2TEST", "1.2.156.10197.1.888"},
    {SMNID_SM3, "sm3", "ChinaSM3", "1.2.156.10197.1.401"},
    {SMNID_SM4_CBC, "sm4-cbc", "ChinaSM4-CBC", "1.2.156.10197.1.104"},
    {SMNID_SM2_SM3, "sm2-sm3", "ChinaSM2withSM3", "1.2.156.10197.1.501"},
    {SMNID_SM1_CBC, "sm1-cbc", "ChinaSM1-CBC", "1.2.156.10197.1.102"},
    {SMNID_ZUC, "zuc", "ChinaZUC", "1.2.156.10197.1.105"},
    {SMNID_SM2_SM3_PKCS7, "sm2-sm3-pkcs7", "ChinaSM2withSM3PKCS7", "1.2.156.10197.1.301.1"},
    {SMNID_SM_PKCS7_DATA, "sm-pkcs7-data", "SM-pkcs7-data", "1.2.156.10197.6.1.4.2.1"},
    {SMNID_SM_PKCS7_SIGNED_DATA, "sm-pkcs7-signedData", "SM-pkcs7-signed",
     "1.2.156.10197.6.1.4.2.2"},
};

// Entry i belongs to kObjects[i]. It is filled under g_nidsOnce, so a reader that has passed
// call_once needs no lock.
int g_nidByIndex[std::size(kObjects)];
std::once_flag g_nidsOnce;

bool NameTaken(const char* pszName)
{
    // The object table compares names exactly, but OpenSSL's name lookups above it ignore
    // case: "sm4-cbc" must not become a second object beside "SM4-CBC".
    std::string upper(pszName), lower(pszName);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(pszName), upper, lower})
        if (OBJ_sn2nid(name.c_str()) != NID_undef || OBJ_ln2nid(name.c_str()) != NID_undef)
            return true;
    return false;
}

void MapObjects()
{
    for (size_t i = 0; i < std::size(kObjects); ++i) {
        const SMObjectInfo& o = kObjects[i];
        int nid = OBJ_txt2nid(o.pszOID);
        if (nid == NID_undef) {
            const char* sn = NameTaken(o.pszShortName) ? nullptr : o.pszShortName;
            const char* ln = NameTaken(o.pszLongName) ? nullptr : o.pszLongName;
            // With the short name taken, the long name serves as both: "sm4-cbc" gives way to
            // "ChinaSM4-CBC" if that one is free.
            if (sn == nullptr) sn = ln;
            nid = OBJ_create(o.pszOID, sn, ln);
        }
        // A failed OBJ_create leaves NID_undef here, and as the mapping runs once, it stays so for
        // the process.
        g_nidByIndex[i] = nid;
    }
}

} // namespace

int NormalizeSMObjectNumber(int nNumber)
{
    // Both numberings list the five shared objects in the same order, so one offset maps them: 895
    // - 893 + 920 = 922, SM3.
    if (nNumber >= SMNID_OLD_CHINA_SM2_256 && nNumber <= SMNID_OLD_SM2_SM3)
        return nNumber - SMNID_OLD_CHINA_SM2_256 + SMNID_CHINA_SM2_256;
    return FindSMObject(nNumber) != nullptr ? nNumber : 0;
}

const SMObjectInfo* FindSMObject(int nNumber)
{
    if (nNumber >= SMNID_OLD_CHINA_SM2_256 && nNumber <= SMNID_OLD_SM2_SM3)
        nNumber = nNumber - SMNID_OLD_CHINA_SM2_256 + SMNID_CHINA_SM2_256;
    // By reference, since SMObjectToOpenSSLNID subtracts kObjects from the returned address to get
    // the index.
    for (const auto& o : kObjects)
        if (o.nNumber == nNumber) return &o;
    return nullptr;
}

const SMObjectInfo* FindSMObjectByOID(const char* pszOID)
{
    if (pszOID == nullptr) return nullptr;
    for (const auto& o : kObjects)
        if (std::strcmp(o.pszOID, pszOID) == 0) return &o;
    return nullptr;
}

int SMObjectToOpenSSLNID(int nNumber)
{
    const SMObjectInfo* o = FindSMObject(nNumber);
    if (o == nullptr) return NID_undef;
    std::call_once(g_nidsOnce, MapObjects);
    return g_nidByIndex[o - kObjects];
}
