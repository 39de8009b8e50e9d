/*
 * Exercises the parsing, writing and token lookup of seal records: five length-prefixed items
 * (image, user, organization, description, certificate subject) followed by two 8-byte dates. The
 * parser tests feed encoded bytes in and compare the resulting SealInfo with an Expected; the
 * writer tests go the other way and require the same bytes back. PNG records carry UTF-8 texts,
 * whereas GIF records carry code page 936 texts that the parser converts. The token tests plant
 * records on a SoftHSM token, load the module and then search it, several of them checking that
 * the session entry is 0 again afterwards.
 */
#include "sdk/access/SealDataOperation.h"

#include "sdk/access/PKCS11Kernel.h"
#include "tests/support/SealRecords.h"
#include "tests/support/SoftHsmToken.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A record counts as too short when a stored length or the dates reach past its end, and as no
// seal when its image is neither GIF nor PNG. The third code is what the lookup answers when no
// object on the token carries the label asked for.
constexpr ErrorCode kRecordTooShort = ZELVANE_HR(0x8007000B);
constexpr ErrorCode kNotASeal = ZELVANE_HR(0x8007065E);
constexpr ErrorCode kSealNotExist = ZELVANE_HR(0xA0071607);

const std::string kGif = "GIF89a\x01\x00\x01\x00\x80\x00\x00;";
// The literal contains zero bytes, so its length is passed explicitly: 8 signature bytes, 4 length
// bytes and the 4 letters IHDR make 16. Without it the string would end at the first zero, after 8
// bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);

// Code page 936 bytes of the texts, as `iconv -f UTF-8 -t GBK` gives them.
const std::string kGbkUser = "\xd5\xc5\xc8\xfd"; // 张三
const std::string kGbkOrganization =
    "\xd6\xd0\xb9\xfa\xd3\xa1\xd5\xc2\xb9\xab\xcb\xbe"; // 中国印章公司
const std::string kGbkDescription = "\xba\xcf\xcd\xac\xd7\xa8\xd3\xc3\xd5\xc2"; // 合同专用章
const std::string kGbkSubject = "CN=\xd5\xc5\xc8\xfd,O=\xd6\xd0\xb9\xfa"; // CN=张三,O=中国

constexpr DATE kFrom = kSealValidFrom;
constexpr DATE kTo = kSealValidTo;

using Record = SealRecord;
// The cut takes bytes off the end of the encoded record. The dates fill the last 16 bytes, so a
// cut of 8 leaves just the first date, and a cut of 9 leaves 7 bytes after the subject.
Bytes Encode(const Record& r, size_t cut = 0)
{
    return EncodeSealRecord(r, cut);
}

// Lengths stand beside the texts because they cannot be derived from them: for a GIF seal the
// length follows the stored bytes while the text is the converted UTF-8.
struct Expected {
    DWORD dwVersion;
    std::string image;
    std::string user;
    DWORD dwUserLength;
    std::string organization;
    DWORD dwOrganizationLength;
    std::string description;
    DWORD dwDescriptionLength;
    std::string subject;
    DWORD dwSubjectLength;
    DATE from, to;
};

// A text buffer holds the UTF-8 text up to a zero, and at least its stored length + 1 bytes
// (the copy of that many bytes is where AddressSanitizer would catch a short buffer).
void ExpectText(const char* pszBuffer, DWORD dwLength, const std::string& text, DWORD dwExpected)
{
    // A failed ASSERT returns from this helper alone, which keeps the null pointer from being read
    // below while ExpectSeal still goes on to the other fields.
    ASSERT_NE(nullptr, pszBuffer);
    EXPECT_EQ(dwExpected, dwLength);
    std::string covered(pszBuffer, dwLength + 1);
    EXPECT_EQ(text, std::string(pszBuffer));
}

