// Choosing the signing and encryption certificates through the host program, over pipes,
// against a profile made by "zelvane-store demo": RSA certificates in MY, SM2 certificates in
// the SM2 provider's containers.
#include "agent/CryptoAgent.h"
#include "tests/hosts/AgentCodes.h"
#include "tests/support/DemoProfileHost.h"
#include "tests/support/HostAnswer.h"
#include "tests/support/PipeProcess.h"
#include "tests/support/TempDir.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr long kUserCanceled = -1610149886; // 0xA0071002
constexpr long kCertNotReady = -1610145791; // 0xA0072001

class AgentCertificates : public DemoProfileHost {};

// What OpenSSL reads from the certificate: serial number and validity, the dates shifted to
// Shanghai time (UTC+8 all year) as "%Y-%m-%d %H:%M:%S".
struct OpenSSLView {
    std::string serial, notBefore, notAfter;
};

std::string ShanghaiTime(const std::string& opensslDate)
{
    std::tm tm{};
    if (strptime(opensslDate.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return "?";
    std::time_t t = timegm(&tm) + 8 * 3600;
    std::tm local{};
    gmtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

OpenSSLView ReadWithOpenSSL(const std::string& base64Cert)
{
    TempDir dir;
    const std::string pem = dir.Path() + "/cert.pem";
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n"
                       << base64Cert << "\n-----END CERTIFICATE-----\n";
    const std::string out = RunCommand("openssl x509 -in '" + pem +
                                       "' -noout -serial -startdate -enddate -nameopt RFC2253");
    auto field = [&out](const std::string& name) {
        const size_t at = out.find(name + "=");
        if (at == std::string::npos) return std::string();
        const size_t end = out.find('\n', at);
        return out.substr(at + name.size() + 1, end - at - name.size() - 1);
    };
    OpenSSLView v{field("serial"), ShanghaiTime(field("notBefore")),
                  ShanghaiTime(field("notAfter"))};
    for (char& c : v.serial)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // openssl prints the number; the certificate's serial bytes, which the agent gives, carry
    // the zero byte that keeps a number whose first bit is set positive (about one serial in
    // 512 of the demo profile's).
    if (!v.serial.empty() && v.serial[0] >= '8') v.serial.insert(0, "00");
    return v;
}

// Every information type of each kind of held certificate, the type names in any letter case.
TEST_F(AgentCertificates, InformationOfTheSelectedCertificates)
{
    struct Row {
        const char* select;
        const char* getInfo;
        const char* subject;
        const char* csps;
        const char* subjectCN;
        const char* issuerCN;
        const char* certType;
        const char* cspName;
    };
    const Row rows[] = {
        {"SelectCertificate", "GetSignCertInfo", "RSA Signing", kRSACSP, "Zelvane Demo RSA Signing",
         "Zelvane Demo CA", "RSA", kRSACSP},
        {"SelectCertificate", "GetSignCertInfo", "SM2 Signing", kSM2CSP, "Zelvane Demo SM2 Signing",
         "Zelvane Demo SM2 CA", "SM2", kSM2CSP},
        {"SelectEncryptCert", "GetEncryptCertInfo", "RSA Encryption", kRSACSP,
         "Zelvane Demo RSA Encryption", "Zelvane Demo CA", "RSA", kRSACSP},
        {"SelectEncryptCert", "GetEncryptCertInfo", "SM2 Encryption", kSM2CSP,
         "Zelvane Demo SM2 Encryption", "Zelvane Demo SM2 CA", "SM2", kSM2CSP},
    };
    const char* const types[] = {"SubjectDN",   "subjectcn", "SerialNumber", "CERTTYPE",
                                 "IssuerDN",    "CSPName",   "CertTimeFrom", "CertTimeTo",
                                 "CertContent", "Subject"};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.select) + " " + row.subject);
        std::vector<std::string> requests = {Request(row.select, {row.subject, "", "", kBothCSPs})};
        for (const char* type : types)
            requests.push_back(Request(row.getInfo, {type}));
        const std::vector<Answer> a = Converse(requests);
        ASSERT_EQ(requests.size(), a.size());
        EXPECT_EQ(0, a[0].errorcode);
        EXPECT_EQ("true", a[0].result);
        for (size_t i = 1; i + 1 < a.size(); ++i)
            EXPECT_EQ(0, a[i].errorcode) << types[i - 1];
        EXPECT_EQ(std::string("CN=") + row.subjectCN + ", O=Zelvane Demo, C=CN", a[1].result);
        EXPECT_EQ(row.subjectCN, a[2].result);
        EXPECT_EQ(row.certType, a[4].result);
        EXPECT_EQ(std::string("CN=") + row.issuerCN + ", O=Zelvane Demo, C=CN", a[5].result);
        EXPECT_EQ(row.cspName, a[6].result);
        const OpenSSLView view = ReadWithOpenSSL(a[9].result);
        EXPECT_EQ(view.serial, a[3].result);
        EXPECT_EQ(view.notBefore, a[7].result);
        EXPECT_EQ(view.notAfter, a[8].result);
        EXPECT_EQ(kInvalidArg, a[10].errorcode);

        int type = 0;
        EXPECT_EQ(VELM_OK, GetCertificateType(a[9].result.c_str(), &type));
        EXPECT_EQ(std::string(row.certType) == "SM2" ? CERT_TYPE_SM2 : CERT_TYPE_RSA, type);
    }
}

