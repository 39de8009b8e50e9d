// Certificate contexts: decoding into CERT_INFO, references and properties.
#include "platform/crypt/CertObjects.h"

#include <algorithm>
#include <openssl/x509.h>

namespace crypt_detail {

namespace {

// Reads exactly n decimal digits and stops at the first byte that is not one. The caller must have
// checked that n bytes are there. On failure value holds the digits read so far and must not be
// used.
bool ParseDigits(const BYTE* p, int n, int& value)
{
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// UTCTime (YYMMDDHHMMSSZ, years 50-99 are 19xx) or GeneralizedTime (YYYYMMDDHHMMSS[.f]Z).
bool ParseTime(const DerElement& e, FILETIME& ft)
{
    const BYTE* p = e.content;
    size_t n = e.length;
    int year, month, day, hour, minute, second = 0;
    size_t pos;
    if (e.tag == 0x17) {
        // The shortest accepted form has no seconds: 2 year digits, 8 digits for month to minute
        // and the Z make 11, and a four-digit year makes 13. This check is what keeps the four
        // two-digit reads below inside the content.
        if (n < 11 || !ParseDigits(p, 2, year)) return false;
        // The two-digit year pivots at 50: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
        pos = 2;
    } else if (e.tag == 0x18) {
        if (n < 13 || !ParseDigits(p, 4, year)) return false;
        pos = 4;
    } else {
        return false;
    }
    if (!ParseDigits(p + pos, 2, month) || !ParseDigits(p + pos + 2, 2, day) ||
        !ParseDigits(p + pos + 4, 2, hour) || !ParseDigits(p + pos + 6, 2, minute)) {
        return false;
    }
    pos += 8;
    // Seconds are optional and stay 0 when absent. Requiring pos + 1 < n leaves room for both
    // digits.
    if (pos + 1 < n && p[pos] >= '0' && p[pos] <= '9') {
        if (!ParseDigits(p + pos, 2, second)) return false;
        pos += 2;
    }
    int millis = 0;
    if (e.tag == 0x18 && pos < n && (p[pos] == '.' || p[pos] == ',')) {
        ++pos;
        // The first three fraction digits count as hundreds, tens and units of a millisecond.
        // After them scale is 0, so further digits are consumed without effect: .5 gives 500 and
        // .1239 gives 123.
        int scale = 100;
        while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
            millis += (p[pos++] - '0') * scale;
            scale /= 10;
        }
    }
    // Exactly one character, the Z, must be left. A time with a local offset such as +0100, or
    // with trailing bytes, is refused here.
    if (pos + 1 != n || p[pos] != 'Z') return false;
    // FILETIME counts from the start of 1601, so earlier years have no value in it. Impossible
    // dates such as month 13 pass the digit checks and are refused by SystemTimeToFileTime.
    if (year < 1601) return false;
    SYSTEMTIME st{static_cast<WORD>(year),   static_cast<WORD>(month), 0,
                  static_cast<WORD>(day),    static_cast<WORD>(hour),  static_cast<WORD>(minute),
                  static_cast<WORD>(second), static_cast<WORD>(millis)};
    return SystemTimeToFileTime(&st, &ft) != FALSE;
}

// Wraps the bytes without copying them, so they must outlive the blob. The const_cast is there
// because the Windows structure has a non-const pointer.
CRYPT_INTEGER_BLOB Blob(const BYTE* p, size_t n)
{
    return CRYPT_INTEGER_BLOB{static_cast<DWORD>(n), const_cast<BYTE*>(p)};
}

// A BIT STRING's content: unused-bit count, then the bits.
bool BitBlob(const DerElement& e, CRYPT_BIT_BLOB& blob)
{
    // The unused-bit count must be 0 to 7, and with no bytes after it there are no bits to leave
    // unused, so a lone count byte has to be 0.
    if (e.length == 0 || e.content[0] > 7 || (e.length == 1 && e.content[0] != 0)) return false;
    blob.cUnusedBits = e.content[0];
    blob.pbData = const_cast<BYTE*>(e.content + 1);
    blob.cbData = static_cast<DWORD>(e.length - 1);
    return true;
}

// Splits an AlgorithmIdentifier into its OID text and its parameters, which are kept as the whole
// encoded element, tag and length included, or as a null blob when absent. A second element after
// the OID makes it fail. pszObjId is left to the caller, which points it at the string that
// received the OID.
bool ParseAlgorithm(const DerElement& seq, std::string& oid, CRYPT_ALGORITHM_IDENTIFIER& alg)
{
    DerReader r(seq);
    DerElement e;
    if (!r.Expect(0x06, e) || FAILED(OidFromBer(e.content, e.length, &oid))) return false;
    alg.Parameters = Blob(nullptr, 0);
    if (r.Next(e)) alg.Parameters = Blob(e.start, e.encodedLength);
    return r.AtEnd();
}

// Works in two passes: the first checks and collects the extensions, the second builds the
// CERT_EXTENSION array. Nothing is added to the element until the whole list has been read.
bool ParseExtensions(const DerElement& wrapper, CertElement& el)
{
    DerReader outer(wrapper);
    DerElement list;
    if (!outer.Expect(0x30, list) || !outer.AtEnd()) return false;
    DerReader r(list);
    struct Raw {
        std::string oid;
        bool critical;
        DerElement value;
    };
    std::vector<Raw> raw;
    DerElement ext;
    while (r.Next(ext)) {
        if (ext.tag != 0x30) return false;
        DerReader er(ext);
        Raw item{{}, false, {}};
        DerElement e;
        if (!er.Expect(0x06, e) || FAILED(OidFromBer(e.content, e.length, &item.oid))) return false;
        // The critical flag is optional and defaults to false. When it is absent, the OCTET STRING
        // read below relies on the failed Expect having left the reader in place.
        if (er.Expect(0x01, e)) {
            if (e.length != 1) return false;
            item.critical = e.content[0] != 0;
        }
        if (!er.Expect(0x04, item.value) || !er.AtEnd()) return false;
        raw.push_back(std::move(item));
    }
    // The loop ends both at the end of the list and at an element that cannot be read; AtEnd tells
    // the two apart.
    if (!r.AtEnd()) return false;
    // All the OID strings go into their final place before a pointer to one is taken below. Adding
    // a string later could reallocate the vector and move the strings, leaving the pszObjId
    // pointers dangling.
    el.extensionOids.reserve(raw.size());
    for (const Raw& item : raw)
        el.extensionOids.push_back(item.oid);
    for (size_t i = 0; i < raw.size(); ++i) {
        el.extensions.push_back(CERT_EXTENSION{el.extensionOids[i].data(), raw[i].critical ? 1 : 0,
                                               Blob(raw[i].value.content, raw[i].value.length)});
    }
    return true;
}

// Fills the element's CERT_INFO from its DER; every blob points into el.der.
bool ParseCertificate(CertElement& el)
{
    // The outer SEQUENCE has to fill el.der exactly. The fields are then read in their fixed
    // order, with optional ones tried by tag, so these reads cannot be reordered.
    DerReader top(el.der.data(), el.der.size());
    DerElement cert, tbs, e;
    if (!top.Expect(0x30, cert) || !top.AtEnd()) return false;
    DerReader cr(cert);
    if (!cr.Expect(0x30, tbs)) return false;
    DerReader r(tbs);
    CERT_INFO& info = el.info;
    info.dwVersion = 0;
    // The version is wrapped in an explicit [0] tag and is one less than the usual name: 2 means
    // v3. A certificate without the field is v1, which is the 0 set above.
    if (r.Expect(0xA0, e)) {
        DerReader vr(e);
        DerElement v;
        if (!vr.Expect(0x02, v) || v.length != 1 || v.content[0] > 2) return false;
        info.dwVersion = v.content[0];
    }
    if (!r.Expect(0x02, e) || e.length == 0) return false;
    el.serial.assign(e.content, e.content + e.length);
    // DER stores the serial number with its most significant byte first, while a
    // CRYPT_INTEGER_BLOB has the least significant first: 01 02 03 becomes 03 02 01. The blob
    // therefore points at this reversed copy and not into el.der.
    std::reverse(el.serial.begin(), el.serial.end());
    info.SerialNumber = Blob(el.serial.data(), el.serial.size());
    if (!r.Expect(0x30, e) || !ParseAlgorithm(e, el.signatureOid, info.SignatureAlgorithm)) {
        return false;
    }
    // The pointer refers to the element's own string, so that string must not be changed, and the
    // element must not be moved, once this is set.
    info.SignatureAlgorithm.pszObjId = el.signatureOid.data();
    if (!r.Expect(0x30, e)) return false;
    // Names are kept with their SEQUENCE header, which is the form ParseName expects when the name
    // is later turned into text.
    info.Issuer = Blob(e.start, e.encodedLength);
    DerElement validity, t1, t2;
    if (!r.Expect(0x30, validity)) return false;
    DerReader vr(validity);
    if (!vr.Next(t1) || !vr.Next(t2) || !vr.AtEnd() || !ParseTime(t1, info.NotBefore) ||
        !ParseTime(t2, info.NotAfter)) {
        return false;
    }
    if (!r.Expect(0x30, e)) return false;
    info.Subject = Blob(e.start, e.encodedLength);
    DerElement spki, alg, bits;
    if (!r.Expect(0x30, spki)) return false;
    DerReader sr(spki);
    if (!sr.Expect(0x30, alg) ||
        !ParseAlgorithm(alg, el.publicKeyOid, info.SubjectPublicKeyInfo.Algorithm) ||
        !sr.Expect(0x03, bits) || !BitBlob(bits, info.SubjectPublicKeyInfo.PublicKey) ||
        !sr.AtEnd()) {
        return false;
    }
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = el.publicKeyOid.data();
    // The unique identifiers are implicitly tagged: 0x81 and 0x82 replace the BIT STRING tag, so
    // the content still starts with the unused-bit count. The 0xA3 of the extensions is a wrapper
    // around a complete SEQUENCE.
    if (r.Expect(0x81, e) && !BitBlob(e, info.IssuerUniqueId)) return false;
    if (r.Expect(0x82, e) && !BitBlob(e, info.SubjectUniqueId)) return false;
    if (r.Expect(0xA3, e) && !ParseExtensions(e, el)) return false;
    if (!r.AtEnd()) return false;
    // Taken after ParseExtensions has finished growing the vector, since a later push_back could
    // move the array away from rgExtension.
    info.cExtension = static_cast<DWORD>(el.extensions.size());
    info.rgExtension = el.extensions.empty() ? nullptr : el.extensions.data();
    return true;
}

// Self-relative CRYPT_KEY_PROV_INFO: seven u32 (container offset, provider offset, type,
// flags, parameter count, parameter offset, key spec), then the strings and parameters.
constexpr size_t kProvInfoHeader = 28;

// Writes the value little-endian whatever the host order: 0x01020304 becomes 04 03 02 01. The four
// bytes must already exist in the vector; nothing is grown here.
void PutU32(std::vector<BYTE>& out, size_t at, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// Appends the string as little-endian UTF-16 with its NUL and returns the offset where it starts.
// A null string appends nothing and gives 0, which cannot be a real offset because the header
// occupies the start of the blob. An empty string gets an offset of its own, so null and empty
// stay distinct.
DWORD AppendWide(std::vector<BYTE>& out, LPCWSTR s)
{
    if (s == nullptr) return 0;
    DWORD at = static_cast<DWORD>(out.size());
    for (; *s != 0; ++s) {
        out.push_back(static_cast<BYTE>(*s & 0xFF));
        out.push_back(static_cast<BYTE>(*s >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return at;
}

// Flattens the structure and what it points to into one buffer that uses offsets in place of
// pointers, so the caller's memory is not needed afterwards. ParseProvInfo reads the same layout
// back; a change to one needs the same change in the other.
std::vector<BYTE> SerializeProvInfo(const CRYPT_KEY_PROV_INFO& info)
{
    std::vector<BYTE> out(kProvInfoHeader, 0);
    PutU32(out, 8, info.dwProvType);
    PutU32(out, 12, info.dwFlags);
    PutU32(out, 24, info.dwKeySpec);
    // The string is appended before PutU32 indexes the buffer, and the header slot is given as an
    // index, so a reallocation does no harm. With a container named A, the string takes bytes 28
    // to 31 and the provider name starts at 32.
    PutU32(out, 0, AppendWide(out, info.pwszContainerName));
    PutU32(out, 4, AppendWide(out, info.pwszProvName));
    if (info.cProvParam > 0 && info.rgProvParam != nullptr) {
        size_t table = out.size();
        // The whole table of 16-byte entries is reserved first, so that the parameter data can be
        // appended behind it while entries are filled in. With both strings null and two
        // parameters, the table is at 28 and the first data at 60.
        out.resize(table + 16 * info.cProvParam, 0);
        for (DWORD i = 0; i < info.cProvParam; ++i) {
            const CRYPT_KEY_PROV_PARAM& param = info.rgProvParam[i];
            size_t data = out.size();
            if (param.cbData > 0 && param.pbData != nullptr) {
                out.insert(out.end(), param.pbData, param.pbData + param.cbData);
            }
            PutU32(out, table + 16 * i, param.dwParam);
            PutU32(out, table + 16 * i + 4, static_cast<DWORD>(data));
            // A null data pointer is recorded with size 0 whatever cbData says, to match the bytes
            // really appended. Its offset is then the current end of the buffer, which
            // ParseProvInfo accepts for an empty range.
            PutU32(out, table + 16 * i + 8, param.pbData != nullptr ? param.cbData : 0);
            PutU32(out, table + 16 * i + 12, param.dwFlags);
        }
        // Without parameters these two header fields keep the zeros the buffer was created with,
        // and the reader takes a count of 0 as no table.
        PutU32(out, 16, info.cProvParam);
        PutU32(out, 20, static_cast<DWORD>(table));
    }
    return out;
}

// A wide string at an offset of a serialized blob; false when it runs off the end.
bool ReadWide(const std::vector<BYTE>& blob, DWORD offset, std::u16string& s, bool& present)
{
    present = offset != 0;
    s.clear();
    if (!present) return true;
    // Reading byte pairs avoids any demand on the offset's alignment. An offset past the end skips
    // the loop, and a string whose NUL is missing runs out of it; both count as failure.
    for (size_t i = offset; i + 1 < blob.size(); i += 2) {
        char16_t c = static_cast<char16_t>(blob[i] | (blob[i + 1] << 8));
        if (c == 0) return true;
        s += c;
    }
    return false;
}

// The decoded form of the serialized blob. The two flags keep a null name apart from an empty one,
// and the parameters hold offsets into the blob, so they mean something only together with the
// blob they were read from.
struct ParsedProvInfo {
    std::u16string container, provider;
    bool hasContainer = false, hasProvider = false;
    DWORD type = 0, flags = 0, keySpec = 0;
    struct Param {
        DWORD param, offset, size, flags;
    };
    std::vector<Param> params;
};

// Checks every offset and size against the blob, so ProvInfoOut can copy without checking again.
// Parameters are appended to info, which should therefore be a fresh object.
bool ParseProvInfo(const std::vector<BYTE>& blob, ParsedProvInfo& info)
{
    if (blob.size() < kProvInfoHeader) return false;
    const BYTE* p = blob.data();
    info.type = GetU32(p + 8);
    info.flags = GetU32(p + 12);
    info.keySpec = GetU32(p + 24);
    if (!ReadWide(blob, GetU32(p), info.container, info.hasContainer) ||
        !ReadWide(blob, GetU32(p + 4), info.provider, info.hasProvider)) {
        return false;
    }
    DWORD count = GetU32(p + 16), table = GetU32(p + 20);
    // The table offset is compared first so that the subtraction cannot wrap, and the product is
    // computed in 64 bits. A blob of 60 bytes with its table at 28 has 32 bytes left, just enough
    // for two entries.
    if (count > 1024 ||
        (count > 0 && (table > blob.size() || blob.size() - table < 16ull * count))) {
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        const BYTE* q = p + table + 16 * i;
        ParsedProvInfo::Param param{GetU32(q), GetU32(q + 4), GetU32(q + 8), GetU32(q + 12)};
        // The same order of tests as for the table: the offset is known to be within the blob
        // before it is subtracted.
        if (param.offset > blob.size() || blob.size() - param.offset < param.size) return false;
        info.params.push_back(param);
    }
    return true;
}

// The CRYPT_KEY_PROV_INFO with everything it points to in one caller buffer.
BOOL ProvInfoOut(const std::vector<BYTE>& blob, void* pvData, DWORD* pcbData)
{
    ParsedProvInfo parsed;
    if (!ParseProvInfo(blob, parsed)) return Fail(CRYPT_E_BAD_ENCODE);
    // The buffer holds the structure, the parameter array, the container name, the provider name
    // and last the parameter data. The strings start at even offsets because everything before
    // them has an even size; the data comes last because its sizes may be odd.
    size_t size = sizeof(CRYPT_KEY_PROV_INFO) + parsed.params.size() * sizeof(CRYPT_KEY_PROV_PARAM);
    size_t containerAt = size;
    size += parsed.hasContainer ? (parsed.container.size() + 1) * 2 : 0;
    size_t providerAt = size;
    size += parsed.hasProvider ? (parsed.provider.size() + 1) * 2 : 0;
    size_t dataAt = size;
    for (const auto& param : parsed.params)
        size += param.size;
    if (pcbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (pvData == nullptr) {
        *pcbData = static_cast<DWORD>(size);
        return TRUE;
    }
    // A short buffer is not partly filled: the caller gets the needed size and ERROR_MORE_DATA,
    // and can call again.
    if (*pcbData < size) {
        *pcbData = static_cast<DWORD>(size);
        return Fail(ERROR_MORE_DATA);
    }
    auto* base = static_cast<BYTE*>(pvData);
    std::memset(base, 0, size);
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
    auto* params = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(base + sizeof(CRYPT_KEY_PROV_INFO));
    if (parsed.hasContainer) {
        info->pwszContainerName = reinterpret_cast<LPWSTR>(base + containerAt);
        std::memcpy(info->pwszContainerName, parsed.container.c_str(),
                    (parsed.container.size() + 1) * 2);
    }
    if (parsed.hasProvider) {
        info->pwszProvName = reinterpret_cast<LPWSTR>(base + providerAt);
        std::memcpy(info->pwszProvName, parsed.provider.c_str(), (parsed.provider.size() + 1) * 2);
    }
    info->dwProvType = parsed.type;
    info->dwFlags = parsed.flags;
    info->dwKeySpec = parsed.keySpec;
    info->cProvParam = static_cast<DWORD>(parsed.params.size());
    info->rgProvParam = parsed.params.empty() ? nullptr : params;
    size_t at = dataAt;
    for (size_t i = 0; i < parsed.params.size(); ++i) {
        const auto& param = parsed.params[i];
        params[i].dwParam = param.param;
        params[i].dwFlags = param.flags;
        params[i].cbData = param.size;
        // The pointers lead into the caller's own buffer, so it can be used after the lock and the
        // stored property are gone, but copying it elsewhere would leave them pointing at the old
        // place. Data is placed in the same order in which its sizes were added up.
        params[i].pbData = base + at;
        if (param.size > 0) std::memcpy(base + at, blob.data() + param.offset, param.size);
        at += param.size;
    }
    *pcbData = static_cast<DWORD>(size);
    return TRUE;
}

} // namespace

// One mutex for the whole process, created on first use. It is not recursive: code holding it must
// not call a function that takes it, such as GetKeyProvInfo or CertFreeCertificateContext, or it
// deadlocks.
std::mutex& CertLock()
{
    static std::mutex lock;
    return lock;
}

namespace {

// The element's fields taken from its DER and certificate object; null with the last error set
// when either is missing or does not parse.
CertElement* FinishElement(std::unique_ptr<CertElement> el)
{
    // Both decoders must accept the certificate, OpenSSL's and the one above. On failure the
    // unique_ptr frees the element.
    if (!el->x509 || !ParseCertificate(*el)) return FailNull<CertElement>(CRYPT_E_ASN1_BADTAG);
    el->context.dwCertEncodingType = X509_ASN_ENCODING;
    // The context points into the element that contains it, which is why elements live on the heap
    // and are handed on by pointer.
    el->context.pbCertEncoded = el->der.data();
    el->context.cbCertEncoded = static_cast<DWORD>(el->der.size());
    el->context.pCertInfo = &el->info;
    // Ownership passes to the caller as a raw pointer.
    return el.release();
}

} // namespace

CertElement* NewElement(const BYTE* pbDer, DWORD cbDer)
{
    if (pbDer == nullptr || cbDer == 0) return FailNull<CertElement>(CRYPT_E_ASN1_EOD);
    // The certificate is the first DER element; anything after it is not part of it.
    DerReader r(pbDer, cbDer);
    DerElement outer;
    if (!r.Expect(0x30, outer)) return FailNull<CertElement>(CRYPT_E_ASN1_BADTAG);
    auto el = std::make_unique<CertElement>();
    // Copies just the first element, header included, so the caller's buffer may go away and
    // cbCertEncoded can be smaller than the size passed in.
    el->der.assign(outer.start, outer.start + outer.encodedLength);
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = el->der.data();
    el->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(el->der.size())));
    return FinishElement(std::move(el));
}

// Copies the DER and parses it again, because the blobs of a copied CERT_INFO would still point
// into the source's buffers. Properties are not carried over here. If no reference to the shared
// certificate object can be taken, x509 stays null and FinishElement fails.
CertElement* CopyElement(const CertElement& source)
{
    auto el = std::make_unique<CertElement>();
    el->der = source.der;
    // Decoding the certificate again (its public key included) would give an equal object; the
    // decoded one is never changed, and is shared.
    if (source.x509 && X509_up_ref(source.x509.get()) == 1) el->x509.reset(source.x509.get());
    return FinishElement(std::move(el));
}

// Prefers the identifier in the certificate's own extension, whose value is an OCTET STRING inside
// the extension's. If the extension is absent or does not decode, the result is the SHA-1 of the
// public key bits, without the unused-bit count byte.
std::vector<BYTE> KeyIdentifier(const CertElement& element)
{
    const CERT_INFO& info = element.info;
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info.cExtension, info.rgExtension);
    if (ext != nullptr) {
        DerReader r(ext->Value.pbData, ext->Value.cbData);
        DerElement id;
        if (r.Expect(0x04, id)) return std::vector<BYTE>(id.content, id.content + id.length);
    }
    const CRYPT_BIT_BLOB& key = info.SubjectPublicKeyInfo.PublicKey;
    return Digest("SHA1", key.pbData, key.cbData);
}

// Decides what may enter the property map from outside: CertSetCertificateContextProperty refuses
// the other ids, while ParseSerializedElement skips them. The key spec is derived from the key
// provider info, the certificate itself is kept as der, and 0 is what the enumeration returns at
// its end.
bool IsStoredProperty(DWORD dwPropId)
{
    // A hash kept beside the certificate could name another certificate than the one it is
    // kept with; they are computed whenever asked for.
    return dwPropId != CERT_KEY_PROV_HANDLE_PROP_ID && dwPropId != CERT_KEY_SPEC_PROP_ID &&
           dwPropId != CERT_CERT_PROP_ID && dwPropId != CERT_SHA1_HASH_PROP_ID &&
           dwPropId != CERT_MD5_HASH_PROP_ID && dwPropId != 0;
}

std::vector<BYTE> SerializeElement(const CertElement& element)
{
    std::vector<BYTE> out;
    // An entry is a 12-byte header of id, the value 1 and the data length, followed by the data
    // without padding; 5 bytes of data take 17.
    auto entry = [&out](DWORD id, const std::vector<BYTE>& data) {
        size_t at = out.size();
        out.resize(at + 12);
        PutU32(out, at, id);
        PutU32(out, at + 4, 1);
        PutU32(out, at + 8, static_cast<DWORD>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    };
    for (const auto& [id, data] : element.properties)
        entry(id, data);
    // The certificate goes last, after the properties in ascending id order. The properties are
    // read without taking CertLock here.
    entry(CERT_CERT_PROP_ID, element.der);
    return out;
}

CertElement* ParseSerializedElement(const BYTE* pb, size_t cb)
{
    // Only the low 24 bits of an id or a length have ever carried anything; a reader that
    // masks them and one that does not must not see different certificates, so an element
    // with higher bits, or with a second certificate, is refused whole.
    constexpr DWORD kHighBits = 0xFF000000;
    std::map<DWORD, std::vector<BYTE>> properties;
    const BYTE* der = nullptr;
    size_t cbDer = 0;
    size_t at = 0;
    while (at < cb) {
        // Also covers a null pointer with a non-zero size. With cb 0 the loop does not run, and
        // the missing certificate is reported after it.
        if (pb == nullptr || cb - at < 12) return FailNull<CertElement>(CRYPT_E_FILE_ERROR);
        DWORD id = GetU32(pb + at), length = GetU32(pb + at + 8);
        at += 12;
        if ((id & kHighBits) != 0 || (length & kHighBits) != 0)
            return FailNull<CertElement>(CRYPT_E_BAD_ENCODE);
        if (cb - at < length) return FailNull<CertElement>(CRYPT_E_FILE_ERROR);
        if (id == CERT_CERT_PROP_ID) {
            if (der != nullptr) return FailNull<CertElement>(CRYPT_E_BAD_ENCODE);
            // Still points into the caller's buffer; NewElement makes the copy.
            der = pb + at;
            cbDer = length;
        } else if (IsStoredProperty(id)) {
            // If an id occurs twice, the later entry replaces the earlier one.
            properties[id].assign(pb + at, pb + at + length);
        }
        at += length;
    }
    if (der == nullptr) return FailNull<CertElement>(CRYPT_E_FILE_ERROR);
    CertElement* el = NewElement(der, static_cast<DWORD>(cbDer));
    // Properties are attached once the certificate has parsed, so a failure leaves nothing behind.
    if (el != nullptr) el->properties = std::move(properties);
    return el;
}

// The returned object is borrowed: no reference is added, so it must not be freed and is good only
// while the context lives.
X509* CertX509(PCCERT_CONTEXT pCertContext)
{
    return pCertContext == nullptr ? nullptr : ElementOf(pCertContext)->x509.get();
}

// Takes CertLock itself, so the caller must not hold it, and needs a non-null context. When the
// property is missing or malformed it returns false and leaves info untouched.
bool GetKeyProvInfo(PCCERT_CONTEXT pCertContext, KeyProvInfo& info)
{
    std::lock_guard<std::mutex> guard(CertLock());
    const CertElement* el = ElementOf(pCertContext);
    auto it = el->properties.find(CERT_KEY_PROV_INFO_PROP_ID);
    ParsedProvInfo parsed;
    if (it == el->properties.end() || !ParseProvInfo(it->second, parsed)) return false;
    info.container = parsed.container;
    info.provider = parsed.provider;
    info.provType = parsed.type;
    info.flags = parsed.flags;
    info.keySpec = parsed.keySpec;
    return true;
}

} // namespace crypt_detail

using namespace crypt_detail;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded)
{
    // Other encoding bits may be set as well; the X.509 one has to be among them.
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) return FailNull<CERT_CONTEXT>(E_INVALIDARG);
    CertElement* el = NewElement(pbCertEncoded, cbCertEncoded);
    return el == nullptr ? nullptr : &el->context;
}

// Returns the same pointer with one more reference, not a copy, so a property set through one
// holder is seen by the others. Each call needs its own CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(CertLock());
    RetainContext(ElementOf(pCertContext));
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext == nullptr) return TRUE;
    std::lock_guard<std::mutex> guard(CertLock());
    ReleaseContext(ElementOf(pCertContext));
    return TRUE;
}

