// Fixtures of the document-signing tests and the checks every signed file passes. The keys are
// made once per build (make-sign-keys.sh); documents by the test PDF writer and qpdf.
#pragma once

#include "tests/pdf/signing/SignDocuments.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace sign_test {

inline std::string RsaPfx()
{
    return ZELVANE_SIGN_KEYS "/rsa.p12";
}
inline std::string Sm2Pfx()
{
    return ZELVANE_SIGN_KEYS "/sm2.p12";
}

// What the tool runs with: the key files' password, and the leak checker told of fontconfig's
// pattern arrays (signer texts are drawn with it).
inline constexpr char kToolEnvironment[] =
    "LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS " ZELVANE_PFX_PASSWORD=pw ";

// The tool; its standard output and error together.
inline CommandRun Tool(const std::string& args)
{
    return RunCommandLine(std::string(kToolEnvironment) + ZELVANE_PDFTOOL " " + args + " 2>&1");
}

// A 300 x 300 pixel seal at 96 pixels per inch.
inline std::string MakeSeal(const std::string& dir)
{
    std::string path = dir + "/seal.png";
    EXPECT_EQ(0, Shell("convert -size 300x300 xc:white -fill red -draw 'circle 150,150 150,20' "
                       "-units PixelsPerInch -density 96 " +
                       Quote(path)));
    return path;
}

struct SignedParts {
    long c = 0, e = 0, length = 0;
    std::string ranges; // the signed bytes
    std::string der;    // the PKCS#7
};

// RsaAttached: the signed content is the SHA-1 digest of the ranges ("adbe.pkcs7.sha1").
enum class Kind { Rsa, RsaAttached, Sm2Detached, Sm2Attached };

