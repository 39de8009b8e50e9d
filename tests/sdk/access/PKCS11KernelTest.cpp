/*
 * Drives the kernel's Ck functions along their usual path (load, connect, list or change objects,
 * disconnect) against a SoftHSM token, and against a scripted module for answers such a token will
 * not give on demand. A load yields a module number, a connect turns that number into a session
 * handle, and the object calls take the handle, so the tests keep this order. Module numbers come
 * from a table shared by the whole process, so a test compares them with each other or with the
 * limits, not with a fixed value. The token helper plants and lists objects from outside the
 * kernel, which gives a second view of what the kernel did.
 */
#include "sdk/access/PKCS11Kernel.h"

#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "sdk/access/SealDataOperation.h"
#include "tests/sdk/access/HeldFakeCryptoki.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/TraceCapture.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What a connect with a wrong PIN returns on both modules; the scripted one answers
// CKR_PIN_INCORRECT unless its script says otherwise.
constexpr ErrorCode kPinIncorrect = ZELVANE_HR(0xA00718A0);

// Takes the length from the attribute, so zeros inside a value survive. An attribute without a
// buffer gives the same empty string as one of length 0; a test that must tell them apart looks at
// pValue itself.
std::string Text(const CkAttribute& attr)
{
    return attr.pValue
               ? std::string(reinterpret_cast<const char*>(attr.pValue.get()), attr.ulValueLen)
               : std::string();
}

// Copies the characters without a terminating zero, so "one" becomes three bytes.
std::vector<std::uint8_t> TextBytes(const std::string& s)
{
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// CkInitialize writes the number and the slot and token information straight into the caller's
// ModuleInfo, whose Release() later drops the module.
ErrorCode Load(ModuleInfo& module, LPCWSTR lpwPath)
{
    return CkInitialize(&module.hModuleHandle, lpwPath, &module.stKeyContext);
}

// Connects, lists the data objects (optionally by label) and disconnects.
ErrorCode ListDataObjects(DWORD hModule, LPCSTR lpPin, LPCSTR lpLabel, CkObjectList& objects)
{
    CK_SESSION_HANDLE hSession = 0;
    ErrorCode ec = CkConnect(&hSession, hModule, lpPin);
    // A failed connect leaves no session behind, so there is nothing to close here.
    if (ec != VELM_OK) return ec;
    ec = CkEnumerateDataObjects(lpLabel, hSession, &objects);
    // The session is closed even when the listing failed, and the listing's own result is still
    // the one returned. Callers read the objects after this point, so the list must hold its own
    // copies of the values.
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));
    return ec;
}

class KernelOnSoftHsm : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a token that
    // could not be prepared.
    void SetUp() override { ASSERT_TRUE(m_token.Ready()); }
    SoftHsmToken m_token;
};

TEST_F(KernelOnSoftHsm, LoadsTheTokenAndNeverReusesANumber)
{
    ModuleInfo first;
    ASSERT_EQ(VELM_OK, Load(first, kSoftHsmModuleW));
    // Kept in a variable of its own because the number is still needed after Release().
    DWORD hFirst = first.hModuleHandle;
    EXPECT_GE(hFirst, FIRST_MODULE_HANDLE);
    const KeyContext& context = first.stKeyContext;
    // SoftHSM lists the initialised token first, then one free slot.
    ASSERT_GE(context.SlotCount, 1u);
    EXPECT_EQ(context.SlotCount, context.SlotInfoList.size());
    EXPECT_EQ(context.SlotCount, context.TokenInfoList.size());
    // PKCS#11 pads the label with blanks and adds no terminator, so eight bytes are compared: the
    // seven letters and the first blank.
    EXPECT_EQ(0, std::memcmp(context.TokenInfoList[0].label, "zelvane ", 8));
    EXPECT_EQ(0, std::memcmp(context.CkInfo.manufacturerID, "SoftHSM", 7));

    first.Release();
    // The entry stays, without its module: a late use fails instead of calling unloaded code.
    ASSERT_NE(nullptr, GetItemFromModuleHandle(hFirst));
    EXPECT_EQ(E_POINTER, CkUninitialize(hFirst));
    CK_SESSION_HANDLE hSession = 0;
    EXPECT_EQ(E_POINTER, CkConnect(&hSession, hFirst, kUserPin));

    ModuleInfo second;
    ASSERT_EQ(VELM_OK, Load(second, kSoftHsmModuleW));
    // The next number follows although the first module is gone. An old number therefore cannot
    // come to mean a newer module.
    EXPECT_EQ(hFirst + 1, second.hModuleHandle);
}