void ExpectSeal(const SealInfo& info, const Expected& e)
{
    EXPECT_EQ(e.dwVersion, info.dwVersion);
    // The sizes must agree before the memcmp, which reads as many bytes of the seal's image as the
    // expected image has.
    ASSERT_EQ(e.image.size(), info.dwImageLength);
    EXPECT_EQ(0, std::memcmp(e.image.data(), info.lpImageData.get(), e.image.size()));
    ExpectText(info.lpUser.get(), info.dwUserLength, e.user, e.dwUserLength);
    ExpectText(info.lpOrganization.get(), info.dwOrganizationLength, e.organization,
               e.dwOrganizationLength);
    ExpectText(info.lpDescription.get(), info.dwDescriptionLength, e.description,
               e.dwDescriptionLength);
    ExpectText(info.lpCertSubjectDN.get(), info.dwCertSubjectDNLength, e.subject,
               e.dwSubjectLength);
    EXPECT_EQ(e.from, info.dtValidFrom);
    EXPECT_EQ(e.to, info.dtValidTo);
    EXPECT_EQ(0u, info.dwReservedLength);
    EXPECT_EQ(nullptr, info.lpReserved);
}

// No dates are passed here, and the record then gets kFrom and kTo, the dates kPngSeal expects.
const Record kPngRecord =
    MakeSealRecord(kPng, "张三", "中国印章公司", "合同专用章", "CN=张三,O=中国");
const Expected kPngSeal = {SEAL_VERSION_PNG, kPng, "张三",           6,  "中国印章公司", 18,
                           "合同专用章",     15,   "CN=张三,O=中国", 18, kFrom,          kTo};
const Record kGifRecord =
    MakeSealRecord(kGif, kGbkUser, kGbkOrganization, kGbkDescription, kGbkSubject);
// GIF lengths count the stored code page 936 bytes, 2 per Chinese character: the user is 4 here
// and 6 in the PNG seal. The subject has 14 stored bytes plus 1 for the space added after its
// comma, hence 15. Both dates are 0 because the parser leaves a GIF record's dates unread.
const Expected kGifSeal = {SEAL_VERSION_GIF,  kGif, "张三", 4, "中国印章公司", 12, "合同专用章", 10,
                           "CN=张三, O=中国", 15,   0,      0};

// Takes the record by value, so the shared constant keeps its own user and a test can tell several
// otherwise equal seals apart by this field.
Record WithUser(Record r, const std::string& user)
{
    r.user = user;
    return r;
}

ErrorCode Parse(SealInfo& info, const Bytes& record)
{
    return ParseSealData(&info, record.data(), static_cast<DWORD>(record.size()));
}

