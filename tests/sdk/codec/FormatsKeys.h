// Private-key operations of the format tests, done by OpenSSL's own RSA and SM2 so that they
// check the toolkit's code independently: signers for SignFileToPKCS7Attached and SM2
// decryption of a session key.
#pragma once

#include "FormatsTestSupport.h"
#include "sdk/codec/OpenSSLPtr.h"
#include "tests/support/TempDir.h"

#include <cstring>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace formats_test {

inline EvpPkeyPtr LoadPrivateKey(const std::string& name)
{
    BioPtr bio(BIO_new_file(FixturePath(name).c_str(), "r"));
    return EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
}

struct RSASigner {
    EVP_PKEY* pKey;
    const char* pszDigest;

    static ErrorCode Sign(void* pv, const BYTE* pbyDigest, int nDigest, BYTE** ppbySig, int* pnSig)
    {
        auto self = static_cast<RSASigner*>(pv);
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, self->pKey, nullptr));
        EvpMdPtr md(EVP_MD_fetch(nullptr, self->pszDigest, nullptr));
        size_t cbSig = 0;
        if (!ctx || !md || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &cbSig, pbyDigest, static_cast<size_t>(nDigest)) != 1)
            return -1;
        Owned<BYTE> sig(new BYTE[cbSig]);
        if (EVP_PKEY_sign(ctx.get(), sig.get(), &cbSig, pbyDigest, static_cast<size_t>(nDigest)) !=
            1)
            return -1;
        *ppbySig = sig.release();
        *pnSig = static_cast<int>(cbSig);
        return 0;
    }
};

// Signs e with OpenSSL's SM2 and hands back r || s. With fMinimalDER it signs again until
// neither r nor s begins with a zero octet, so that the signature's SM2Q1 is also minimal DER.
struct SM2Signer {
    EVP_PKEY* pKey;
    bool fMinimalDER = false;

    static ErrorCode Sign(void* pv, const BYTE* pbyDigest, int nDigest, BYTE** ppbySig, int* pnSig)
    {
        auto self = static_cast<SM2Signer*>(pv);
        for (int attempt = 0; attempt < 100; ++attempt) {
            EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, self->pKey, nullptr));
            unsigned char der[128];
            size_t cbDer = sizeof(der);
            if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
                EVP_PKEY_sign(ctx.get(), der, &cbDer, pbyDigest, static_cast<size_t>(nDigest)) != 1)
                return -1;
            const unsigned char* p = der;
            ECDSA_SIG* pSig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(cbDer));
            if (pSig == nullptr) return -1;
            Owned<BYTE> raw(new BYTE[64]);
            bool fOk = BN_bn2binpad(ECDSA_SIG_get0_r(pSig), raw.get(), 32) == 32 &&
                       BN_bn2binpad(ECDSA_SIG_get0_s(pSig), raw.get() + 32, 32) == 32;
            ECDSA_SIG_free(pSig);
            if (!fOk) return -1;
            if (self->fMinimalDER && (raw.get()[0] == 0 || raw.get()[32] == 0)) continue;
            *ppbySig = raw.release();
            *pnSig = 64;
            return 0;
        }
        return -1;
    }
};

// The OCTET STRING values of a DER file as the openssl command's asn1parse lists them, in order.
inline std::vector<Bytes> OpenSSLOctetStrings(const std::string& path)
{
    TempDir dir;
    std::string listing = dir.Path() + "/list";
    std::string cmd = "openssl asn1parse -inform DER -in " + path + " > " + listing;
    std::vector<Bytes> values;
    if (std::system(cmd.c_str()) != 0) return values;
    Bytes der = ReadFileBytes(path);
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("prim: OCTET STRING") == std::string::npos) continue;
        size_t offset = std::stoul(line.substr(0, line.find(':')));
        size_t hl = std::stoul(line.substr(line.find("hl=") + 3));
        size_t l = std::stoul(line.substr(line.find(" l=") + 3));
        if (offset + hl + l <= der.size())
            values.emplace_back(der.begin() + static_cast<long>(offset + hl),
                                der.begin() + static_cast<long>(offset + hl + l));
    }
    return values;
}

} // namespace formats_test