TEST_F(KernelOnSoftHsm, AModuleInitialisedTwiceIsRefusedAndTheFirstLoadGoesOn)
{
    ModuleInfo first;
    ASSERT_EQ(VELM_OK, Load(first, kSoftHsmModuleW));
    ModuleInfo second;
    // Both loads reach the same library instance in this process, so the second C_Initialize finds
    // it already initialised. The scripted module gives this same code for
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    EXPECT_EQ(ZELVANE_HR(0xA0071991), Load(second, kSoftHsmModuleW));
    EXPECT_EQ(0u, second.hModuleHandle);

    CkObjectList objects;
    EXPECT_EQ(VELM_OK, ListDataObjects(first.hModuleHandle, kUserPin, nullptr, objects));
    // The refused load took no number.
    EXPECT_EQ(nullptr, GetItemFromModuleHandle(first.hModuleHandle + 1));
}

TEST_F(KernelOnSoftHsm, AWrongPinLeavesNoSessionOpen)
{
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kSoftHsmModuleW));
    CK_SESSION_HANDLE hSession = 0;
    EXPECT_EQ(kPinIncorrect, CkConnect(&hSession, module.hModuleHandle, "pin-Wrong0000"));
    EXPECT_EQ(0u, hSession);
    const Pkcs11ResourceItem* pItem = GetItemFromModuleHandle(module.hModuleHandle);
    ASSERT_NE(nullptr, pItem);
    // The session is opened before the login, so a refused login has to close it again and leave
    // the slot's entry at 0, ready for the next connect.
    EXPECT_EQ(0u, pItem->CkSessionList[0]);

    ASSERT_EQ(VELM_OK, CkConnect(&hSession, module.hModuleHandle, kUserPin));
    EXPECT_EQ(hSession, pItem->CkSessionList[0]);
    // A start value that is no valid answer here, so the 0 expected below must have been written
    // by the lookup.
    size_t nSlot = 99;
    EXPECT_EQ(pItem, GetItemFromSessionHandle(hSession, &nSlot));
    EXPECT_EQ(0u, nSlot);
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));
    EXPECT_EQ(0u, pItem->CkSessionList[0]);
    EXPECT_EQ(nullptr, GetItemFromSessionHandle(hSession));
}

TEST_F(KernelOnSoftHsm, PrivateObjectsNeedThePinAndALabelMatchesExactly)
{
    // Near misses of one label: a character longer, another case, a character shorter. A
    // comparison by prefix or without regard to case would return more than the exact matches.
    for (const char* label : {"Label0000", "Label00000", "label0000", "Label000"})
        ASSERT_TRUE(m_token.PlantDataObject(TextBytes(label), label));
    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("public"), "Label0000", "OTHER", false));
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kSoftHsmModuleW));

    CkObjectList objects;
    // A null PIN means no login, so the private objects stay hidden and the one public object is
    // found.
    ASSERT_EQ(VELM_OK, ListDataObjects(module.hModuleHandle, nullptr, nullptr, objects));
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ("public", Text(objects[0].Attributes[CK_DATA_VALUE_INDEX]));

    // The same list is passed again and ends with 5 entries, not 1 + 5: CkEnumerateDataObjects
    // replaces what the list held, while CkEnumerateAllObjects appends.
    ASSERT_EQ(VELM_OK, ListDataObjects(module.hModuleHandle, kUserPin, nullptr, objects));
    EXPECT_EQ(5u, objects.size());
    ASSERT_EQ(VELM_OK, ListDataObjects(module.hModuleHandle, kUserPin, "Label0000", objects));
    // The private and the public object labelled Label0000; their different applications play no
    // part in a search by label.
    ASSERT_EQ(2u, objects.size());
    for (const CkObject& object : objects)
        EXPECT_EQ("Label0000", Text(object.Attributes[4]));
}

