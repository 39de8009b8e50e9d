// One block through an OpenSSL cipher in ECB without padding: the issuing service's side of
// the unlock tests, independent of the control's own ciphers.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <vector>

inline std::vector<uint8_t> EvpBlock(const char* name, const std::vector<uint8_t>& key,
                                     const std::vector<uint8_t>& in, bool bEncrypt)
{
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_TRUE(cipher && ctx);
    if (!cipher || !ctx) return {};
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, bEncrypt ? 1 : 0, nullptr),
        1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())),
              1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<size_t>(n + m));
    return out;
}
