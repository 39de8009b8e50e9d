/*
 * Publishes the extended edition's 34 script methods and runs them on its embedded agent. Each row
 * of the table joins a name, the expected argument kinds, the trace settings and a lambda that
 * calls the agent. HasMethod and Invoke look a name up in that same table, and Invoke hands the
 * row found, the agent and the browser's arguments to the table-driven handler. Default calls and
 * property requests do not touch the table or the agent. The object derives straight from the
 * common base and not from the table template, so lookup and dispatch are written out here.
 */
#include "plugins/npapi/quessa/ScriptablePluginObject.h"

#include "plugins/npapi/ScriptMethods.h"
#include "plugins/npapi/SharedScriptMethods.h"
#include "sdk/codec/TraceHelper.h"

#include <iterator>
#include <memory>
#include <new>

namespace {

using Agent = quessa::CCryptoAgent;
using Method = NPScriptMethod<Agent>;
using shared_methods::kCheckParameter;
using shared_methods::kMessageEncryption;
using shared_methods::kMessageSigning;
using shared_methods::S;
// Declared here because the shared header provides a short name for the String kind alone.
constexpr NPArgKind B = NPArgKind::Boolean;
// The file rows open their detail with these two texts, where the message rows use the two from
// the shared header.
constexpr LPCWSTR kFileSigning = u"npFileSigning";
constexpr LPCWSTR kFileEncryption = u"npFileEncryption";

// In the order in which the names are compared (the file envelopes pair each encryption with
// its decryption, where the agent keeps the four encryptions first). Passwords and messages are
// never traced as values.
const Method kMethods[] = {
    {{"SelectCertificate",
      u"CScriptablePluginObject::npSelectCertificate",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x7,
      false,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"SubjectDNFilter", u"IssuerDNFilter", u"SNFilter"},
       {},
       u"m_objCryptoAgent.SelectCertificate",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Mask 0x7 is binary 111, one bit per filter, so all three may be traced. The answer is a
         // flag, so there is no result label (nullptr) and the text pointer goes unused.
         return o.SelectCertificate(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"GetSignCertInfo",
      u"CScriptablePluginObject::npGetSignCertInfo",
      NPResultKind::String,
      true,
      1,
      {S},
      0x1,
      true,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"InfoType"},
       {},
       u"m_objCryptoAgent.GetSignCertInfo",
       u"Reture Content Info",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The detail has one value more than the shared rows give, the closing true; in the
         // shared rows that member keeps its default.
         return o.GetSignCertInfo(a.apwsz[0], pbstr);
     }},
    {{"SignMsgPKCS1",
      u"CScriptablePluginObject::npSignMsgPKCS1",
      NPResultKind::String,
      true,
      2,
      {S, S},
      0x2,
      true,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::IsStringTight,
       {u"SourceData", u"Hash algorithm"},
       {nullptr, u""},
       u"m_objCryptoAgent.SignMsgPKCS1",
       u"Reture Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x2 admits the hash algorithm (argument 1) and leaves out the source data
         // (argument 0). The true after it lets the signature be traced.
         return o.SignMsgPKCS1(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"SignMsgPKCS7",
      u"CScriptablePluginObject::npSignMsgPKCS7",
      NPResultKind::String,
      true,
      3,
      {S, S, B},
      0x2,
      true,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::IsStringTight,
       {u"SourceData", u"Hash Algorithm", u"flag"},
       {},
       u"m_objCryptoAgent.SignMsgPKCS7",
       u"Reture Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The flag is read from avbFlag[2] because the arrays are indexed by argument position.
         // For {S, S, B} that means apwsz[0], apwsz[1] and avbFlag[2].
         return o.SignMsgPKCS7(a.apwsz[0], a.apwsz[1], a.avbFlag[2], pbstr);
     }},
    {{"SignMsgPKCS1_BySoftCert",
      u"CScriptablePluginObject::npSignMsgPKCS1_BySoftCert",
      NPResultKind::String,
      true,
      5,
      {S, S, S, S, S},
      0x15,
      true,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"SoftCertFileName", u"SoftCertPassword", u"SoftCertType", u"SourceData", u"HashAlg"},
       {},
       u"m_objCryptoAgent.SignMsgPKCS1_BySoftCert",
       u"Reture Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x15 is binary 10101: file name, certificate type and hash algorithm (0, 2 and 4)
         // may be traced. The password (1) and the source data (3) are the gaps, so inserting an
         // argument means working the mask out again.
         return o.SignMsgPKCS1_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                          a.apwsz[4], pbstr);
     }},
    {{"SignMsgPKCS7_BySoftCert",
      u"CScriptablePluginObject::npSignMsgPKCS7_BySoftCert",
      NPResultKind::String,
      true,
      6,
      {S, S, S, S, S, B},
      0x15,
      true,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"SoftCertFileName", u"SoftCertPassword", u"SoftCertType", u"SourceData", u"HashAlg",
        u"flag"},
       {},
       u"m_objCryptoAgent.SignMsgPKCS7_BySoftCert",
       u"Reture Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Adds a sixth argument, the flag, to the previous row's layout. The mask stays 0x15
         // because the first five positions are unchanged and the flag is not a string.
         return o.SignMsgPKCS7_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                          a.apwsz[4], a.avbFlag[5], pbstr);
     }},
    {{"VerifyMsgSignaturePKCS1",
      u"CScriptablePluginObject::npVerifyMsgSignaturePKCS1",
      NPResultKind::Boolean,
      true,
      5,
      {S, S, S, S, S},
      0x1B,
      false,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Signature", u"Signature Type", u"SourceMsg", u"Hash Algorithm", u"Base64Cert"},
       {},
       u"m_objCryptoAgent.VerifyMsgSignaturePKCS1",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Mask 0x1B is binary 11011, which leaves out argument 2, the source message.
         return o.VerifyMsgSignaturePKCS1(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                          a.apwsz[4], pb);
     }},
    {{"VerifyMsgSignaturePKCS7Attached",
      u"CScriptablePluginObject::npVerifyMsgSignaturePKCS7Attached",
      NPResultKind::Boolean,
      true,
      2,
      {S, S},
      0x3,
      false,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Signature", u"Signature Type"},
       {},
       u"m_objCryptoAgent.VerifyMsgSignaturePKCS7Attached",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // No source argument is needed: an attached PKCS #7 signature carries the signed content
         // inside it.
         return o.VerifyMsgSignaturePKCS7Attached(a.apwsz[0], a.apwsz[1], pb);
     }},
    {{"VerifyMsgSignaturePKCS7Detached",
      u"CScriptablePluginObject::npVerifyMsgSignaturePKCS7Detached",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x3,
      false,
      {kMessageSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Signature", u"Signature Type", u"SourceMsg"},
       {},
       u"m_objCryptoAgent.VerifyMsgSignaturePKCS7Detached",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The detached form needs the content supplied separately, as argument 2. Mask 0x3 stops
         // short of it, so the message is not traced.
         return o.VerifyMsgSignaturePKCS7Detached(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"SignFilePKCS1",
      u"CScriptablePluginObject::npSignFilePKCS1",
      NPResultKind::String,
      true,
      2,
      {S, S},
      0x3,
      true,
      {kFileSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Source file", u"Hash algorithm"},
       {},
       u"m_objCryptoAgent.SignFilePKCS1",
       u"Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The first argument here is labelled a source file and not source data, and mask 0x3
         // includes it; in SignMsgPKCS1 the mask is 0x2.
         return o.SignFilePKCS1(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"SignFilePKCS7Detached",
      u"CScriptablePluginObject::npSignFilePKCS7Detached",
      NPResultKind::String,
      true,
      2,
      {S, S},
      0x3,
      true,
      {kFileSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Source file", u"Hash algorithm"},
       {},
       u"m_objCryptoAgent.SignFilePKCS7Detached",
       u"Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Differs from SignMsgPKCS7 in taking no flag: the detached form is part of the method's
         // name, so two strings are enough.
         return o.SignFilePKCS7Detached(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"SignFilePKCS1_BySoftCert",
      u"CScriptablePluginObject::npSignFilePKCS1_BySoftCert",
      NPResultKind::String,
      true,
      5,
      {S, S, S, S, S},
      0x1D,
      true,
      {kFileSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"SoftCertFileName", u"SoftCertPassword", u"SoftCertType", u"SourceFile", u"HashAlg"},
       {},
       u"m_objCryptoAgent.SignFilePKCS1_BySoftCert",
       u"Reture Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x1D is binary 11101, leaving out the password (1) alone. The message counterpart
         // uses 0x15, which also drops argument 3 because that is the data itself.
         return o.SignFilePKCS1_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                           a.apwsz[4], pbstr);
     }},
    {{"SignFilePKCS7Detached_BySoftCert",
      u"CScriptablePluginObject::npSignFilePKCS7Detached_BySoftCert",
      NPResultKind::String,
      true,
      5,
      {S, S, S, S, S},
      0x1D,
      true,
      {kFileSigning,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"SoftCertFileName", u"SoftCertPassword", u"SoftCertType", u"SourceFile", u"HashAlg"},
       {},
       u"m_objCryptoAgent.SignFilePKCS7Detached_BySoftCert",
       u"Reture Signature",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Five strings and no flag, unlike SignMsgPKCS7_BySoftCert with its six arguments.
         // Copying between the two rows means adjusting the count, the kinds, the mask and the
         // labels.
         return o.SignFilePKCS7Detached_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                   a.apwsz[4], pbstr);
     }},
    {{"VerifyFileSignaturePKCS1",
      u"CScriptablePluginObject::npVerifyFileSignaturePKCS1",
      NPResultKind::Boolean,
      true,
      5,
      {S, S, S, S, S},
      0x1F,
      false,
      {kFileSigning,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"Signature", u"Signature Type", u"Signature file", u"Hash Algorithm", u"Cert content"},
       {nullptr, nullptr, u"Source file", nullptr, nullptr},
       u"m_objCryptoAgent.VerifyFileSignaturePKCS1",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The second list of labels is indexed by argument as the first is: its one text, at
         // index 2, belongs to the file argument, and the null entries supply none. Mask 0x1F
         // covers all five strings.
         return o.VerifyFileSignaturePKCS1(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                           a.apwsz[4], pb);
     }},
    {{"VerifyFileSignaturePKCS7Detached",
      u"CScriptablePluginObject::npVerifyFileSignaturePKCS7Detached",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x7,
      false,
      {kFileSigning,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"Signature", u"Signature type", u"Source file"},
       {},
       u"m_objCryptoAgent.VerifyFileSignaturePKCS7Detached",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Takes neither a hash algorithm nor a certificate argument, unlike the PKCS #1 row
         // above. A PKCS #7 signature names its own digest algorithm, whereas a bare PKCS #1
         // signature comes with no such wrapper.
         return o.VerifyFileSignaturePKCS7Detached(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"SelectEncryptCertificate",
      u"CScriptablePluginObject::npSelectEncryptCertificate",
      NPResultKind::String,
      true,
      3,
      {S, S, S},
      0x7,
      true,
      {kMessageEncryption,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"SubjectDNFilter", u"IssuerDNFilter", u"SerialNumFilter"},
       {},
       u"m_objCryptoAgent.SelectEncryptCertificate",
       u"pbstrSubjectDN",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Takes three filters like SelectCertificate but answers a text and not a flag. Its
         // result kind is therefore String, it has a result label, and it passes pbstr.
         return o.SelectEncryptCertificate(a.apwsz[0], a.apwsz[1], a.apwsz[2], pbstr);
     }},
    shared_methods::GetEncryptCertInfo<Agent>(),
    shared_methods::EncryptMsgCMSEnvelope<Agent>(),
    shared_methods::EncryptMsgCMSEnvelope_ByCert<Agent>(),
    shared_methods::DecryptMsgCMSEnvelope<Agent>(),
    {{"DecryptMsgCMSEnvelope_BySoftCert",
      u"CScriptablePluginObject::npDecryptMsgCMSEnvelope_BySoftCert",
      NPResultKind::String,
      false,
      4,
      {S, S, S, S},
      0x9,
      false,
      {kMessageEncryption,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"SMFileCertName", u"SMFileCertPassword", u"Envelope", u"Envelope type"},
       {},
       u"m_objCryptoAgent.DecryptMsgCMSEnvelope_BySoftCert",
       u"pbstrMessage",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x9 is binary 1001: the certificate name (0) and the envelope type (3) may be
         // traced, the password (1) and the envelope (2) may not. The result, a decrypted message,
         // is kept out by the false that follows.
         return o.DecryptMsgCMSEnvelope_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                   pbstr);
     }},
    {{"EncryptMsgCMSEnvelopeEx",
      u"CScriptablePluginObject::npEncryptMsgCMSEnvelopeEx",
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
       u"Return Envelope",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The detail repeats the texts of the plain EncryptMsgCMSEnvelope row, call text
         // included. The script name, the handler name and the operation called here are what set
         // the two rows apart.
         return o.EncryptMsgCMSEnvelopeEx(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"EncryptMsgCMSEnvelopeEx_ByCert",
      u"CScriptablePluginObject::npEncryptMsgCMSEnvelopeEx_ByCert",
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
       u"pbstrEnvelope",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Has the argument order and mask of the shared _ByCert row: 0xB is binary 1011, so the
         // message at position 2 is left out.
         return o.EncryptMsgCMSEnvelopeEx_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                 pbstr);
     }},
    {{"DecryptMsgCMSEnvelopeEx",
      u"CScriptablePluginObject::npDecryptMsgCMSEnvelopeEx",
      NPResultKind::String,
      true,
      2,
      {S, S},
      0x2,
      false,
      {kMessageEncryption,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"Envelope", u"Envelope type"},
       {},
       u"m_objCryptoAgent.DecryptMsgCMSEnvelope",
       u"pbstrMessage",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Mask 0x2 admits the envelope type alone. The envelope stays out of the trace, and so
         // does the decrypted result.
         return o.DecryptMsgCMSEnvelopeEx(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"DecryptMsgCMSEnvelopeEx_BySoftCert",
      u"CScriptablePluginObject::npDecryptMsgCMSEnvelopeEx_BySoftCert",
      NPResultKind::String,
      false,
      4,
      {S, S, S, S},
      0x9,
      false,
      {kMessageEncryption,
       kCheckParameter,
       NPConditionForm::IsString,
       {u"SMFileCertName", u"SMFileCertPassword", u"Envelope", u"Envelope type"},
       {},
       u"m_objCryptoAgent.DecryptMsgCMSEnvelope_BySoftCert",
       u"pbstrMessage",
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Laid out like DecryptMsgCMSEnvelope_BySoftCert, so the reasoning behind mask 0x9 holds
         // here too: neither the password nor the envelope may be traced.
         return o.DecryptMsgCMSEnvelopeEx_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                     pbstr);
     }},
    {{"EncryptFileCMSEnvelope",
      u"CScriptablePluginObject::npEncryptFileCMSEnvelope",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x7,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Source File", u"Encrypt algorithm", u"Encrypted File"},
       {},
       u"m_objCryptoAgent.EncryptFileCMSEnvelope",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The output file comes last, after the algorithm. All three arguments are strings, so
         // exchanging the source and output positions would compile and reverse their roles.
         return o.EncryptFileCMSEnvelope(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"EncryptFileCMSEnvelope_ByCert",
      u"CScriptablePluginObject::npEncryptFileCMSEnvelope_ByCert",
      NPResultKind::Boolean,
      true,
      5,
      {S, S, S, S, S},
      0x1F,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Cert File", u"Cert type", u"Source File", u"Encrypt algorithm", u"Encrypted File"},
       {nullptr, nullptr, nullptr, u"Enctypt algorithm", nullptr},
       u"m_objCryptoAgent.EncryptFileCMSEnvelope_ByCert",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Mask 0x1F is binary 11111, one bit for each of the five strings. The second label list
         // supplies a text for index 3 only, the algorithm.
         return o.EncryptFileCMSEnvelope_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                a.apwsz[4], pb);
     }},
    {{"DecryptFileCMSEnvelope",
      u"CScriptablePluginObject::npDecryptFileCMSEnvelope",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x7,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Encrypted File", u"Envelope type", u"PlainText File"},
       {},
       u"m_objCryptoAgent.DecryptFileCMSEnvelope",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The plain text goes to the file named by argument 2. The script gets just the flag, so
         // neither a result label nor result tracing is set.
         return o.DecryptFileCMSEnvelope(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"DecryptFileCMSEnvelope_BySoftCert",
      u"CScriptablePluginObject::npDecryptFileCMSEnvelope_BySoftCert",
      NPResultKind::Boolean,
      false,
      5,
      {S, S, S, S, S},
      0x1D,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"SMFile Cert Name", u"SMFile Cert Password", u"Encrypted File", u"Encrypted type",
        u"PlainText File"},
       {},
       u"m_objCryptoAgent.DecryptFileCMSEnvelope_BySoftCert",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Mask 0x1D is binary 11101. Unlike the message form with 0x9, the argument at position 2
         // may be traced, as it is labelled a file here; the password at position 1 remains the
         // one gap.
         return o.DecryptFileCMSEnvelope_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                    a.apwsz[4], pb);
     }},
    {{"EncryptFileCMSEnvelopeEx",
      u"CScriptablePluginObject::npEncryptFileCMSEnvelopeEx",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x7,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Source File", u"Encrypt algorithm", u"Encrypted File"},
       {},
       u"m_objCryptoAgent.EncryptFileCMSEnvelope",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Keeps the kinds, mask and labels of EncryptFileCMSEnvelope, so a change to the argument
         // layout of one form should be weighed for the other.
         return o.EncryptFileCMSEnvelopeEx(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"EncryptFileCMSEnvelopeEx_ByCert",
      u"CScriptablePluginObject::npEncryptFileCMSEnvelopeEx_ByCert",
      NPResultKind::Boolean,
      true,
      5,
      {S, S, S, S, S},
      0x1F,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Cert File", u"Cert type", u"Source File", u"Encrypt algorithm", u"Encrypted File"},
       {nullptr, nullptr, nullptr, u"Enctypt algorithm", nullptr},
       u"m_objCryptoAgent.EncryptFileCMSEnvelope_ByCert",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Five strings passed in script order: certificate, its type, source, algorithm, output.
         // The label lists follow the same order, so a reordering has to be made in all of them.
         return o.EncryptFileCMSEnvelopeEx_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                  a.apwsz[4], pb);
     }},
    {{"DecryptFileCMSEnvelopeEx",
      u"CScriptablePluginObject::npDecryptFileCMSEnvelopeEx",
      NPResultKind::Boolean,
      true,
      3,
      {S, S, S},
      0x7,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"Encrypted File", u"Envelope type", u"PlainText File"},
       {},
       u"m_objCryptoAgent.DecryptFileCMSEnvelope",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The envelope type sits between the two files, where the encrypting rows have the
         // algorithm.
         return o.DecryptFileCMSEnvelopeEx(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {{"DecryptFileCMSEnvelopeEx_BySoftCert",
      u"CScriptablePluginObject::npDecryptFileCMSEnvelopeEx_BySoftCert",
      NPResultKind::Boolean,
      false,
      5,
      {S, S, S, S, S},
      0x1D,
      false,
      {kFileEncryption,
       kCheckParameter,
       NPConditionForm::TypeField,
       {u"SMFile Cert Name", u"SMFile Cert Password", u"Encrypted File", u"Encrypted type",
        u"PlainText File"},
       {},
       u"m_objCryptoAgent.DecryptFileCMSEnvelope_BySoftCert",
       nullptr,
       true}},
     [](Agent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The password is argument 1 here as in the other _BySoftCert rows, and mask 0x1D has its
         // gap at that bit. Moving the password without changing the mask would make it traceable.
         return o.DecryptFileCMSEnvelopeEx_BySoftCert(a.apwsz[0], a.apwsz[1], a.apwsz[2],
                                                      a.apwsz[3], a.apwsz[4], pb);
     }},
    shared_methods::GetLastErrorDesc<Agent>(),
};
// The array takes its size from its initialisers, so a lost or doubled row would otherwise compile
// unnoticed. The 34 are 29 rows written here plus five shared ones; adding a method means raising
// this number too.
static_assert(std::size(kMethods) == 34);

} // namespace

NPObject* AllocateCScriptableObject(NPP npp, NPClass* /*aClass*/)
{
    TraceHelper tracer(u"AllocateCScriptableObject");
    // The nothrow form turns exhausted memory into a null pointer, which is passed on to the
    // caller in place of an exception crossing into the browser's C interface.
    auto* pObject = new (std::nothrow) CScriptablePluginObject(npp);
    // Converts to the NPObject base, whose address may differ from that of the whole object, so
    // callers must not treat the pointer as interchangeable with pObject.
    return pObject != nullptr ? static_cast<NPObject*>(pObject) : nullptr;
}

// Bases and members are built before the body runs, so the tracer starts only once the agent
// exists.
CScriptablePluginObject::CScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp)
{
    TraceHelper tracer(u"CScriptablePluginObject::CScriptablePluginObject");
}

CScriptablePluginObject::~CScriptablePluginObject()
{
    // The tracer ends with this body, before the members are destroyed; whatever the agent does
    // while being destroyed falls outside it.
    TraceHelper tracer(u"CScriptablePluginObject::~CScriptablePluginObject");
}

// Reports a name as callable exactly when the table has a row for it. It differs from the table
// template's version in also passing the requested identifier to the trace.
bool CScriptablePluginObject::HasMethod(NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObject::HasMethod");
    TraceIdentifier("CScriptablePluginObject::HasMethod", "method", name);
    // Invoke uses this same lookup on the same constant table, so a name confirmed here is found
    // there as well.
    if (FindScriptMethod(kMethods, name) != nullptr) return true;
    TRACE_FAIL_A("Find method", 0, "no such method");
    return false;
}

// Finds the row and runs it on this object's own agent. The name and the argument count are traced
// before the lookup, so a call that is turned away still leaves both in the trace.
bool CScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObject::Invoke");
    TraceIdentifier("CScriptablePluginObject::Invoke", "method", name);
    TraceNumberA("CScriptablePluginObject::Invoke", "argCount", argCount);
    const Method* pMethod = FindScriptMethod(kMethods, name);
    // A missing row and a null result are refused together, before the agent is touched. Both
    // leave the same trace text, so that text alone does not prove the name was unknown.
    if (pMethod == nullptr || result == nullptr) {
        TRACE_FAIL_A("Find method", 0, "no such method");
        return false;
    }
    // The row is known to exist here. The arguments and their count are passed on as received,
    // without being read in this method, and the handler's answer becomes the answer to the
    // browser.
    return RunScriptMethod(*pMethod, m_objCryptoAgent, args, argCount, result);
}

bool CScriptablePluginObject::InvokeDefault(const NPVariant* /*args*/, uint32_t /*argCount*/,
                                            NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObject::InvokeDefault");
    // A call on the object itself ignores its arguments and never reaches the agent; what is
    // answered comes from the base's helper.
    return AnswerDefaultMethod(result);
}

// The three property methods all end in RefuseProperty, each giving its own name so that the trace
// shows which request was made.
bool CScriptablePluginObject::HasProperty(NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObject::HasProperty");
    return RefuseProperty("CScriptablePluginObject::HasProperty", name);
}

bool CScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant* /*result*/)
{
    TraceHelper tracer(u"CScriptablePluginObject::GetProperty");
    // The result variant is not passed on, so nothing is written to it here and a caller has to go
    // by the return value.
    return RefuseProperty("CScriptablePluginObject::GetProperty", name);
}

bool CScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant* /*value*/)
{
    TraceHelper tracer(u"CScriptablePluginObject::SetProperty");
    // The value offered is ignored, and no state of this object changes.
    return RefuseProperty("CScriptablePluginObject::SetProperty", name);
}