TEST_F(KernelOnSoftHsm, AttributesKeepTheirRealSizesAndEndInAZero)
{
    // Zeros at both ends and a byte above 0x7F: code that treated the value as a C string would
    // cut it to nothing.
    const std::vector<std::uint8_t> value = {0x00, 0x01, 0xFF, 0x7F, 0x00};
    ASSERT_TRUE(m_token.PlantDataObject(value));
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kSoftHsmModuleW));
    CkObjectList objects;
    ASSERT_EQ(VELM_OK, ListDataObjects(module.hModuleHandle, kUserPin, nullptr, objects));
    ASSERT_EQ(1u, objects.size());
    const CkObject& object = objects[0];
    EXPECT_EQ(CKO_DATA, object.ObjectClass);
    // The order is part of the contract, since callers pick attributes by index, such as 4 for the
    // label.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS, CKA_TOKEN,       CKA_PRIVATE,   CKA_MODIFIABLE,
                                       CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE};
    ASSERT_EQ(std::size(types), object.Attributes.size());
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(i);
        const CkAttribute& attr = object.Attributes[i];
        EXPECT_EQ(types[i], attr.type);
        ASSERT_TRUE(attr.pValue);
        // The buffer is one byte longer than ulValueLen, and that byte is zero. This holds for an
        // empty attribute too: its pointer is set and its first byte is the terminator.
        EXPECT_EQ(0, attr.pValue[attr.ulValueLen]);
    }
    // The class is a CK_ULONG of this platform: 8 bytes, not 4.
    ASSERT_EQ(sizeof(CK_OBJECT_CLASS), object.Attributes[0].ulValueLen);
    CK_OBJECT_CLASS ulClass = 99;
    // Copied out because the attribute is a plain byte buffer, which should not be read through a
    // pointer to a wider type.
    std::memcpy(&ulClass, object.Attributes[0].pValue.get(), sizeof ulClass);
    EXPECT_EQ(CKO_DATA, ulClass);
    EXPECT_EQ(1u, object.Attributes[1].ulValueLen);
    EXPECT_EQ(CK_TRUE, object.Attributes[2].pValue[0]);
    EXPECT_EQ("Label0000", Text(object.Attributes[4]));
    EXPECT_EQ("ZODA", Text(object.Attributes[5]));
    // Present but empty: length 0 with a buffer. An object ID whose size cannot be read looks
    // different, with no buffer and CK_UNAVAILABLE_INFORMATION as its length.
    EXPECT_EQ(0u, object.Attributes[6].ulValueLen);
    const CkAttribute& stored = object.Attributes[CK_DATA_VALUE_INDEX];
    EXPECT_EQ(value, std::vector<std::uint8_t>(stored.pValue.get(),
                                               stored.pValue.get() + stored.ulValueLen));
}

TEST_F(KernelOnSoftHsm, APinReachesTheTraceOnlyAsItsLength)
{
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kSoftHsmModuleW));
    TraceCapture capture(0xF);
    CK_SESSION_HANDLE hSession = 0;
    EXPECT_EQ(kPinIncorrect, CkConnect(&hSession, module.hModuleHandle, "pin-Wrong0000"));
    ASSERT_EQ(VELM_OK, CkConnect(&hSession, module.hModuleHandle, kUserPin));
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));
    std::string text = capture.Text();
    // Shows that the capture saw the login at all; without this the two absences checked below
    // would prove nothing.
    EXPECT_NE(std::string::npos, text.find("C_Login")) << text;
    EXPECT_NE(std::string::npos, text.find("PIN length = 12")) << text;
    // The tail of the PIN is searched for, so a trace that leaked just this part would fail as
    // well.
    EXPECT_EQ(std::string::npos, text.find("Wrong0000"));
    EXPECT_EQ(std::string::npos, text.find("Zv7q9341"));
}

