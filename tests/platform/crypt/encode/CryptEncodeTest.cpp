// CryptEncodeObject against OpenSSL's own encoders of the same structures.
#include "platform/crypt/encode/CryptEncode.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/platform/crypt/CryptTestSupport.h"
#include "tests/platform/crypt/encode/Encoding.h"

#include <openssl/pkcs7.h>

namespace {

// Encodes in two calls: a null buffer yields the size in cb, then a buffer of exactly that size is
// filled. Comparing cb with out.size() afterwards catches a size query that promises a different
// length from the one written. A refused query records a non-fatal failure and returns an empty
// vector, so the caller's comparison fails as well instead of reading garbage.
std::vector<BYTE> EncodeWith(LPCSTR type, const void* info)
{
    DWORD cb = 0;
    if (!CryptEncodeObject(kEncoding, type, info, nullptr, &cb)) {
        ADD_FAILURE() << "size query failed: " << std::hex << GetLastError();
        return {};
    }
    std::vector<BYTE> out(cb);
    EXPECT_TRUE(CryptEncodeObject(kEncoding, type, info, out.data(), &cb))
        << std::hex << GetLastError();
    EXPECT_EQ(out.size(), cb);
    return out;
}

// Runs an OpenSSL i2d function and copies its result. With p null on entry OpenSSL allocates the
// buffer and leaves p at its start, so the same pointer serves for the copy and for OPENSSL_free.
// A negative n, which signals an error, gives an empty vector.
template <typename T, int (*I2d)(const T*, unsigned char**)> std::vector<BYTE> Der(const T* value)
{
    unsigned char* p = nullptr;
    int n = I2d(value, &p);
    std::vector<BYTE> out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// OBJ_nid2obj hands out an entry of OpenSSL's built-in table, so there is nothing to free here.
// The result is the complete element, tag and length included.
std::vector<BYTE> ObjectDer(int nid)
{
    return Der<ASN1_OBJECT, i2d_ASN1_OBJECT>(OBJ_nid2obj(nid));
}

// The blob borrows the vector's storage: v must outlive it and must not be resized while it is in
// use.
CRYPT_DATA_BLOB Blob(std::vector<BYTE>& v)
{
    return {static_cast<DWORD>(v.size()), v.data()};
}

using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using SignerPtr = std::unique_ptr<PKCS7_SIGNER_INFO, decltype(&PKCS7_SIGNER_INFO_free)>;

TEST(CryptEncode, OctetStringsAsOpenSslWritesThem)
{
    // The sizes sit on both sides of each change in the DER length field: 127 is the single octet
    // 7F, 128 becomes 81 80, 300 becomes 82 01 2C and 70000 becomes 83 01 11 70. Zero covers an
    // element with no content.
    for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{300}, size_t{70000}}) {
        SCOPED_TRACE(n);
        std::vector<BYTE> data(n);
        // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so shifted or
        // dropped bytes show up in the comparison.
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<BYTE>(i * 7);
        CRYPT_DATA_BLOB blob = Blob(data);
        std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> os(
            ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
        ASN1_OCTET_STRING_set(os.get(), data.data(), static_cast<int>(n));
        EXPECT_EQ((Der<ASN1_OCTET_STRING, i2d_ASN1_OCTET_STRING>(os.get())),
                  EncodeWith(X509_OCTET_STRING, &blob));
    }
}

TEST(CryptEncode, AttributesWithTheirValuesInDerOrder)
{
    // Values given out of order; DER (and OpenSSL) write the SET OF sorted.
    std::vector<std::vector<BYTE>> values = {
        {0x04, 0x02, 0xBB, 0xCC}, {0x02, 0x01, 0x05}, {0x04, 0x01, 0xBB}, {0x05, 0x00}};
    // No value, a single value, and all four, where sorting matters. By encoded bytes the four
    // come out as 02 01 05, 04 01 BB, 04 02 BB CC, 05 00.
    for (size_t count : {size_t{0}, size_t{1}, values.size()}) {
        SCOPED_TRACE(count);
        std::vector<CRYPT_ATTR_BLOB> blobs;
        // Type 0 makes OpenSSL create the attribute with an empty value set; the loop below then
        // appends one value per turn.
        std::unique_ptr<X509_ATTRIBUTE, decltype(&X509_ATTRIBUTE_free)> expected(
            X509_ATTRIBUTE_create_by_txt(nullptr, "1.2.840.113549.1.9.3", 0, nullptr, 0),
            X509_ATTRIBUTE_free);
        ASSERT_TRUE(expected);
        for (size_t i = 0; i < count; ++i) {
            blobs.push_back(Blob(values[i]));
            // d2i advances the pointer it is given, so it gets a copy and the vector's own data
            // stays where blobs points.
            const unsigned char* p = values[i].data();
            std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> any(
                d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(values[i].size())), ASN1_TYPE_free);
            ASSERT_TRUE(any);
            // Length -1 tells OpenSSL that the data argument is an ASN.1 object to duplicate
            // rather than raw bytes, so the ASN1_TYPE can be freed at the end of each turn. NULL
            // has no object behind it and is passed as a null pointer.
            ASSERT_EQ(1, X509_ATTRIBUTE_set1_data(
                             expected.get(), ASN1_TYPE_get(any.get()),
                             any->type == V_ASN1_NULL ? nullptr : any->value.asn1_string, -1));
        }
        CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.840.113549.1.9.3"), static_cast<DWORD>(count),
                             blobs.data()};
        std::vector<BYTE> ours = EncodeWith(PKCS_ATTRIBUTE, &attr);
        if (count == 0) {
            // The empty set: what the signing code turns into NULL parameters.
            std::vector<BYTE> oid = ObjectDer(NID_pkcs9_contentType);
            // The outer length covers the OID element and the two octets of the empty SET: 11 + 2
            // = 13, so the result starts 30 0D. The single length octet holds as long as the sum
            // stays below 128.
            std::vector<BYTE> want{0x30, static_cast<BYTE>(oid.size() + 2)};
            want.insert(want.end(), oid.begin(), oid.end());
            want.insert(want.end(), {0x31, 0x00});
            EXPECT_EQ(want, ours);
        } else {
            EXPECT_EQ((Der<X509_ATTRIBUTE, i2d_X509_ATTRIBUTE>(expected.get())), ours);
        }
    }
}