TEST(ParseSealData, DecodesBothVersionsFieldByField)
{
    Record gifAbc = MakeSealRecord(kGif, "u", "o", "d", "CN=abc,O=def");
    Record gifZero = kGifRecord;
    // The explicit 5 keeps the zero and the two letters after it in the record. The parsed text
    // then ends at "ab", yet the reported length stays 5.
    gifZero.user = std::string("ab\0cd", 5);
    struct Case {
        const char* what;
        Bytes record;
        Expected expected;
    } cases[] = {
        {"PNG, exactly L1 + ... + L5 + 36 bytes", Encode(kPngRecord), kPngSeal},
        {"PNG with bytes after the dates",
         Encode(MakeSealRecord(kPng, "张三", "中国印章公司", "合同专用章", "CN=张三,O=中国", kFrom,
                               kTo, "xyz")),
         kPngSeal},
        {"GIF in code page 936, dates present but unread", Encode(kGifRecord), kGifSeal},
        {"GIF with only 8 bytes after the subject",
         Encode(gifAbc, 8),
         {SEAL_VERSION_GIF, kGif, "u", 1, "o", 1, "d", 1, "CN=abc, O=def", 13, 0, 0}},
        {"GIF text cut at a zero keeps its stored length",
         Encode(gifZero),
         {SEAL_VERSION_GIF, kGif, "ab", 5, "中国印章公司", 12, "合同专用章", 10, "CN=张三, O=中国",
          15, 0, 0}},
        {"PNG signature alone and empty texts",
         Encode(MakeSealRecord("\x89PNG", "", "", "", "", 1.25, -2.5)),
         {SEAL_VERSION_PNG, "\x89PNG", "", 0, "", 0, "", 0, "", 0, 1.25, -2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh SealInfo for each case, so that no field left by an earlier record can make a
        // later comparison pass.
        SealInfo info;
        ASSERT_EQ(VELM_OK, Parse(info, c.record));
        ExpectSeal(info, c.expected);
    }
}

TEST(ParseSealData, RefusesMalformedRecordsAndLeavesTheRecordAsItWas)
{
    // The image length of 2 covers just "GI", and the F belongs to the user length that follows.
    // The answer is "not a seal" rather than "too short", which shows that the image is judged
    // before the user length (70, with no bytes behind it) is looked at.
    Bytes gi = {2, 0, 0, 0, 'G', 'I', 'F', 0, 0, 0}; // "GI", then a length whose first byte is F
    Bytes longImage = {0xFF, 0xFF, 0xFF, 0xFF, 'G', 'I', 'F'};
    // The user length is the largest 32-bit value. Adding even the 4 bytes of a length field to it
    // would wrap round to 3, so the bounds check has to hold without relying on such a sum.
    Bytes longUser = {3, 0, 0, 0, 'G', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    Bytes noSubject = Encode(kPngRecord);
    // Takes off the two dates (16 bytes), the subject's length field (4) and the subject itself,
    // so the record ends exactly where the description does.
    noSubject.resize(noSubject.size() - 16 - 4 - kPngRecord.subject.size());
    struct Case {
        const char* what;
        Bytes record;
        ErrorCode code;
    } cases[] = {
        {"four zero bytes: an empty image", {0, 0, 0, 0}, kNotASeal},
        {"only the image's own bytes are looked at", gi, kNotASeal},
        {"neither GIF nor PNG", Encode(MakeSealRecord("\xff\xd8\xff\xe0JFIF", "", "", "", "")),
         kNotASeal},
        {"three bytes", {1, 0, 0}, kRecordTooShort},
        {"image length past the end", longImage, kRecordTooShort},
        {"user length 0xFFFFFFFF", longUser, kRecordTooShort},
        {"no subject length", noSubject, kRecordTooShort},
        {"PNG one byte short", Encode(kPngRecord, 1), kRecordTooShort},
        {"PNG without the second date", Encode(kPngRecord, 8), kRecordTooShort},
        {"PNG fifteen bytes short", Encode(kPngRecord, 15), kRecordTooShort},
        {"GIF with 7 bytes after the subject", Encode(kGifRecord, 9), kRecordTooShort},
    };
    // Filled once with a good record and then reused for every refusal: each case must return its
    // code and leave all of these fields as they were, so a parser may not write to the output
    // until the whole record has been accepted.
    SealInfo info;
    ASSERT_EQ(VELM_OK, Parse(info, Encode(kPngRecord)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.code, Parse(info, c.record));
        ExpectSeal(info, kPngSeal);
    }
    const BYTE one = 1;
    // A null record, a size of 0 and a null output are caller errors and get E_INVALIDARG, apart
    // from the codes for bad record contents.
    EXPECT_EQ(E_INVALIDARG, ParseSealData(&info, nullptr, 4));
    EXPECT_EQ(E_INVALIDARG, ParseSealData(&info, &one, 0));
    EXPECT_EQ(E_INVALIDARG, ParseSealData(nullptr, &one, 1));
}

TEST(SealDataOperation, ImageTypeIsReadFromTheImageAlone)
{
    // GIF is matched on the first three bytes, PNG on bytes 1 to 3 with the first byte ignored:
    // "xPNG" passes, while "PNG!" fails because its letters start one place too early. Fewer bytes
    // than the match needs give the unknown type.
    struct Case {
        std::string image;
        DWORD type;
    } cases[] = {
        {"GIF", IMAGETYPE_GIF},      {"GIF89a", IMAGETYPE_GIF}, {"GI", IMAGETYPE_UNKNOWN},
        {"\x89PNG", IMAGETYPE_PNG},  {"xPNG", IMAGETYPE_PNG},   {"\x89PN", IMAGETYPE_UNKNOWN},
        {"PNG!", IMAGETYPE_UNKNOWN}, {"", IMAGETYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(c.type, GetImageType(reinterpret_cast<const BYTE*>(c.image.data()),
                                       static_cast<DWORD>(c.image.size())));
    }
    EXPECT_EQ(IMAGETYPE_UNKNOWN, GetImageType(nullptr, 3));
}

TEST(SealDataOperation, EveryCommaGetsASpace)
{
    // The space is added without looking at what follows, so a comma that already has one ends up
    // with two. Running the function twice on the same text would therefore widen it again.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"CN=abc,O=def,C=CN", "CN=abc, O=def, C=CN"},
        {"CN=abc, O=def", "CN=abc,  O=def"},
        {",,", ", , "},
        {"no comma", "no comma"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        AddWhileSpaceDelimiter(text);
        EXPECT_EQ(c.out, text);
    }
}

TEST(SealDataOperation, CodePage936BecomesUtf8)
{
    struct Case {
        std::string gbk, utf8;
    } cases[] = {
        {kGbkUser, "张三"},
        {kGbkSubject, "CN=张三,O=中国"},
        {"CN=abc", "CN=abc"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::unique_ptr<char[]> utf8;
        // Starts at a value no case expects, so the empty text proves that the size is really
        // written as 0. The size leaves out the terminating zero.
        size_t cb = 99;
        ASSERT_EQ(VELM_OK, LocalCharSetToUTF8(c.gbk.c_str(), &utf8, &cb));
        EXPECT_EQ(c.utf8, std::string(utf8.get()));
        EXPECT_EQ(c.utf8.size(), cb);
    }
}

TEST(SealDataOperation, CleanupEmptiesARecord)
{
    SealInfo info;
    ASSERT_EQ(VELM_OK, Parse(info, Encode(kPngRecord)));
    CleanupSealInfo(&info);
    EXPECT_EQ(0u, info.dwVersion);
    EXPECT_EQ(nullptr, info.lpImageData);
    EXPECT_EQ(nullptr, info.lpCertSubjectDN);
    EXPECT_EQ(0, info.dtValidFrom);
    CleanupSealInfo(nullptr);
}

// Uses EXPECT because ASSERT needs a function that returns void. When the writer fails, the result
// is an empty vector, which then differs from the expected bytes instead of reading a null buffer.
Bytes Create(const SealInfo& info)
{
    DWORD cb = 0;
    std::unique_ptr<BYTE[]> record;
    EXPECT_EQ(VELM_OK, CreateSealData(&cb, &info, &record));
    return record ? Bytes(record.get(), record.get() + cb) : Bytes();
}

TEST(CreateSealData, EmptyItemsGiveTwentyZeroBytesAndTheDates)
{
    SealInfo info;
    info.dtValidFrom = kFrom;
    info.dtValidTo = kTo;
    EXPECT_EQ(Encode(MakeSealRecord("", "", "", "", "")), Create(info));
    // Five length fields of 4 bytes and two dates of 8 make 36, the least a written record can
    // have.
    EXPECT_EQ(36u, Create(info).size());
}

// A SealInfo holding the record's items as stored (code page 936 texts for a GIF record).
SealInfo InfoOf(const Record& r)
{
    SealInfo info;
    // Works for both the byte buffer of the image and the char buffers of the texts by taking the
    // element type from the pointer. One extra zeroed element ends each text; the length does not
    // count it.
    auto copy = [](const std::string& text, DWORD& length, auto& buffer) {
        using T = typename std::remove_reference_t<decltype(buffer)>::element_type;
        length = static_cast<DWORD>(text.size());
        buffer.reset(new T[text.size() + 1]());
        std::memcpy(buffer.get(), text.data(), text.size());
    };
    copy(r.image, info.dwImageLength, info.lpImageData);
    copy(r.user, info.dwUserLength, info.lpUser);
    copy(r.organization, info.dwOrganizationLength, info.lpOrganization);
    copy(r.description, info.dwDescriptionLength, info.lpDescription);
    copy(r.subject, info.dwCertSubjectDNLength, info.lpCertSubjectDN);
    info.dtValidFrom = r.from;
    info.dtValidTo = r.to;
    return info;
}

TEST(CreateSealData, RecordsComeBackThroughTheReader)
{
    struct Case {
        const char* what;
        Record record;
        Expected expected;
    } cases[] = {
        {"PNG with dates", kPngRecord, kPngSeal},
        {"GIF in code page 936", kGifRecord, kGifSeal},
        {"PNG signature alone and empty texts",
         MakeSealRecord("\x89PNG", "", "", "", "", 1.25, -2.5),
         {SEAL_VERSION_PNG, "\x89PNG", "", 0, "", 0, "", 0, "", 0, 1.25, -2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The writer stores the texts as it gets them and converts nothing, so a GIF seal needs
        // its code page 936 bytes here. Reading the result back then gives UTF-8 texts and zero
        // dates.
        Bytes record = Create(InfoOf(c.record));
        EXPECT_EQ(Encode(c.record), record);
        SealInfo info;
        ASSERT_EQ(VELM_OK, Parse(info, record));
        ExpectSeal(info, c.expected);
    }
    // What the reader gives of a PNG record is written back byte for byte.
    SealInfo png;
    ASSERT_EQ(VELM_OK, Parse(png, Encode(kPngRecord)));
    EXPECT_EQ(Encode(kPngRecord), Create(png));
}

// ParseSealData would not do for a GIF record here: it converts the texts, adds spaces to the
// subject and drops the dates. The as-stored reader keeps all three as they are, so the writer can
// reproduce the bytes.
TEST(CreateSealData, EitherVersionReadAsStoredIsWrittenBackByteForByte)
{
    Record gifShort = kGifRecord;
    gifShort.to = 0;
    for (const Record& r : {kPngRecord, kGifRecord}) {
        SCOPED_TRACE(r.image.substr(1, 3));
        Bytes stored = Encode(r);
        SealInfo info;
        ASSERT_EQ(VELM_OK,
                  ParseSealDataAsStored(&info, stored.data(), static_cast<DWORD>(stored.size())));
        EXPECT_EQ(stored, Create(info));
    }
    // A GIF record with one date only (the reader takes it) comes back with a second date of 0.
    Bytes oneDate = Encode(kGifRecord, 8);
    SealInfo info;
    ASSERT_EQ(VELM_OK,
              ParseSealDataAsStored(&info, oneDate.data(), static_cast<DWORD>(oneDate.size())));
    EXPECT_EQ(Encode(gifShort), Create(info));
    // One byte less leaves 7 after the subject, below the 8 that a GIF record must have in this
    // reader too.
    EXPECT_EQ(kRecordTooShort,
              ParseSealDataAsStored(&info, oneDate.data(), static_cast<DWORD>(oneDate.size() - 1)));
}

TEST(CreateSealData, RefusesARecordItCannotWriteAndLeavesTheOutputsAlone)
{
    DWORD cb = 5;
    std::unique_ptr<BYTE[]> record;
    SealInfo missing;
    missing.dwUserLength = 3; // and no buffer
    EXPECT_EQ(E_INVALIDARG, CreateSealData(&cb, &missing, &record));
    EXPECT_EQ(E_INVALIDARG, CreateSealData(&cb, nullptr, &record));
    SealInfo huge;
    huge.lpImageData.reset(new BYTE[1]);
    // In 32 bits this length plus the 36 fixed bytes wraps round to 20, so a plain sum would lead
    // to a tiny buffer and a huge copy. The image buffer really holds 1 byte.
    huge.dwImageLength = 0xFFFFFFF0u; // never read: the size check comes first
    EXPECT_EQ(E_INVALIDARG, CreateSealData(&cb, &huge, &record));
    EXPECT_EQ(5u, cb);
    EXPECT_EQ(nullptr, record);
}

class SealsOnSoftHsm : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // token that is not ready.
    void SetUp() override { ASSERT_TRUE(m_token.Ready()); }
    void LoadModule()
    {
        ASSERT_EQ(VELM_OK,
                  CkInitialize(&m_module.hModuleHandle, kSoftHsmModuleW, &m_module.stKeyContext));
    }
    // The session entry of the module's first slot: every reader closes what it opens.
    CK_SESSION_HANDLE OpenSession()
    {
        // The tests expect 0 here after a lookup, whether it succeeded or was refused; any other
        // value is a session left open.
        return GetItemFromModuleHandle(m_module.hModuleHandle)->CkSessionList[0];
    }

    // Members are destroyed in reverse order, so the module goes before the token it was loaded to
    // read. Keep this declaration order.
    SoftHsmToken m_token;
    ModuleInfo m_module;
};

TEST_F(SealsOnSoftHsm, RecordsPlantedWithPkcs11ToolComeBackFieldByField)
{
    Bytes longUser = {3, 0, 0, 0, 'G', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    ASSERT_TRUE(m_token.PlantDataObject({0, 0, 0, 0}));
    ASSERT_TRUE(m_token.PlantDataObject(longUser));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(kGifRecord)));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(kPngRecord)));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(WithUser(kPngRecord, "other")), "Other"));
    LoadModule();

    // The values as the kernel reads them, each judged by the parser.
    CK_SESSION_HANDLE hSession = 0;
    ASSERT_EQ(VELM_OK, CkConnect(&hSession, m_module.hModuleHandle, kUserPin));
    CkObjectList objects;
    ASSERT_EQ(VELM_OK, CkEnumerateDataObjects("Label0000", hSession, &objects));
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));
    // A multiset, because the token may list the objects in an order other than the planting
    // order, and because two of the four must give the same code.
    std::multiset<ErrorCode> codes;
    for (const CkObject& object : objects) {
        const CkAttribute& value = object.Attributes[CK_DATA_VALUE_INDEX];
        SealInfo info;
        codes.insert(
            ParseSealData(&info, value.pValue.get(), static_cast<DWORD>(value.ulValueLen)));
    }
    EXPECT_EQ((std::multiset<ErrorCode>{VELM_OK, VELM_OK, kNotASeal, kRecordTooShort}), codes);

    SealInfo seals[MAX_SEAL_INFO_COUNT];
    UINT nCount = 0;
    ASSERT_EQ(VELM_OK,
              GetAllSealInfo(seals, kUserPin, m_module.hModuleHandle, "Label0000", &nCount));
    ASSERT_EQ(2u, nCount);
    // Looked up by version since the order of the two seals is not assumed. The size check below
    // also proves that the versions differ, without which one of the lookups would yield a null
    // pointer.
    std::map<DWORD, const SealInfo*> byVersion = {{seals[0].dwVersion, &seals[0]},
                                                  {seals[1].dwVersion, &seals[1]}};
    ASSERT_EQ(2u, byVersion.size());
    {
        SCOPED_TRACE("GIF");
        ExpectSeal(*byVersion[SEAL_VERSION_GIF], kGifSeal);
    }
    {
        SCOPED_TRACE("PNG");
        ExpectSeal(*byVersion[SEAL_VERSION_PNG], kPngSeal);
    }
    // Two seals were found, so the third slot must still be empty: the objects that failed to
    // parse take up no place in the array.
    EXPECT_EQ(0u, seals[2].dwVersion);

    // Without a label the fifth object counts too.
    ASSERT_EQ(VELM_OK, GetAllSealInfo(seals, kUserPin, m_module.hModuleHandle, nullptr, &nCount));
    EXPECT_EQ(3u, nCount);
    EXPECT_EQ(0u, OpenSession());
}

