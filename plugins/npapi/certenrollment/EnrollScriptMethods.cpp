/*
 * Describes the enrollment plug-in's script methods as table rows, each pairing a description with
 * a captureless lambda that forwards to the agent. Info() builds the description from a short
 * argument list and sets the flags that boolean methods need. The handler fills an NPScriptArgs,
 * the lambda picks values out of it by position, and the answer returns through the text pointer
 * or the flag pointer according to the result kind. The rows hold no state of their own, as the
 * agent is passed in with each call.
 */
#include "plugins/npapi/certenrollment/EnrollScriptMethods.h"

#include <initializer_list>

namespace {

using Agent = enroll::CCryptoAgent;
constexpr NPArgKind S = NPArgKind::String;
constexpr NPArgKind N = NPArgKind::Number;
constexpr NPArgKind B = NPArgKind::Boolean;

// fTraced: the string arguments whose values may be traced (names, DNs, algorithms, serial
// numbers; never a message, a key package or a ciphertext).
constexpr NPScriptMethodInfo Info(const char* pszName, LPCWSTR lpwszHandler, NPResultKind eResult,
                                  std::initializer_list<NPArgKind> args, uint32_t fTraced = 0,
                                  bool bTraceResult = false)
{
    // The argument count starts at 0 and is filled in by the loop, so a row cannot state a count
    // that disagrees with its list of kinds.
    NPScriptMethodInfo info{pszName, lpwszHandler, eResult, true, 0, {}, fTraced, bTraceResult};
    // cArgs serves as the write index and ends as the total. For {N, S} it goes from 0 to 1 to 2,
    // leaving Number in slot 0 and String in slot 1.
    for (NPArgKind kind : args)
        info.aeArgs[info.cArgs++] = kind;
    // Boolean rows share one contract, so it is set here and not row by row: the flag is answered
    // even on failure, and only a true flag counts as success. String rows keep the defaults of
    // both members.
    if (eResult == NPResultKind::Boolean) {
        info.detail.bBooleanOnFailure = true;
        info.detail.bTrueFlagOnly = true;
    }
    return info;
}

constexpr NPResultKind kBool = NPResultKind::Boolean;
constexpr NPResultKind kString = NPResultKind::String;

// The one row whose description is adjusted after Info() has built it, because Info() has no
// parameter for the argument error. The other 16 rows keep that member's default.
constexpr NPScriptMethodInfo LastErrorDescInfo()
{
    NPScriptMethodInfo info = Info(
        "VELM_GetLastErrorDesc", u"CScriptablePluginObject::npVELM_GetLastErrorDesc", kString, {});
    info.detail.nArgumentError = E_FAIL;
    return info;
}

} // namespace

