// Runs SM4 under valgrind's memcheck with the key and the data marked undefined: memcheck then
// reports every branch and every memory address that depends on them, so a clean run shows that
// no path the processor (as valgrind presents it) can take looks anything up by key or data.
// "--leaky" adds one deliberate secret-indexed load, to show the check can fail.
#include "sdk/codec/sm/SM4.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <openssl/rand.h>
#include <valgrind/memcheck.h>

namespace {

constexpr size_t kBlocks = 70; // past two chunks of the widest path, with a tail

bool CheckPath(SM4Path path)
{
    if (!SM4_UsePath(path)) return false;
    unsigned char key[16], iv[16], data[16 * kBlocks], out[16 * kBlocks];
    if (RAND_bytes(key, sizeof(key)) != 1 || RAND_bytes(iv, sizeof(iv)) != 1 ||
        RAND_bytes(data, sizeof(data)) != 1)
        return false;
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof(key));
    VALGRIND_MAKE_MEM_UNDEFINED(data, sizeof(data));
    uint32_t enc[32], dec[32];
    SM4_SetKey(key, enc, 1);
    SM4_SetKey(key, dec, 0);
    SM4_CryptBlock(data, out, enc);
    for (size_t n : {size_t{1}, size_t{3}, kBlocks}) {
        SM4_ECB(data, out, n, enc);
        SM4_ECB(out, out, n, dec);
        SM4_CBC_Encrypt(data, out, n, enc, iv);
        SM4_CBC_Decrypt(out, out, n, dec, iv);
    }
    uint32_t words[4] = {}, state[4] = {};
    std::memcpy(words, data, sizeof(words));
    SM4_CBC_Step(words, enc, state, words, 1);
    SM4_CBC_Step(words, dec, state, words, 0);
    std::printf("%s: checked\n", SM4_PathName(path));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const SM4Path initial = SM4_ActivePath();
    int checked = 0;
    for (SM4Path path : SM4_PATHS)
        if (CheckPath(path)) ++checked;
    SM4_UsePath(initial);
    if (argc > 1 && std::strcmp(argv[1], "--leaky") == 0) {
        static const unsigned char table[256] = {1};
        unsigned char secret[1] = {0};
        VALGRIND_MAKE_MEM_UNDEFINED(secret, sizeof(secret));
        volatile unsigned char sink = table[secret[0]];
        (void)sink;
    }
    if (RUNNING_ON_VALGRIND == 0) std::printf("not under valgrind: nothing was checked\n");
    return checked > 0 ? 0 : 1;
}
