// The issuing service of the unlock tests, written over OpenSSL's EVP and independent of the
// control's own ciphers: from the challenge D || R and the shared constant, the response is
// the triple-DES decryption (K1, K2, K1) of R under B = SM4-ECB(U, D || 0^8), U being the
// halves of SM3(constant) xored.
#pragma once

#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

using ServiceBytes = std::vector<uint8_t>;

// One block through an OpenSSL cipher in ECB without padding; empty on failure.
inline ServiceBytes ServiceCipher(const char* name, const ServiceBytes& key, const ServiceBytes& in,
                                  bool bEncrypt)
{
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    ServiceBytes out(in.size() + 16);
    int n = 0, m = 0;
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, bEncrypt ? 1 : 0,
                           nullptr) != 1)
        return {};
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline std::string ServiceBase64(const ServiceBytes& data)
{
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                            static_cast<int>(data.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

struct ServiceAnswer {
    ServiceBytes d, r, response;
};

// False when the challenge is not the Base64 of 16 bytes or a cipher failed.
inline bool AnswerChallenge(const std::string& challenge, const ServiceBytes& constant,
                            ServiceAnswer& answer)
{
    constexpr size_t kChallengeChars = 24, kHalf = 8, kDecoded = 18;
    ServiceBytes decoded(kDecoded);
    if (challenge.size() != kChallengeChars ||
        EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(challenge.data()),
                        static_cast<int>(challenge.size())) != static_cast<int>(kDecoded))
        return false;
    answer.d.assign(decoded.begin(), decoded.begin() + kHalf);
    answer.r.assign(decoded.begin() + kHalf, decoded.begin() + 2 * kHalf);
    unsigned char digest[32];
    unsigned int cb = 0;
    if (EVP_Digest(constant.data(), constant.size(), digest, &cb, EVP_sm3(), nullptr) != 1)
        return false;
    ServiceBytes u(16);
    for (size_t i = 0; i < u.size(); ++i)
        u[i] = digest[i] ^ digest[i + 16];
    ServiceBytes block = answer.d;
    block.resize(16, 0);
    const ServiceBytes b = ServiceCipher("SM4-ECB", u, block, true);
    if (b.size() != 16) return false;
    answer.response = ServiceCipher("DES-EDE-ECB", b, answer.r, false);
    return answer.response.size() == kHalf;
}