// The extern declaration in the included header gives this const array external linkage; without
// it the array would be private to this unit. The size is fixed at 17, so an extra row fails to
// compile, but a removed row leaves a default-filled one at the end unless the count is lowered
// too.
const EnrollScriptMethod kEnrollScriptMethods[kEnrollScriptMethodCount] = {
    {Info("VELM_CheckCertificateChain", u"CScriptablePluginObject::npVELM_CheckCertificateChain",
          kBool, {}),
     [](Agent& o, const NPScriptArgs&, BSTR*, VARIANT_BOOL* pb) {
         // The agent's method is virtual, so this call through the base reference reaches the
         // override in CPlugInCryptoAgent when the plug-in's object passes its agent.
         return o.VELM_CheckCertificateChain(pb);
     }},
    {Info("VELM_GetCSPInfo", u"CScriptablePluginObject::npVELM_GetCSPInfo", kString, {}, 0, true),
     [](Agent& o, const NPScriptArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         // The 0 for the mask has to be written out here, since the result-trace flag comes after
         // it in Info()'s parameters.
         return o.VELM_GetCSPInfo(pbstr);
     }},
    {Info("VELM_SetCSPInfo", u"CScriptablePluginObject::npVELM_SetCSPInfo", kBool, {N, S}, 0x2),
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The value arrays are indexed by argument position, not by how many of a kind came
         // before: for {N, S} the number is alNumber[0] and the string is apwsz[1]. Mask 0x2
         // selects that string by the same position.
         return o.VELM_SetCSPInfo(a.alNumber[0], a.apwsz[1], pb);
     }},
    {Info("VELM_SetKeyAlgorithm", u"CScriptablePluginObject::npVELM_SetKeyAlgorithm", kBool, {S},
          0x1),
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.VELM_SetKeyAlgorithm(a.apwsz[0], pb);
     }},
    {Info("VELM_GetTempPublickey", u"CScriptablePluginObject::npVELM_GetTempPublickey", kString,
          {}),
     [](Agent& o, const NPScriptArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetTempPublickey(pbstr);
     }},
    {Info("VELM_ImportEncryptCert", u"CScriptablePluginObject::npVELM_ImportEncryptCert", kBool,
          {S, S, S, N}, 0x4),
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Mask 0x4 is binary 100, so the third argument alone may be traced. The first two
         // strings stay out, and the fourth is a number, which the mask is not meant for.
         return o.VELM_ImportEncryptCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.alNumber[3], pb);
     }},
    {Info("VELM_GetContainer", u"CScriptablePluginObject::npVELM_GetContainer", kString, {}, 0,
          true),
     [](Agent& o, const NPScriptArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetContainer(pbstr);
     }},
    {Info("VELM_ImportSignCert", u"CScriptablePluginObject::npVELM_ImportSignCert", kBool,
          {N, S, S}, 0x4),
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // With the number in front, the strings sit at positions 1 and 2. Mask 0x4 admits the
         // last one and leaves out the string at position 1.
         return o.VELM_ImportSignCert(a.alNumber[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {Info("VELM_PKCS10CertRequisition", u"CScriptablePluginObject::npVELM_PKCS10CertRequisition",
          kString, {S, N, N}, 0x1),
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x1 admits the leading string; the two numbers follow at positions 1 and 2.
         return o.VELM_PKCS10CertRequisition(a.apwsz[0], a.alNumber[1], a.alNumber[2], pbstr);
     }},
    {Info("VELM_GetAllCertInfo", u"CScriptablePluginObject::npVELM_GetAllCertInfo", kString, {}),
     [](Agent& o, const NPScriptArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetAllCertInfo(pbstr);
     }},
    {Info("VELM_HavePermissiontoGenerateKeyPair",
          u"CScriptablePluginObject::npVELM_HavePermissiontoGenerateKeyPair", kBool, {}),
     [](Agent& o, const NPScriptArgs&, BSTR*, VARIANT_BOOL* pb) {
         return o.VELM_HavePermissiontoGenerateKeyPair(pb);
     }},
    {Info("VELM_PKCS10CertRequisitionwithMD5",
          u"CScriptablePluginObject::npVELM_PKCS10CertRequisitionwithMD5", kString, {S, N, N}, 0x1),
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Takes the same kinds and mask as the plain requisition row, so a change to the shared
         // argument layout belongs in both.
         return o.VELM_PKCS10CertRequisitionwithMD5(a.apwsz[0], a.alNumber[1], a.alNumber[2],
                                                    pbstr);
     }},
    {Info("VELM_SelectCertificate", u"CScriptablePluginObject::npVELM_SelectCertificate", kString,
          {S, S, S}, 0x7, true),
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x7 is binary 111, so all three strings may be traced, and the final true lets the
         // result be traced as well.
         return o.VELM_SelectCertificate(a.apwsz[0], a.apwsz[1], a.apwsz[2], pbstr);
     }},
    {Info("VELM_GetSelectCertInfo", u"CScriptablePluginObject::npVELM_GetSelectCertInfo", kString,
          {S}, 0x1, true),
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetSelectCertInfo(a.apwsz[0], pbstr);
     }},
    {Info("VELM_SignMsgPKCS7", u"CScriptablePluginObject::npVELM_SignMsgPKCS7", kString, {S, S, B},
          0x2),
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The flag is the third argument and is therefore avbFlag[2], although it is the only
         // boolean. Mask 0x2 leaves the first string out.
         return o.VELM_SignMsgPKCS7(a.apwsz[0], a.apwsz[1], a.avbFlag[2], pbstr);
     }},
    {Info("VELM_DecryptMsg", u"CScriptablePluginObject::npVELM_DecryptMsg", kString, {S, S}, 0x2),
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The result-trace flag is left at false, which keeps the decrypted text out of the
         // trace.
         return o.VELM_DecryptMsg(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {LastErrorDescInfo(), [](Agent& o, const NPScriptArgs&, BSTR* pbstr,
                             VARIANT_BOOL*) { return o.VELM_GetLastErrorDesc(pbstr); }},
};
