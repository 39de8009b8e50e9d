// DER taken apart by OpenSSL's own reader, for tests that check the project's encodings with
// code nobody here wrote.
#pragma once

#include <memory>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <vector>

// One DER element as OpenSSL's reader sees it.
struct Tlv {
    int tag = -1;
    int cls = 0;
    const unsigned char* content = nullptr;
    long length = 0;
    const unsigned char* start = nullptr; // of the whole element
    long total = 0;
};

// The elements in a row of n bytes, up to the first that does not parse.
inline std::vector<Tlv> Children(const unsigned char* p, long n)
{
    std::vector<Tlv> out;
    const unsigned char* end = p + n;
    while (p < end) {
        Tlv t;
        t.start = p;
        const unsigned char* q = p;
        int ret = ASN1_get_object(&q, &t.length, &t.tag, &t.cls, end - p);
        if ((ret & 0x80) != 0) break;
        t.content = q;
        t.total = (q - p) + t.length;
        out.push_back(t);
        p = q + t.length;
    }
    return out;
}

inline std::vector<Tlv> Children(const Tlv& t)
{
    return Children(t.content, t.length);
}

// r and s (big-endian, leading zeros allowed) in the minimal DER form OpenSSL verifies.
inline std::vector<unsigned char> CanonicalSm2Signature(const unsigned char* r, size_t cbR,
                                                        const unsigned char* s, size_t cbS)
{
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(r, static_cast<int>(cbR), nullptr),
                   BN_bin2bn(s, static_cast<int>(cbS), nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig.get(), &der);
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}