// A logged-in session on the SoftHSM token for the object operations; closed at the end so
// pkcs11-tool sees the token as the kernel left it.
class ObjectsOnSoftHsm : public KernelOnSoftHsm {
protected:
    // Called by the tests rather than by SetUp, because some plant objects first. It loads the
    // module as well, so a test that reconnects calls CkConnect directly; a second load would be
    // refused.
    void Connect()
    {
        ASSERT_EQ(VELM_OK, Load(m_module, kSoftHsmModuleW));
        ASSERT_EQ(VELM_OK, CkConnect(&m_hSession, m_module.hModuleHandle, kUserPin));
    }
    void Disconnect()
    {
        if (m_hSession != 0) {
            EXPECT_EQ(VELM_OK, CkDisconnect(m_hSession));
        }
        // Zeroed so that TearDown does nothing after a test that has already disconnected.
        m_hSession = 0;
    }
    void TearDown() override { Disconnect(); }

    // Destroyed before the base fixture's m_token, as members of a derived class go first, and
    // after TearDown has closed the session.
    ModuleInfo m_module;
    CK_SESSION_HANDLE m_hSession = 0;
};

// The seal maker's templates: class, application, label, private, token, value.
struct SealTemplate {
    CK_OBJECT_CLASS ulClass = CKO_DATA;
    CK_BBOOL bTrue = CK_TRUE;
    std::string application = "ZODA";
    std::string label = "Label0000";
    std::string value;
    // Holds raw pointers into the members above, so the template must outlive each call that uses
    // it, and a string that is reassigned needs its pointer and length set again.
    CK_ATTRIBUTE attrs[6];

    explicit SealTemplate(std::string v) : value(std::move(v))
    {
        attrs[0] = {CKA_CLASS, &ulClass, sizeof ulClass};
        // The length is that of the text without its terminator, as PKCS#11 expects for strings.
        attrs[1] = {CKA_APPLICATION, application.data(), application.size()};
        attrs[2] = {CKA_LABEL, label.data(), label.size()};
        attrs[3] = {CKA_PRIVATE, &bTrue, sizeof bTrue};
        attrs[4] = {CKA_TOKEN, &bTrue, sizeof bTrue};
        attrs[5] = {CKA_VALUE, value.data(), value.size()};
    }
    // A copy's attributes would still point into the object it was copied from.
    SealTemplate(const SealTemplate&) = delete;
    SealTemplate& operator=(const SealTemplate&) = delete;
};

TEST_F(ObjectsOnSoftHsm, EnumerationAppendsEveryObjectPrivateOnesIncluded)
{
    Connect();
    CkObjectList objects(1);
    // A marker no real object here carries: if it is still in front after the calls, the list was
    // neither cleared nor overwritten.
    objects[0].ObjectClass = 77;
    EXPECT_EQ(VELM_OK, CkEnumerateAllObjects(m_hSession, &objects));
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ(77u, objects[0].ObjectClass);
    Disconnect();

    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("one")));
    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("two"), "Other", "APP", false));
    ASSERT_EQ(VELM_OK, CkConnect(&m_hSession, m_module.hModuleHandle, kUserPin));
    EXPECT_EQ(VELM_OK, CkEnumerateAllObjects(m_hSession, &objects));
    // The marker and the two planted objects; the loop below starts at 1 to skip the marker.
    ASSERT_EQ(3u, objects.size());
    std::vector<std::string> values;
    for (size_t i = 1; i < objects.size(); ++i) {
        EXPECT_EQ(CKO_DATA, objects[i].ObjectClass);
        values.push_back(Text(objects[i].Attributes[CK_DATA_VALUE_INDEX]));
    }
    // Sorted because the order in which a token returns its objects is not fixed.
    std::sort(values.begin(), values.end());
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), values);

    EXPECT_EQ(E_HANDLE, CkEnumerateAllObjects(0, &objects));
    // A zero handle is refused as such, while a number that belongs to no open session fails in
    // the lookup, hence the two different codes. Neither touches the list.
    EXPECT_EQ(E_POINTER, CkEnumerateAllObjects(m_hSession + 1000, &objects));
    EXPECT_EQ(3u, objects.size());
}

