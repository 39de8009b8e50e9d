// The streaming envelope decoder on arbitrary input: the first byte chooses the piece size and
// when the recipient is chosen; the rest is the message, fed in those pieces. Seeds are
// envelopes for the key below, made by the openssl command and by the encoder.
#include "platform/core/WinError.h"
#include "platform/crypt/msg/CryptMsgStream.h"

#include <cstddef>
#include <cstdint>
#include <openssl/pem.h>

namespace {

// A throw-away key for the seed envelopes; it protects nothing.
constexpr char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBANhemn8kAnw68RVg\n"
                           "MZzcdZ55Nwoplz5Ki4cJ80cLqhpKkit2d8JN1qiEo1Kwj1I7JzEFhMz2W7+k1prP\n"
                           "cxkJ9IDlOF7gShMeHPzjKV2Hm3OjG/NPlIBwLxt1vB7gMuhhOrCk364Jl1qjWQ4M\n"
                           "86Kw0kBHc6MXFzTAoOnSC8nLg1otAgMBAAECgYAYT+kESEOPOgBE6p4ohg0hVXV9\n"
                           "ytaXxUCQV+niHclrUt3BzHoAd0abgOvpKrWwA72PoJMfhL8idZ83nf/M3HWAoUq/\n"
                           "2yalWxmR30yEOCvJsPKXrGNpkm+CwXl22/6qKVCF9pFppxm9x0o7k3UX0Uwe2KiD\n"
                           "YcquXe4XbIBxVkhv8QJBAPfejYDg3UZKyGVHOJvc1Hr6E+na5AAipBzqr/TWHcaJ\n"
                           "lhBnafZsS47KLriOS7o0br2vmK8Yln4Q91ri/Mkvj9cCQQDfd4kjHP2arKBePCEk\n"
                           "eo8jz88GOeP8mHP5smmVptUsU/ZRd5AeuxbU3t5MKxnVzTsxWWJZC0RFMDr2Qpnh\n"
                           "lnWbAkA8i1f1CvgBm3KnimYBbEdaYotKq/TVM6Dyj0C7hTFwtVq6VwhC8ODj1+7h\n"
                           "laBZs0T5gFLDMjZQRMSmppsoaT2xAkEAojXO4iIlJKWyMzVKiYQ9ay1phYd4Kt8v\n"
                           "ME2Fvw+/JdI8tp4ni2cbB6JPktKmij/Te9r6PNCk2eRMqH1n3gytiQJAYakZruS3\n"
                           "84GqatxUq+qaRLRdWCLeQe3G/rrVjnfe338uCRcB1fXy+qfyccaKTkl0077jMmSK\n"
                           "pIYwYghhYTI8qQ==\n"
                           "-----END PRIVATE KEY-----\n";

EVP_PKEY* FuzzKey()
{
    static EVP_PKEY* const s_pKey = [] {
        BIO* bio = BIO_new_mem_buf(kKeyPem, -1);
        EVP_PKEY* p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return p;
    }();
    return s_pKey;
}

BOOL Discard(const void* pvArg, BYTE*, DWORD cbData, BOOL)
{
    *static_cast<size_t*>(const_cast<void*>(pvArg)) += cbData;
    return TRUE;
}

// Tries every entry until one opens.
HRESULT DecryptAny(CEnvelopeStreamDecoder& decoder)
{
    CEvpContentKeyDecryptor key(FuzzKey());
    DWORD c = 0;
    HRESULT hr = decoder.GetRecipientCount(&c);
    for (DWORD i = 0; SUCCEEDED(hr) && i < c; ++i) {
        hr = decoder.Decrypt(i, key);
        if (SUCCEEDED(hr)) return hr;
    }
    return FAILED(hr) ? hr : CRYPT_E_RECIPIENT_NOT_FOUND;
}

class DecryptOnHeader : public ICmsEnvelopeHeaderObserver {
public:
    HRESULT OnHeaderReady(CEnvelopeStreamDecoder& decoder) override
    {
        DecryptAny(decoder);
        return S_OK;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const size_t cbPiece = 1 + static_cast<size_t>(mode & 0x3F) * 61;
    const bool fObserver = (mode & 0x40) != 0;

    size_t cbOut = 0;
    const CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Discard, &cbOut};
    CEnvelopeStreamDecoder decoder(&stream, 1u << 16);
    DecryptOnHeader observer;
    if (fObserver) decoder.SetHeaderObserver(&observer);
    bool fTried = false;
    size_t done = 0;
    do {
        const size_t cb = size - done < cbPiece ? size - done : cbPiece;
        const bool fFinal = done + cb == size;
        if (FAILED(decoder.Update(data + done, static_cast<DWORD>(cb), fFinal))) return 0;
        done += cb;
        if (!fObserver && !fTried && decoder.IsHeaderReady()) {
            fTried = true;
            DecryptAny(decoder);
        }
    } while (done < size);
    return 0;
}