// The checks every signed file passes; the parts for further checks. room: the bytes of PKCS#7
// the placeholder holds (the usual 5120, or 16384 with a time stamp); sm2Cert: the PEM
// certificate of an SM2 signer.
inline SignedParts CheckSigned(const std::string& in, const std::string& out, Kind kind,
                               long room = 5120,
                               const std::string& sm2Cert = ZELVANE_SIGN_KEYS "/sm2.pem")
{
    SignedParts parts;
    std::string original = ReadFile(in);
    std::string file = ReadFile(out);
    EXPECT_EQ(
        0, Shell("cmp -n " + std::to_string(original.size()) + " " + Quote(in) + " " + Quote(out)));
    // The update goes on as the file did: a cross-reference section of the kind the file's
    // startxref named (a table or a stream), whose trailer points back at that one.
    auto lastSection = [](const std::string& f) {
        const size_t mark = f.rfind("startxref");
        return mark == std::string::npos ? 0 : std::stol(f.substr(mark + 9));
    };
    auto isTable = [](const std::string& f, long at) {
        const size_t start = f.find_first_not_of(" \t\r\n", static_cast<size_t>(at));
        return start != std::string::npos && f.compare(start, 4, "xref") == 0;
    };
    const long previous = lastSection(original), section = lastSection(file);
    EXPECT_GE(section, static_cast<long>(original.size()));
    if (section >= static_cast<long>(original.size())) {
        EXPECT_EQ(isTable(original, previous), isTable(file, section));
        EXPECT_TRUE(std::regex_search(file.substr(section),
                                      std::regex("/Prev " + std::to_string(previous) + "\\b")));
    }
    std::smatch m;
    std::string tail = file.substr(original.size());
    EXPECT_TRUE(std::regex_search(
        tail, m, std::regex(R"(/ByteRange\[0 (\d+) (\d+) (\d+)\] *(/Contents<))")));
    if (m.empty()) return parts;
    parts.c = std::stol(m[1]);
    parts.e = std::stol(m[2]);
    parts.length = static_cast<long>(file.size());
    EXPECT_EQ(static_cast<long>(file.find("/Contents<", original.size())) + 9, parts.c);
    EXPECT_EQ('<', file[parts.c]);
    EXPECT_EQ('>', file[parts.e - 1]);
    EXPECT_EQ(std::stol(m[3]), parts.length - parts.e);
    EXPECT_EQ(2 * room + 2, parts.e - parts.c);
    std::string hex = file.substr(parts.c + 1, parts.e - parts.c - 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        parts.der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The DER's own length; every digit after it stays '0'.
    size_t derLen = 0;
    if (parts.der.size() > 4 && static_cast<unsigned char>(parts.der[1]) == 0x82)
        derLen = 4 + (static_cast<unsigned char>(parts.der[2]) << 8) +
                 static_cast<unsigned char>(parts.der[3]);
    EXPECT_GT(derLen, 0u);
    EXPECT_EQ(hex.find_first_not_of('0', 2 * derLen), std::string::npos);
    parts.der.resize(derLen);
    parts.ranges = file.substr(0, parts.c) + file.substr(parts.e);
    std::string dir = out + ".parts";
    std::string rangesPath = dir + "-ranges", derPath = dir + "-p7.der";
    WriteFile(rangesPath, parts.ranges);
    WriteFile(derPath, parts.der);
    EXPECT_EQ(0, Shell("qpdf --check " + Quote(out)));
    if (kind == Kind::Rsa) {
        std::string report = RunCommandLine("pdfsig -nocert " + Quote(out) + " 2>&1").out;
        EXPECT_NE(report.find("Signature is Valid."), std::string::npos) << report;
        EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
        EXPECT_EQ(0, Shell("openssl cms -verify -binary -inform DER -noverify -in " +
                           Quote(derPath) + " -content " + Quote(rangesPath)));
        return parts;
    }
    if (kind == Kind::RsaAttached) {
        // pdfsig hashes the ranges for the signed attributes as for a detached signature, so it
        // cannot judge this kind: openssl verifies the signature over its content, which must
        // be the digest of the ranges.
        std::string report = RunCommandLine("pdfsig -nocert " + Quote(out) + " 2>&1").out;
        EXPECT_NE(report.find("adbe.pkcs7.sha1"), std::string::npos) << report;
        EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
        const std::string content = dir + "-content";
        EXPECT_EQ(0, Shell("openssl cms -verify -binary -inform DER -noverify -in " +
                           Quote(derPath) + " -out " + Quote(content)));
        EXPECT_EQ(
            RunCommandLine("openssl dgst -sha1 -binary " + Quote(rangesPath) + " | od -An -tx1")
                .out,
            RunCommandLine("od -An -tx1 " + Quote(content)).out);
        return parts;
    }
    // SM2: the signature value (the last OCTET STRING of the signer info, at depth 5; a
    // time-stamp token's lie deeper) verified with the certificate's key and the default
    // identity, over the ranges (detached) or over the embedded SM3 digest (the first OCTET
    // STRING at that depth), which must be the digest of the ranges (attached).
    std::string parse = RunCommandLine("openssl asn1parse -inform DER -in " + Quote(derPath)).out;
    std::regex octet(R"((\d+):d=5\s+hl=\s*\d+\s+l=\s*\d+\s+prim:\s+OCTET STRING)");
    std::vector<long> octets;
    for (auto it = std::sregex_iterator(parse.begin(), parse.end(), octet);
         it != std::sregex_iterator(); ++it)
        octets.push_back(std::stol((*it)[1]));
    EXPECT_FALSE(octets.empty());
    if (octets.empty()) return parts;
    std::string pub = dir + "-pub.pem", rs = dir + "-rs.der", content = dir + "-content";
    EXPECT_EQ(0,
              Shell("openssl x509 -in " + Quote(sm2Cert) + " -noout -pubkey -out " + Quote(pub)));
    EXPECT_EQ(0,
              Shell("openssl asn1parse -inform DER -in " + Quote(derPath) + " -noout -strparse " +
                    std::to_string(octets.back()) + " -out " + Quote(rs)));
    std::string message = rangesPath;
    if (kind == Kind::Sm2Attached) {
        EXPECT_EQ(0,
                  Shell("openssl asn1parse -inform DER -in " + Quote(derPath) + " -noout " +
                        "-strparse " + std::to_string(octets.front()) + " -out " + Quote(content)));
        std::string sm3 =
            RunCommandLine("openssl dgst -sm3 -binary " + Quote(rangesPath) + " | od -An -tx1").out;
        std::string embedded = RunCommandLine("od -An -tx1 " + Quote(content)).out;
        EXPECT_EQ(sm3, embedded);
        message = content;
    }
    EXPECT_EQ(0, Shell("openssl pkeyutl -verify -pubin -inkey " + Quote(pub) +
                       " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " +
                       Quote(message) + " -sigfile " + Quote(rs)));
    return parts;
}

} // namespace sign_test