// Two certificates count as the same when issuer and serial number match byte for byte; the other
// fields are not looked at. Two encodings of one name that read alike still differ. The length
// test keeps memcmp away from empty blobs, whose pointer may be null.
BOOL CertCompareCertificate(DWORD /*dwCertEncodingType*/, PCCERT_INFO pCertId1,
                            PCCERT_INFO pCertId2)
{
    if (pCertId1 == nullptr || pCertId2 == nullptr) return FALSE;
    auto same = [](const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
        return a.cbData == b.cbData &&
               (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
    };
    return same(pCertId1->Issuer, pCertId2->Issuer) &&
                   same(pCertId1->SerialNumber, pCertId2->SerialNumber)
               ? TRUE
               : FALSE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData)
{
    if (pCertContext == nullptr || !IsStoredProperty(dwPropId)) return Fail(E_INVALIDARG);
    std::vector<BYTE> value;
    // A null pvData means delete. A blob of length 0 is different: it stores a property that
    // exists and is empty. The value is built before the lock is taken.
    if (pvData != nullptr) {
        if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            value = SerializeProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
        } else {
            const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
            if (blob->cbData > 0 && blob->pbData == nullptr) return Fail(E_INVALIDARG);
            if (blob->cbData > 0) value.assign(blob->pbData, blob->pbData + blob->cbData);
        }
    }
    std::lock_guard<std::mutex> guard(CertLock());
    CertElement* el = ElementOf(pCertContext);
    // The whole map is saved so that a failed write can be undone, whether the change was a new
    // value, a replacement or a deletion.
    std::map<DWORD, std::vector<BYTE>> previous = el->properties;
    if (pvData == nullptr) {
        el->properties.erase(dwPropId);
    } else {
        el->properties[dwPropId] = std::move(value);
    }
    if ((dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) == 0) {
        // Runs with CertLock held, so no other thread can see the new value through these
        // functions before it is either persisted or rolled back.
        DWORD dwError = PersistElement(el);
        if (dwError != ERROR_SUCCESS) {
            el->properties = std::move(previous); // the store and the context stay alike
            return Fail(dwError);
        }
    }
    return TRUE;
}