TEST_F(ObjectsOnSoftHsm, DeletionDestroysEveryMatchAndOnlyThose)
{
    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("a")));
    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("b"), "Second"));
    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("c"), "Third", "ZODA", false));
    ASSERT_TRUE(m_token.PlantDataObject(TextBytes("d"), "Label0000", "Unrelated"));
    Connect();
    // CkDeleteObject gets no count and searches by the first two attributes, here class and
    // application. The empty value further back plays no part in the match.
    SealTemplate byApplication("");
    SealTemplate byLabel("");
    byLabel.attrs[1] = byLabel.attrs[2]; // class and label
    // The new text may move the string's buffer, so pointer and length are set again below.
    byLabel.label = "No such label";
    byLabel.attrs[1].pValue = byLabel.label.data();
    byLabel.attrs[1].ulValueLen = byLabel.label.size();

    // Finding nothing to delete counts as success.
    EXPECT_EQ(VELM_OK, CkDeleteObject(byLabel.attrs, m_hSession));
    EXPECT_EQ(E_HANDLE, CkDeleteObject(nullptr, m_hSession));
    EXPECT_EQ(E_HANDLE, CkDeleteObject(byApplication.attrs, 0));
    EXPECT_EQ(E_POINTER, CkDeleteObject(byApplication.attrs, m_hSession + 1000));
    // Neither the search without a match nor the refused calls removed anything.
    EXPECT_EQ(4u, m_token.ListDataObjects().size());

    EXPECT_EQ(VELM_OK, CkDeleteObject(byApplication.attrs, m_hSession));
    Disconnect();
    // The first three go whatever their label or privacy, since they share the application ZODA;
    // the fourth has the same label as the first but another application, and stays.
    EXPECT_EQ((std::vector<std::string>{"Label0000/Unrelated"}), m_token.ListDataObjects());
}

TEST_F(ObjectsOnSoftHsm, CreationIsRefusedWhileAMatchingObjectExists)
{
    Connect();
    SealTemplate first("first value");
    SealTemplate second("another value");
    // Creation answers both a missing template and a zero session with E_INVALIDARG, where
    // deletion answers E_HANDLE.
    EXPECT_EQ(E_INVALIDARG, CkCreateObject(nullptr, m_hSession));
    EXPECT_EQ(E_INVALIDARG, CkCreateObject(first.attrs, 0));
    EXPECT_EQ(E_POINTER, CkCreateObject(first.attrs, m_hSession + 1000));

    EXPECT_EQ(VELM_OK, CkCreateObject(first.attrs, m_hSession));
    // The two templates differ in their value alone, so the value is not part of what makes an
    // object a match.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), CkCreateObject(second.attrs, m_hSession));
    Disconnect();
    EXPECT_EQ((std::vector<std::string>{"Label0000/ZODA"}), m_token.ListDataObjects());
    // The refused call left the stored value as it was.
    EXPECT_EQ(TextBytes("first value"), m_token.ReadDataObject("Label0000"));

    // The older seals' 32-byte label, zeros and all, is matched whole.
    ASSERT_EQ(VELM_OK, CkConnect(&m_hSession, m_module.hModuleHandle, kUserPin));
    SealTemplate old("old");
    // Four characters and 28 zeros make the 32 bytes. The count is given explicitly because a
    // length taken up to the first zero would be 4.
    old.label = std::string("8001") + std::string(28, '\0');
    old.attrs[2].pValue = old.label.data();
    old.attrs[2].ulValueLen = old.label.size();
    ASSERT_EQ(VELM_OK, CkCreateObject(old.attrs, m_hSession));
    // Two entries are enough, as deletion looks at no more than these: class and label.
    CK_ATTRIBUTE byOldLabel[] = {old.attrs[0], old.attrs[2]};
    CkObjectList objects;
    ASSERT_EQ(VELM_OK, CkEnumerateAllObjects(m_hSession, &objects));
    // The object from before and the one just made: same application but another label, so the
    // creation was not refused.
    EXPECT_EQ(2u, objects.size());
    EXPECT_EQ(VELM_OK, CkDeleteObject(byOldLabel, m_hSession));
    Disconnect();
    EXPECT_EQ((std::vector<std::string>{"Label0000/ZODA"}), m_token.ListDataObjects());
}