TEST(CryptEncode, ContentInfoWithAndWithoutContent)
{
    // The content is handed over as a finished DER element, header included, while OpenSSL below
    // gets only the text "abc" and adds the header itself.
    std::vector<BYTE> octets = {0x04, 0x03, 'a', 'b', 'c'};
    CRYPT_CONTENT_INFO with{const_cast<LPSTR>(szOID_PKCS_7_DATA), Blob(octets)};
    Pkcs7Ptr p7(PKCS7_new(), PKCS7_free);
    // Setting the type also allocates p7->d.data, so it has to come before the octets are stored.
    ASSERT_EQ(1, PKCS7_set_type(p7.get(), NID_pkcs7_data));
    ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>("abc"), 3);
    EXPECT_EQ((Der<PKCS7, i2d_PKCS7>(p7.get())), EncodeWith(PKCS_CONTENT_INFO, &with));

    // Zero bytes of content means that the optional field is left out altogether, with no empty
    // wrapper in its place: only the SEQUENCE header and the 11-byte OID element remain, 30 0B 06
    // 09 and so on.
    CRYPT_CONTENT_INFO without{const_cast<LPSTR>(szOID_PKCS_7_DATA), {0, nullptr}};
    std::vector<BYTE> oid = ObjectDer(NID_pkcs7_data);
    std::vector<BYTE> want{0x30, static_cast<BYTE>(oid.size())};
    want.insert(want.end(), oid.begin(), oid.end());
    EXPECT_EQ(want, EncodeWith(PKCS_CONTENT_INFO, &without));
}