// A stored property wins; the key spec, the hashes and the key identifier are worked out when the
// map has no entry. A key identifier that was set explicitly therefore hides the computed one.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData)
{
    if (pCertContext == nullptr || pcbData == nullptr) return Fail(E_INVALIDARG);
    auto* pb = static_cast<BYTE*>(pvData);
    std::vector<BYTE> value;
    {
        // The lock covers the lookup and the copy into value. Key provider info is written to the
        // caller's buffer while it is still held, because ProvInfoOut reads the stored blob
        // directly.
        std::lock_guard<std::mutex> guard(CertLock());
        const CertElement* el = ElementOf(pCertContext);
        auto it = el->properties.find(dwPropId);
        if (it != el->properties.end()) {
            if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID)
                return ProvInfoOut(it->second, pvData, pcbData);
            value = it->second;
        } else if (dwPropId == CERT_KEY_SPEC_PROP_ID) {
            auto info = el->properties.find(CERT_KEY_PROV_INFO_PROP_ID);
            ParsedProvInfo parsed;
            if (info == el->properties.end() || !ParseProvInfo(info->second, parsed)) {
                return Fail(CRYPT_E_NOT_FOUND);
            }
            return CopyOutDword(parsed.keySpec, pb, pcbData);
        } else if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
            value = Digest("SHA1", el->der.data(), el->der.size());
        } else if (dwPropId == CERT_MD5_HASH_PROP_ID) {
            value = Digest("MD5", el->der.data(), el->der.size());
        } else if (dwPropId == CERT_KEY_IDENTIFIER_PROP_ID) {
            value = KeyIdentifier(*el);
        } else {
            return Fail(CRYPT_E_NOT_FOUND);
        }
    }
    return CopyOut(value, pb, pcbData);
}