TEST(Kernel, HandlesAndPathsAreChecked)
{
    CK_SESSION_HANDLE hSession = 0;
    CkObjectList objects;
    EXPECT_EQ(E_HANDLE, CkConnect(&hSession, 0, nullptr));
    // One below the first valid number: not zero, so it passes the first check and fails in the
    // lookup.
    EXPECT_EQ(E_POINTER, CkConnect(&hSession, FIRST_MODULE_HANDLE - 1, nullptr));
    EXPECT_EQ(E_HANDLE, CkUninitialize(0));
    // The limit itself is outside the range; the last number given out is one less.
    EXPECT_EQ(E_POINTER, CkUninitialize(MODULE_HANDLE_LIMIT));
    EXPECT_EQ(E_HANDLE, CkDisconnect(0));
    EXPECT_EQ(E_POINTER, CkDisconnect(0x5EED));
    EXPECT_EQ(E_HANDLE, CkEnumerateDataObjects(nullptr, 0, &objects));
    EXPECT_EQ(E_POINTER, CkEnumerateDataObjects("Label0000", 0x5EED, &objects));
    CK_FUNCTION_LIST_PTR pList = nullptr;
    EXPECT_EQ(E_POINTER, CkResolveSession(0x5EED, &pList));

    ModuleInfo module;
    EXPECT_EQ(E_INVALIDARG, Load(module, nullptr));
    EXPECT_EQ(ConvertLastError(ERROR_MOD_NOT_FOUND), Load(module, u"/nonexistent/module.so"));
    // This library loads but does not export C_GetFunctionList, so the failure comes one step
    // later than for a missing file. The empty u"" in front turns the path macro into a UTF-16
    // literal by joining the two.
    EXPECT_EQ(ConvertLastError(ERROR_PROC_NOT_FOUND), Load(module, u"" NOT_CRYPTOKI_PATH));
    EXPECT_EQ(0u, module.hModuleHandle);
}

// Uses up the whole number table, which would leave later tests without numbers, so it happens in
// the child process of EXPECT_EXIT. The child inserts entries without a module until one is
// refused, and exits with 0 if the last number was MODULE_HANDLE_LIMIT - 1 and the refusal was
// ERROR_TOO_MANY_OPEN_FILES.
TEST(KernelDeathTest, HandleNumbersEndBelow65536)
{
    EXPECT_EXIT(
        {
            DWORD hLast = 0;
            DWORD hModule = 0;
            ErrorCode ec = VELM_OK;
            while ((ec = InsertNewResource(nullptr, nullptr, {}, {}, &hModule)) == VELM_OK)
                hLast = hModule;
            bool ok = hLast == MODULE_HANDLE_LIMIT - 1 &&
                      ec == ConvertLastError(ERROR_TOO_MANY_OPEN_FILES);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The scripted module, held loaded by the test so that its script can be set before the
// kernel loads it (the kernel's load then shares the same instance).
class KernelOnFakeModule : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_fake.Loaded()); }
    FakeScript& Script() { return m_fake.Script(); }

    // Belongs to the fixture, so it outlives the ModuleInfo in a test's body, and the script can
    // still be read while that module is in use.
    HeldFakeCryptoki m_fake{u"" FAKE_CRYPTOKI_PATH};
    // Must name the same file as m_fake; another path would load a second instance that does not
    // see the edited script.
    static constexpr const char16_t* kPath = u"" FAKE_CRYPTOKI_PATH;
};