TEST(CryptEncode, SignerInfoAsOpenSslWritesIt)
{
    // Alice's serial 0A0B0C and Bob's 8F1234, whose DER needs a leading zero octet.
    for (const char* name : {"alice-rsa.pem", "bob-rsa.pem"}) {
        for (bool withAttributes : {false, true}) {
            SCOPED_TRACE(std::string(name) + (withAttributes ? " with attributes" : ""));
            ContextPtr cert = FixtureContext(name);
            ASSERT_TRUE(cert);
            // Filler for the signature, running from FF down to 00. Only the encoding is compared
            // and nothing is verified, so it need not match the certificate's key.
            std::vector<BYTE> signature(256);
            for (size_t i = 0; i < signature.size(); ++i)
                signature[i] = static_cast<BYTE>(0xFF - i);
            std::vector<BYTE> digest(32, 0x5A);

            // Zero-initialised, so the Parameters of both algorithms stay empty. The expected
            // structure below carries an explicit NULL there, so the encoder has to write 05 00
            // for empty parameters.
            CMSG_SIGNER_INFO info{};
            info.dwVersion = 1;
            // Issuer and serial number are borrowed from the certificate context, so cert has to
            // live until the encoding is done.
            info.Issuer = cert->pCertInfo->Issuer;
            info.SerialNumber = cert->pCertInfo->SerialNumber;
            info.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
            info.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
            info.EncryptedHash = Blob(signature);
            // messageDigest before contentType: the encoder puts them in DER order.
            std::vector<BYTE> digestValue{0x04, 0x20};
            // Attribute values are passed already encoded: 04 20 is the header of an OCTET STRING
            // of 32 bytes, the length of digest.
            digestValue.insert(digestValue.end(), digest.begin(), digest.end());
            std::vector<BYTE> typeValue = ObjectDer(NID_pkcs7_data);
            CRYPT_ATTR_BLOB digestBlob = Blob(digestValue), typeBlob = Blob(typeValue);
            CRYPT_ATTRIBUTE attrs[] = {
                {const_cast<LPSTR>("1.2.840.113549.1.9.4"), 1, &digestBlob},
                {const_cast<LPSTR>("1.2.840.113549.1.9.3"), 1, &typeBlob},
            };
            // Otherwise the count stays zero, and the expected structure has no attributes either,
            // so the whole field must be missing from the output.
            if (withAttributes) info.AuthAttrs = {2, attrs};

            SignerPtr si(PKCS7_SIGNER_INFO_new(), PKCS7_SIGNER_INFO_free);
            // The temporary that owns the FILE lives until the end of this full expression, so the
            // file is closed only after the certificate has been read.
            X509* x509 = PEM_read_X509(std::unique_ptr<FILE, decltype(&fclose)>(
                                           fopen(CryptDataPath(name).c_str(), "r"), fclose)
                                           .get(),
                                       nullptr, nullptr, nullptr);
            ASSERT_NE(nullptr, x509);
            std::unique_ptr<X509, decltype(&X509_free)> owner(x509, X509_free);
            ASN1_INTEGER_set(si->version, 1);
            X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(x509));
            // The new signer info already holds a serial number, which is freed before being
            // replaced. The certificate keeps ownership of its own, hence the duplicate.
            ASN1_INTEGER_free(si->issuer_and_serial->serial);
            si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x509));
            X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
            X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL,
                            nullptr);
            ASN1_OCTET_STRING_set(si->enc_digest, signature.data(),
                                  static_cast<int>(signature.size()));
            if (withAttributes) {
                // OpenSSL writes them in the order added: here the DER order.
                std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> md(
                    ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
                ASN1_OCTET_STRING_set(md.get(), digest.data(), static_cast<int>(digest.size()));
                // The contentType attribute is 30 18 and so on (11 bytes of OID, 13 of SET),
                // messageDigest is 30 2F (11 and 36). They first differ in the length octet, so
                // contentType sorts first.
                PKCS7_add_signed_attribute(si.get(), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                           OBJ_nid2obj(NID_pkcs7_data));
                // The signer info takes over the value it is given, so md gives up ownership to
                // avoid a double free.
                PKCS7_add_signed_attribute(si.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                           md.release());
            }
            EXPECT_EQ((Der<PKCS7_SIGNER_INFO, i2d_PKCS7_SIGNER_INFO>(si.get())),
                      EncodeWith(PKCS7_SIGNER_INFO_TYPE, &info));
        }
    }
}

TEST(CryptEncode, SizeQueriesShortBuffersAndAllocation)
{
    std::vector<BYTE> data(200, 0x11);
    CRYPT_DATA_BLOB blob = Blob(data);
    DWORD cb = 0;
    ASSERT_TRUE(CryptEncodeObject(kEncoding, X509_OCTET_STRING, &blob, nullptr, &cb));
    // 200 is above 127, so the length takes two octets: 04 81 C8, then the data, 203 in all.
    EXPECT_EQ(203u, cb);
    std::vector<BYTE> small(10);
    DWORD cbSmall = static_cast<DWORD>(small.size());
    EXPECT_FALSE(CryptEncodeObject(kEncoding, X509_OCTET_STRING, &blob, small.data(), &cbSmall));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // A buffer that is too small still gets the required size reported, so a caller can retry
    // without another query.
    EXPECT_EQ(203u, cbSmall);

    BYTE* allocated = nullptr;
    DWORD cbAllocated = 0;
    // With the allocation flag the output argument is the address of a pointer, which receives a
    // new buffer that the caller releases with LocalFree.
    ASSERT_TRUE(CryptEncodeObjectEx(kEncoding, X509_OCTET_STRING, &blob, CRYPT_ENCODE_ALLOC_FLAG,
                                    nullptr, &allocated, &cbAllocated));
    ASSERT_EQ(203u, cbAllocated);
    EXPECT_EQ(0, std::memcmp(allocated + 3, data.data(), data.size()));
    LocalFree(allocated);
}