TEST_F(SealsOnSoftHsm, TheFirstSealInTokenOrderIsTakenPastObjectsThatAreNone)
{
    ASSERT_TRUE(m_token.PlantDataObject({0, 0, 0, 0}));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(WithUser(kPngRecord, "one"))));
    // A bare PNG file is no record: its first four bytes, read as a little-endian length, give
    // 0x474E5089, far beyond the 16 bytes there are.
    ASSERT_TRUE(m_token.PlantDataObject(Bytes(kPng.begin(), kPng.end())));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(WithUser(kPngRecord, "two"))));
    LoadModule();

    // The token's own order decides which seal is the first.
    CK_SESSION_HANDLE hSession = 0;
    ASSERT_EQ(VELM_OK, CkConnect(&hSession, m_module.hModuleHandle, kUserPin));
    CkObjectList objects;
    ASSERT_EQ(VELM_OK, CkEnumerateDataObjects(nullptr, hSession, &objects));
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));
    std::string first;
    for (const CkObject& object : objects) {
        const CkAttribute& value = object.Attributes[CK_DATA_VALUE_INDEX];
        SealInfo info;
        if (ParseSealData(&info, value.pValue.get(), static_cast<DWORD>(value.ulValueLen)) ==
            VELM_OK) {
            first = info.lpUser.get();
            break;
        }
    }
    ASSERT_FALSE(first.empty());

    SealInfo seal;
    ASSERT_EQ(VELM_OK, GetSealInfo(&seal, m_module.hModuleHandle, kUserPin));
    EXPECT_EQ(first, std::string(seal.lpUser.get()));
    EXPECT_EQ(0u, OpenSession());
}