TEST_F(KernelOnFakeModule, AModuleWithoutTokenLoadsWithoutSlots)
{
    // Set before the load, because the slots are listed while loading.
    Script().bTokenPresent = false;
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kPath));
    EXPECT_GE(module.hModuleHandle, FIRST_MODULE_HANDLE);
    EXPECT_EQ(0u, module.stKeyContext.SlotCount);
    EXPECT_TRUE(module.stKeyContext.SlotInfoList.empty());
    const Pkcs11ResourceItem* pItem = GetItemFromModuleHandle(module.hModuleHandle);
    ASSERT_NE(nullptr, pItem);
    EXPECT_TRUE(pItem->CkSlotList.empty());
    EXPECT_TRUE(pItem->CkSessionList.empty());
    CK_SESSION_HANDLE hSession = 0;
    // With no slot recorded there is nothing to open a session on, and the caller is told that the
    // token is missing.
    EXPECT_EQ(ConvertCKRV(CKR_TOKEN_NOT_PRESENT), CkConnect(&hSession, module.hModuleHandle, ""));
}

TEST_F(KernelOnFakeModule, FailedLoadsRecordNothing)
{
    ModuleInfo module;
    Script().initializeResult = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    EXPECT_EQ(ZELVANE_HR(0xA0071991), Load(module, kPath));
    // The first fault is taken back so that the second load gets past C_GetFunctionList's other
    // checks on its own fault alone.
    Script().initializeResult = CKR_OK;
    Script().bNoFunctionList = true;
    EXPECT_EQ(E_POINTER, Load(module, kPath));
    EXPECT_EQ(0u, module.hModuleHandle);
}

TEST_F(KernelOnFakeModule, LoginSendsThePinWithoutItsTerminator)
{
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kPath));
    CK_SESSION_HANDLE hSession = 0;

    ASSERT_EQ(VELM_OK, CkConnect(&hSession, module.hModuleHandle, nullptr));
    // A null PIN opens a session without a login, whereas the empty PIN below is a real login with
    // length 0.
    EXPECT_EQ(0, Script().nLogins);
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));

    Script().pin = "";
    ASSERT_EQ(VELM_OK, CkConnect(&hSession, module.hModuleHandle, ""));
    EXPECT_EQ(1, Script().nLogins);
    EXPECT_EQ(0u, Script().ulLastPinLength);
    EXPECT_EQ(VELM_OK, CkDisconnect(hSession));

    // The script's PIN is now empty, so "1234" is wrong. Its length arrives as 4; with the
    // terminator it would be 5.
    EXPECT_EQ(kPinIncorrect, CkConnect(&hSession, module.hModuleHandle, "1234"));
    EXPECT_EQ(4u, Script().ulLastPinLength);
    // Covers the refused login too: its session was closed by the kernel, not by the test.
    EXPECT_EQ(0, Script().nOpenSessions);
}

