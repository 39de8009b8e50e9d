/*
 * Works out what the viewer may do and answers questions about it. GetPolicies turns the
 * restrictions file beside the executable into a word of permission bits and refills the two name
 * lists, but leaves storing the word to its caller. Plug-in set-up and the two switches then edit
 * the stored word in place, so storing a fresh result after them would undo their changes.
 * HasPermission reads that word, and the file link check builds on it. All this state is in plain
 * globals without a lock.
 */
#include "pdf/base/AppPolicy.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/SettingsUtil.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "platform/shell/Shell.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

// Until a caller stores another word, every ordinary permission is granted.
uint32_t gPolicyRestrictions = Perm_All;
bool gPluginMode = false;
WStrList gAllowedLinkProtocols;
WStrList gAllowedFileTypes;

namespace {

// realpath, for one, returns malloc memory, which must go back through free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

struct PolicyKey {
    const char* name;
    uint32_t bit;
};

// Perm_RemoveSignature has no key here, so a restrictions file cannot grant it, while Perm_All
// includes it.
constexpr PolicyKey kPolicyKeys[] = {
    {"InternetAccess", Perm_InternetAccess},     {"DiskAccess", Perm_DiskAccess},
    {"SavePreferences", Perm_SavePreferences},   {"RegistryAccess", Perm_RegistryAccess},
    {"PrinterAccess", Perm_PrinterAccess},       {"CopySelection", Perm_CopySelection},
    {"FullscreenAccess", Perm_FullscreenAccess},
};

// The first item of that key decides; a sub-list counts as missing.
const KvTreeItem* FindFirstItem(const KvTreeNode* node, const char* key)
{
    for (size_t i = 0; i < node->items.Size(); i++) {
        const KvTreeItem& item = node->items.At(i);
        if (item.key != nullptr && str::EqI(item.key, key)) return &item;
    }
    return nullptr;
}

const char* FindPlainValue(const KvTreeNode* node, const char* key)
{
    const KvTreeItem* item = FindFirstItem(node, key);
    return item != nullptr && !item->isChild ? item->value : nullptr;
}

// Names separated by blanks, ":", ";" or ",", lower-cased; empty pieces are dropped.
void AppendNameList(WStrList& list, const char* value)
{
    HeapPtr<WCHAR> wide(str::ToWide(value, CP_UTF8));
    if (!wide) return;
    // "HTTP; mailto" becomes "http,,mailto" here, and the split then yields "http" and "mailto".
    for (WCHAR* p = wide.get(); *p != 0; ++p) {
        *p = str::ToLower(*p);
        if (*p == u':' || *p == u';' || *p == u' ') *p = u',';
    }
    list.Split(wide.get(), u",", true);
}

} // namespace

uint32_t GetPolicies(bool restrictedUse)
{
    // Emptied first, so that a repeated call does not add to old names and the early returns for
    // restricted use leave both lists empty.
    gAllowedLinkProtocols.FreeAll();
    gAllowedFileTypes.FreeAll();

    HeapPtr<WCHAR> exe(GetExePath());
    HeapPtr<WCHAR> dir(exe ? path::GetDir(exe.get()) : nullptr);
    HeapPtr<WCHAR> iniPath(dir ? path::Join(dir.get(), kRestrictionsFileName) : nullptr);
    struct stat st {};
    HeapPtr<char> iniPathUtf8(iniPath ? str::ToUtf8(iniPath.get()) : nullptr);
    // A null from any step above, a failed stat and a directory of that name all count as having
    // no file.
    if (!iniPathUtf8 || stat(iniPathUtf8.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        if (restrictedUse) return Perm_RestrictedUse;
        gAllowedLinkProtocols.Split(u"http,https,mailto,file", u",");
        gAllowedFileTypes.Split(u"audio,video", u",");
        return Perm_All;
    }

    size_t len = 0;
    HeapPtr<char> text(file::ReadAll(iniPath.get(), &len));
    // A file that cannot be read has no "Policies" section either.
    KvTreeParser parser(text.get(), len);
    const KvTreeNode* root = parser.GetRoot();
    // The first section of that name; a plain value of that name is no section.
    const KvTreeNode* policies = root != nullptr ? root->FindChild("Policies") : nullptr;
    if (policies == nullptr) return Perm_RestrictedUse;

    // Starts with no permission and adds bits: InternetAccess and PrinterAccess set to 1 give
    // 0x01000011.
    uint32_t policy = Perm_RestrictedUse;
    for (const PolicyKey& key : kPolicyKeys) {
        const char* value = FindPlainValue(policies, key.name);
        if (value != nullptr && ParseInt(value) != 0) policy |= key.bit;
    }
    // Without DiskAccess both lists stay empty, the link protocols included.
    if ((policy & Perm_DiskAccess) != 0) {
        if (const char* v = FindPlainValue(policies, "LinkProtocols"))
            AppendNameList(gAllowedLinkProtocols, v);
        if (const char* v = FindPlainValue(policies, "SafeFileTypes"))
            AppendNameList(gAllowedFileTypes, v);
    }
    return policy;
}

void FreePolicyLists()
{
    gAllowedLinkProtocols.FreeAll();
    gAllowedFileTypes.FreeAll();
}

void SetupPluginMode()
{
    gPluginMode = true;
    // Perm_All, 0x00FFFFFF, becomes 0x01FFFFBF; bits already withheld stay withheld.
    gPolicyRestrictions =
        (gPolicyRestrictions & ~static_cast<uint32_t>(Perm_FullscreenAccess)) | Perm_RestrictedUse;
}

bool HasPermission(uint32_t perms)
{
    // With a word of 0x21, asking for 0x3 leaves 0x1 and fails; asking for 0 succeeds.
    return (gPolicyRestrictions & perms) == perms;
}

void SetCopySelectionAllowed(bool allowed)
{
    if (allowed)
        gPolicyRestrictions |= Perm_CopySelection;
    else
        gPolicyRestrictions &= ~static_cast<uint32_t>(Perm_CopySelection);
}

void SetRemoveSignatureAllowed(bool allowed)
{
    if (allowed)
        gPolicyRestrictions |= Perm_RemoveSignature;
    else
        gPolicyRestrictions &= ~static_cast<uint32_t>(Perm_RemoveSignature);
}

bool IsSafeFileLink(const WCHAR* path)
{
    if (path == nullptr || gPluginMode || !HasPermission(Perm_DiskAccess)) return false;
    HeapPtr<char> utf8(str::ToUtf8(path));
    struct stat st {};
    if (!utf8 || stat(utf8.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // One execute bit is enough to refuse, whether it is the owner's, the group's or anyone
    // else's. stat follows symbolic links, so these are the target's bits.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return false;
    // Judged by the file it leads to, under that file's name.
    HeapPtr<char> real(realpath(utf8.get(), nullptr));
    // If the path cannot be resolved or converted, full stays null and the link is refused.
    HeapPtr<WCHAR> full(real ? str::ToWide(real.get(), CP_UTF8) : nullptr);
    return full && !AssocIsDangerous(full.get());
}