// The SM2 certificates come from the containers of the providers listed, and only from them.
TEST_F(AgentCertificates, SM2CertificatesComeFromTheListedProviders)
{
    const std::vector<Answer> a = Converse({
        Request("SelectCertificate", {"Zelvane", "", "", kSM2CSP}),
        Request("GetSignCertInfo", {"SubjectCN"}),
        Request("SelectCertificate", {"SM2", "", "", kRSACSP}),
        Request("SelectEncryptCert", {"Zelvane", "", "", kSM2CSP}),
        Request("GetEncryptCertInfo", {"SubjectCN"}),
    });
    ASSERT_EQ(5u, a.size());
    EXPECT_EQ(0, a[0].errorcode);
    EXPECT_EQ("Zelvane Demo SM2 Signing", a[1].result);
    EXPECT_EQ(kNoCertInStore, a[2].errorcode);
    EXPECT_EQ(0, a[3].errorcode);
    EXPECT_EQ("Zelvane Demo SM2 Encryption", a[4].result);
}

// Failed selections: what they answer and what they leave held.
TEST_F(AgentCertificates, FailedSelections)
{
    const std::vector<Answer> a = Converse({
        // No match drops the earlier signing certificate.
        Request("SelectCertificate", {"RSA Signing", "", "", kBothCSPs}),
        Request("SelectCertificate", {"Nobody", "", "", kBothCSPs}),
        Request("GetSignCertInfo", {"SubjectCN"}),
        // So does an empty provider list.
        Request("SelectCertificate", {"RSA Signing", "", "", kBothCSPs}),
        Request("SelectCertificate", {"RSA Signing", "", "", ""}),
        Request("GetSignCertInfo", {"SubjectCN"}),
        // An empty provider list keeps the encryption certificate; no match drops it.
        Request("SelectEncryptCert", {"RSA Encryption", "", "", kBothCSPs}),
        Request("SelectEncryptCert", {"RSA Encryption", "", "", ""}),
        Request("GetEncryptCertInfo", {"SubjectCN"}),
        Request("SelectEncryptCert", {"Signing", "", "", kBothCSPs}), // no key encipherment
        Request("GetEncryptCertInfo", {"SubjectCN"}),
        // A serial number that no certificate has, and an issuer that issued none.
        Request("SelectCertificate", {"", "", "0102", kBothCSPs}),
        Request("SelectCertificate", {"", "Nobody", "", kBothCSPs}),
    });
    const std::vector<long> codes = {0,
                                     kNoCertInStore,
                                     kCertNotReady,
                                     0,
                                     kInvalidArg,
                                     kCertNotReady,
                                     0,
                                     kInvalidArg,
                                     0,
                                     kNoCertInStore,
                                     kCertNotReady,
                                     kNoCertInStore,
                                     kNoCertInStore};
    ASSERT_EQ(codes.size(), a.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codes[i], a[i].errorcode);
    }
    EXPECT_EQ("Zelvane Demo RSA Encryption", a[8].result);
}

// Several candidates show the selection dialog: store certificates first, then the containers'.
TEST_F(AgentCertificates, SeveralCandidatesAreChosenInTheDialog)
{
    struct Row {
        const char* script;
        long code;
        const char* signType;
    };
    const Row rows[] = {
        {"101:row=0,press=ok", 0, "RSA"},
        {"101:row=1,press=ok", 0, "SM2"},
        {"101:press=cancel", kUserCanceled, ""},
        {"", kUserCanceled, ""}, // nobody answers
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        const std::vector<Answer> a =
            Converse({Request("SelectCertificate", {"Zelvane Demo", "", "", kBothCSPs}),
                      Request("GetSignCertInfo", {"CertType"})},
                     row.script);
        ASSERT_EQ(2u, a.size());
        EXPECT_EQ(row.code, a[0].errorcode);
        EXPECT_EQ(row.code == 0 ? 0 : kCertNotReady, a[1].errorcode);
        if (row.code == 0) {
            EXPECT_EQ(row.signType, a[1].result);
        }
    }
}

TEST(GetCertificateType, RefusesWhatIsNotACertificate)
{
    struct Row {
        const char* text;
        bool expectInvalidArg;
    };
    const Row rows[] = {{"", true}, {"!!!not base64!!!", false}, {"aGVsbG8gd29ybGQ=", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        int type = 7;
        const ErrorCode code = GetCertificateType(row.text, &type);
        EXPECT_NE(VELM_OK, code);
        if (row.expectInvalidArg) {
            EXPECT_EQ(E_INVALIDARG, code);
        }
        EXPECT_EQ(0, type);
    }
    int type = 7;
    EXPECT_EQ(E_INVALIDARG, GetCertificateType(nullptr, &type));
    EXPECT_EQ(0, type);
}

} // namespace