// Start with 0 and pass back the last id until 0 returns: with properties 2 and 11 the results are
// 2, 11, 0. Since upper_bound looks for the next larger id, deleting the current property does not
// upset the walk. Computed values such as the hashes are not listed.
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId)
{
    if (pCertContext == nullptr) return 0;
    std::lock_guard<std::mutex> guard(CertLock());
    const CertElement* el = ElementOf(pCertContext);
    auto it = el->properties.upper_bound(dwPropId);
    return it == el->properties.end() ? 0 : it->first;
}

// Returns a pointer into the caller's array, to be used no longer than the array. The first exact
// match of the OID text wins. A count of 0 with a null array is valid and gives CRYPT_E_NOT_FOUND.
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[])
{
    if (pszObjId == nullptr || (cExtensions > 0 && rgExtensions == nullptr)) {
        return FailNull<CERT_EXTENSION>(E_INVALIDARG);
    }
    for (DWORD i = 0; i < cExtensions; ++i) {
        if (rgExtensions[i].pszObjId != nullptr &&
            std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) {
            return &rgExtensions[i];
        }
    }
    return FailNull<CERT_EXTENSION>(CRYPT_E_NOT_FOUND);
}

// Gives -1 before the validity period, 1 after it and 0 within it; both end points count as valid.
// A null time means now, but pCertInfo must not be null.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, PCCERT_INFO pCertInfo)
{
    FILETIME now;
    if (pTimeToVerify == nullptr) {
        GetSystemTimeAsFileTime(&now);
        pTimeToVerify = &now;
    }
    if (CompareFileTime(pTimeToVerify, &pCertInfo->NotBefore) < 0) return -1;
    if (CompareFileTime(pTimeToVerify, &pCertInfo->NotAfter) > 0) return 1;
    return 0;
}
