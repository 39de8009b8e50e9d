// The script methods the main and the extended editions share: one row each, bound to whichever
// agent the edition embeds (both agents give these operations the same arguments).
#pragma once

#include "plugins/npapi/ScriptMethods.h"

namespace shared_methods {

// The rows below open their detail with one of these first two texts. The extended edition's table
// takes both in through using-declarations, so a change here alters that edition's own rows as
// well.
inline constexpr LPCWSTR kMessageSigning = u"npMessageSigning";
inline constexpr LPCWSTR kMessageEncryption = u"npMessageEncryption";
// GetLastErrorDesc does not use this text. Its row spells out "Check parameters." itself, so
// editing one leaves the other as it is.
inline constexpr LPCWSTR kCheckParameter = u"Check parameter";
inline constexpr NPArgKind S = NPArgKind::String;

// Builds the row by value for one agent type. The call inside the lambda is resolved against
// TAgent on instantiation, so an agent that lacks the operation, or declares it with incompatible
// parameters, fails to compile instead of failing in the browser.
template <class TAgent> constexpr NPScriptMethod<TAgent> GetEncryptCertInfo()
{
    return {{"GetEncryptCertInfo",
             u"CScriptablePluginObject::npGetEncryptCertInfo",
             NPResultKind::String,
             true,
             1,
             {S},
             0x1,
             true,
             {kMessageEncryption,
              kCheckParameter,
              NPConditionForm::IsString,
              {u"Info type"},
              {},
              u"m_objCryptoAgent.GetEncryptCertInfo",
              u"Info content"}},
            [](TAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
                // The agent's code is the lambda's return value and the text comes back through
                // pbstr. The flag pointer stays unnamed because this row's result kind is String.
                return o.GetEncryptCertInfo(a.apwsz[0], pbstr);
            }};
}

// The envelope methods carry messages: their arguments are not traced as such; the
// certificate, its type and the algorithm are.
template <class TAgent> constexpr NPScriptMethod<TAgent> EncryptMsgCMSEnvelope()
{
    // Mask 0x2 is binary 10, and bit i stands for argument i: the algorithm (argument 1) may be
    // traced, the message (argument 0) may not.
    return {{"EncryptMsgCMSEnvelope",
             u"CScriptablePluginObject::npEncryptMsgCMSEnvelope",
             NPResultKind::String,
             false,
             2,
             {S, S},
             0x2,
             true,
             {kMessageEncryption,
              kCheckParameter,
              NPConditionForm::IsString,
              {u"Message", u"Encrypt algorithm"},
              {},
              u"m_objCryptoAgent.EncryptMsgCMSEnvelope",
              u"Return Envelope"}},
            [](TAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
                return o.EncryptMsgCMSEnvelope(a.apwsz[0], a.apwsz[1], pbstr);
            }};
}

template <class TAgent> constexpr NPScriptMethod<TAgent> EncryptMsgCMSEnvelope_ByCert()
{
    // Mask 0xB is binary 1011: arguments 0, 1 and 3 may be traced, while argument 2, the message,
    // is left out. Whoever moves an argument must move its mask bit, its label and its index in
    // the call together.
    return {{"EncryptMsgCMSEnvelope_ByCert",
             u"CScriptablePluginObject::npEncryptMsgCMSEnvelope_ByCert",
             NPResultKind::String,
             false,
             4,
             {S, S, S, S},
             0xB,
             true,
             {kMessageEncryption,
              kCheckParameter,
              NPConditionForm::IsString,
              {u"Base64 cert content", u"Cert type", u"Message", u"Encrypt algorithm"},
              {},
              u"m_objCryptoAgent.EncryptMsgCMSEnvelope_ByCert",
              u"pbstrEnvelope"}},
            [](TAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
                // All four arguments have the same type, so a swapped index would still compile.
                return o.EncryptMsgCMSEnvelope_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2],
                                                      a.apwsz[3], pbstr);
            }};
}

// The second argument tells the agent where to look for the recipient's key (the main edition)
// or what kind of envelope it is (the extended edition).
template <class TAgent> constexpr NPScriptMethod<TAgent> DecryptMsgCMSEnvelope()
{
    // Mask 0x3 covers both arguments, while the false after it keeps the result, which is the
    // decrypted message, out of the trace.
    return {{"DecryptMsgCMSEnvelope",
             u"CScriptablePluginObject::npDecryptMsgCMSEnvelope",
             NPResultKind::String,
             true,
             2,
             {S, S},
             0x3,
             false,
             {kMessageEncryption,
              kCheckParameter,
              NPConditionForm::IsString,
              {u"Envelope", u"Envelope type"},
              {},
              u"m_objCryptoAgent.DecryptMsgCMSEnvelope",
              u"pbstrMessage"}},
            [](TAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
                return o.DecryptMsgCMSEnvelope(a.apwsz[0], a.apwsz[1], pbstr);
            }};
}

// The shape of a row without arguments: count 0, no kinds and an empty mask. The lambda leaves
// NPScriptArgs unnamed and hands on the text pointer alone.
template <class TAgent> constexpr NPScriptMethod<TAgent> GetLastErrorDesc()
{
    return {{"GetLastErrorDesc",
             u"CScriptablePluginObject::npGetLastErrorDesc",
             NPResultKind::String,
             true,
             0,
             {},
             0,
             false,
             {kMessageSigning,
              u"Check parameters.",
              NPConditionForm::IsString,
              {},
              {},
              u"m_objCryptoAgent.GetLastErrorDesc",
              u"Last error Description."}},
            [](TAgent& o, const NPScriptArgs&, BSTR* pbstr, VARIANT_BOOL*) {
                return o.GetLastErrorDesc(pbstr);
            }};
}

} // namespace shared_methods