TEST_F(SealsOnSoftHsm, AtMostFiveSealsAreReturned)
{
    std::set<std::string> planted;
    for (int i = 0; i < 7; ++i) {
        std::string user = "user" + std::to_string(i);
        ASSERT_TRUE(m_token.PlantDataObject(Encode(WithUser(kPngRecord, user))));
        planted.insert(user);
    }
    LoadModule();
    SealInfo seals[MAX_SEAL_INFO_COUNT];
    UINT nCount = 0;
    ASSERT_EQ(VELM_OK,
              GetAllSealInfo(seals, kUserPin, m_module.hModuleHandle, "Label0000", &nCount));
    // The count is the number of seals returned, not the seven on the token, so it never tells a
    // caller to read past the array.
    EXPECT_EQ(MAX_SEAL_INFO_COUNT, nCount);
    std::set<std::string> users;
    for (const SealInfo& seal : seals)
        users.insert(seal.lpUser.get());
    // Five different users mean that no seal was returned twice; the loop below then checks that
    // each is one of those planted.
    EXPECT_EQ(5u, users.size());
    for (const std::string& user : users)
        EXPECT_EQ(1u, planted.count(user));
}

TEST_F(SealsOnSoftHsm, RefusalsCloseWhatTheyOpened)
{
    ASSERT_TRUE(m_token.PlantDataObject({0, 0, 0, 0}));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(kPngRecord), "Label0000", "ZODA", false));
    ASSERT_TRUE(m_token.PlantDataObject(Encode(kGifRecord), "Private"));
    LoadModule();
    DWORD hModule = m_module.hModuleHandle;
    SealInfo seal;
    SealInfo seals[MAX_SEAL_INFO_COUNT];
    // An arbitrary start value that must survive every refusal below, including the search that
    // logs in and finds nothing.
    UINT nCount = 77;

    EXPECT_EQ(E_INVALIDARG, GetSealInfo(&seal, 0, kUserPin));
    EXPECT_EQ(E_INVALIDARG, GetSealInfo(nullptr, hModule, kUserPin));
    // GetAllSealInfo insists on a PIN, unlike GetSealInfo, which accepts null further down and
    // then sees public objects alone.
    EXPECT_EQ(E_INVALIDARG, GetAllSealInfo(seals, nullptr, hModule, nullptr, &nCount));
    EXPECT_EQ(E_INVALIDARG, GetAllSealInfo(seals, kUserPin, hModule, nullptr, nullptr));
    EXPECT_EQ(ZELVANE_HR(0xA00718A0), GetSealInfo(&seal, hModule, "pin-Wrong0000"));
    EXPECT_EQ(kSealNotExist, GetAllSealInfo(seals, kUserPin, hModule, "No such label", &nCount));
    EXPECT_EQ(77u, nCount);
    EXPECT_EQ(0u, OpenSession());

    // Without a PIN only the public seal is seen; the private GIF one needs the login.
    ASSERT_EQ(VELM_OK, GetSealInfo(&seal, hModule, nullptr));
    EXPECT_EQ(SEAL_VERSION_PNG, seal.dwVersion);
    ASSERT_EQ(VELM_OK, GetAllSealInfo(seals, kUserPin, hModule, "Private", &nCount));
    EXPECT_EQ(1u, nCount);
    EXPECT_EQ(SEAL_VERSION_GIF, seals[0].dwVersion);
    EXPECT_EQ(0u, OpenSession());
}

} // namespace