TEST(CryptEncode, RefusesWhatItCannotEncode)
{
    // The header announces five content bytes but only one follows.
    BYTE notDer[] = {0x04, 0x05, 0x01};
    // Two complete NULL elements: each is valid alone, but a value must be exactly one element.
    BYTE twoElements[] = {0x05, 0x00, 0x05, 0x00};
    CRYPT_ATTR_BLOB badValue{sizeof notDer, notDer};
    CRYPT_ATTR_BLOB twoValues{sizeof twoElements, twoElements};
    CRYPT_ATTR_BLOB nullValue{4, nullptr};
    // Also used in the cases for an unknown structure type and for no encoding type. Their
    // different error codes show that both are checked before the OID is parsed.
    CRYPT_ATTRIBUTE badOid{const_cast<LPSTR>("1.2.x"), 0, nullptr};
    CRYPT_ATTRIBUTE firstArcTooBig{const_cast<LPSTR>("3.1"), 0, nullptr};
    CRYPT_ATTRIBUTE noOid{nullptr, 0, nullptr};
    CRYPT_ATTRIBUTE truncatedValue{const_cast<LPSTR>("1.2.3"), 1, &badValue};
    CRYPT_ATTRIBUTE joinedValues{const_cast<LPSTR>("1.2.3"), 1, &twoValues};
    CRYPT_ATTRIBUTE missingValue{const_cast<LPSTR>("1.2.3"), 1, &nullValue};
    CRYPT_ATTRIBUTE noArray{const_cast<LPSTR>("1.2.3"), 2, nullptr};
    CRYPT_CONTENT_INFO contentNotDer{const_cast<LPSTR>(szOID_PKCS_7_DATA), badValue};
    CMSG_SIGNER_INFO noIssuer{};
    // Valid OIDs keep the algorithms from being the reason for the refusal; what remains is the
    // empty issuer, which is no DER element.
    noIssuer.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.3");
    noIssuer.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.3");
    CRYPT_DATA_BLOB nullData{3, nullptr};
    struct Case {
        const char* name;
        DWORD encoding;
        LPCSTR type;
        const void* info;
        HRESULT error;
    } cases[] = {
        {"unknown structure type", kEncoding, ZELVANE_STRUCT_TYPE(7), &badOid,
         static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
        {"no structure", kEncoding, PKCS_ATTRIBUTE, nullptr, E_INVALIDARG},
        {"no encoding type", 0, PKCS_ATTRIBUTE, &badOid, E_INVALIDARG},
        {"malformed OID", kEncoding, PKCS_ATTRIBUTE, &badOid, CRYPT_E_OID_FORMAT},
        {"first arc above 2", kEncoding, PKCS_ATTRIBUTE, &firstArcTooBig, CRYPT_E_OID_FORMAT},
        {"no OID", kEncoding, PKCS_ATTRIBUTE, &noOid, E_INVALIDARG},
        {"truncated value", kEncoding, PKCS_ATTRIBUTE, &truncatedValue, CRYPT_E_ASN1_CORRUPT},
        {"two elements as one value", kEncoding, PKCS_ATTRIBUTE, &joinedValues,
         CRYPT_E_ASN1_CORRUPT},
        {"value without bytes", kEncoding, PKCS_ATTRIBUTE, &missingValue, E_INVALIDARG},
        {"values without array", kEncoding, PKCS_ATTRIBUTE, &noArray, E_INVALIDARG},
        {"content not DER", kEncoding, PKCS_CONTENT_INFO, &contentNotDer, CRYPT_E_ASN1_CORRUPT},
        {"signer without issuer", kEncoding, PKCS7_SIGNER_INFO_TYPE, &noIssuer,
         CRYPT_E_ASN1_CORRUPT},
        {"octets without bytes", kEncoding, X509_OCTET_STRING, &nullData, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD cb = 0;
        // Clears the code left by the previous case, so that a refusal which sets no error cannot
        // pass by accident.
        SetLastError(0);
        // Only the size is asked for, so bad input must already be refused before there is a
        // buffer to write to.
        EXPECT_FALSE(CryptEncodeObject(c.encoding, c.type, c.info, nullptr, &cb));
        EXPECT_EQ(static_cast<DWORD>(c.error), GetLastError());
    }
}

} // namespace