TEST_F(KernelOnFakeModule, AnUnreadableSizeKeepsTheObjectAFailedReadFailsTheList)
{
    // Three faults that cost at most one attribute, so all three objects must still be listed.
    Script().objects = {
        {CKO_DATA, "Label0000", TextBytes("size of object id fails"),
         FakeObject::OBJECT_ID_SIZE_FAILS},
        {CKO_DATA, "Label0000", TextBytes("value unavailable"), FakeObject::VALUE_UNAVAILABLE},
        {CKO_DATA, "Label0000", TextBytes("longer than told"), FakeObject::VALUE_LENGTH_GROWS},
    };
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kPath));
    CkObjectList objects;
    ASSERT_EQ(VELM_OK, ListDataObjects(module.hModuleHandle, "1234", nullptr, objects));
    ASSERT_EQ(3u, objects.size());
    const CkAttribute& objectId = objects[0].Attributes[6];
    EXPECT_EQ(CKA_OBJECT_ID, objectId.type);
    EXPECT_FALSE(objectId.pValue);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, objectId.ulValueLen);
    EXPECT_EQ("size of object id fails", Text(objects[0].Attributes[CK_DATA_VALUE_INDEX]));
    EXPECT_FALSE(objects[1].Attributes[CK_DATA_VALUE_INDEX].pValue);
    const CkAttribute& grown = objects[2].Attributes[CK_DATA_VALUE_INDEX];
    // The claimed length exceeds the buffer, so it is held to the size told first: 16 characters,
    // with the terminator at index 16.
    EXPECT_EQ("longer than told", Text(grown));
    EXPECT_EQ(0, grown.pValue[grown.ulValueLen]);

    // Here the size was told and the read itself fails, which is an error of the device rather
    // than a missing attribute. The whole listing fails, and the three readable objects are not
    // handed out either.
    Script().objects.push_back(
        {CKO_DATA, "Label0000", TextBytes("read fails"), FakeObject::VALUE_READ_FAILS});
    CkObjectList kept;
    EXPECT_EQ(ConvertCKRV(CKR_DEVICE_ERROR),
              ListDataObjects(module.hModuleHandle, "1234", nullptr, kept));
    EXPECT_TRUE(kept.empty());
}

// A module may answer a data search with objects of other classes; the seal readers must take
// them for what they are, whatever attributes their class brings.
TEST_F(KernelOnFakeModule, ObjectsOfOtherClassesInADataSearchAreNoSeals)
{
    // The smallest PNG seal: the signature as image, four empty texts, two dates.
    std::vector<std::uint8_t> seal = {4, 0, 0, 0, 0x89, 'P', 'N', 'G'};
    // Adds 4 * 4 + 2 * 8 = 32 zero bytes to the 8 above: four text lengths of 0 and two dates, 40
    // bytes in all.
    seal.resize(seal.size() + 4 * 4 + 2 * 8, 0);
    // Label and bytes are the same in all three, so the class is what tells the seal from the
    // others.
    Script().objects = {
        {CKO_CERTIFICATE, "Label0000", seal, FakeObject::NONE},
        {CKO_VENDOR_DEFINED | 1, "Label0000", seal, FakeObject::NONE},
        {CKO_DATA, "Label0000", seal, FakeObject::NONE},
    };
    ModuleInfo module;
    ASSERT_EQ(VELM_OK, Load(module, kPath));
    CkObjectList objects;
    ASSERT_EQ(VELM_OK, ListDataObjects(module.hModuleHandle, "1234", nullptr, objects));
    ASSERT_EQ(3u, objects.size());
    EXPECT_EQ(13u, objects[0].Attributes.size());
    // An object of this class brings no attributes at all, so a reader must check the class before
    // it indexes the list.
    EXPECT_TRUE(objects[1].Attributes.empty());

    SealInfo info;
    ASSERT_EQ(VELM_OK, GetSealInfo(&info, module.hModuleHandle, "1234"));
    EXPECT_EQ(SEAL_VERSION_PNG, info.dwVersion);
    SealInfo seals[MAX_SEAL_INFO_COUNT];
    UINT nCount = 0;
    ASSERT_EQ(VELM_OK, GetAllSealInfo(seals, "1234", module.hModuleHandle, nullptr, &nCount));
    // One seal out of three listed objects, although the real one comes last.
    EXPECT_EQ(1u, nCount);
}

} // namespace
