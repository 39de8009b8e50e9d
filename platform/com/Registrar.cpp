/*
 * Turns a registrar script into registry changes in two stages: a recursive-descent parser builds
 * a tree of entries under registry roots, then one of two recursive walks applies that tree, one
 * for registering and one for unregistering. The server entry points share one routine that
 * gathers the replacements, runs each script resource through the parser and a walk, and finishes
 * with the type library. Per-user runs wrap the script stage in an object that redirects
 * HKEY_CLASSES_ROOT and undoes it on destruction. Replacements are expanded while parsing, so the
 * walks see only final names and bytes.
 */
#include "platform/com/Registrar.h"

#include "platform/core/StringConv.h"
#include "platform/core/WideString.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"
#include "platform/resources/Resources.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// --- Reading a script ------------------------------------------------------------------------

// Deeper blocks than any class registration needs are refused rather than recursed into.
constexpr size_t kMaxNesting = 64;

// Word and Text are kept apart so that quoting switches keywords off: a quoted 'Delete' or 'val'
// is a plain name, while the bare word is a keyword. The text is empty for the other kinds.
struct Token {
    enum Kind { Word, Text, Open, Close, Equals, End } kind = End;
    std::u16string text;
};

// One node of the script tree, either a named value or a key. For a key, hasData says whether the
// default value is to be set, and children holds its block; a value has no children.
struct Entry {
    bool isValue = false; // a "val" line
    bool forceRemove = false;
    bool noRemove = false;
    bool deleteKey = false;
    std::u16string name;
    bool hasData = false;
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    std::vector<Entry> children;
};

// The handle is a predefined root, so nothing here closes it.
struct Root {
    HKEY hKey;
    std::vector<Entry> children;
};

bool IsBlank(char16_t c)
{
    // The byte order mark counts as blank, so one left at the head of a script does not stick to
    // the first root name.
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xFEFF;
}

bool SameWord(const std::u16string& a, const char16_t* b)
{
    return _wcsicmp(a.c_str(), b) == 0;
}

// Reads one token at a time, with a single pushed-back token as its only lookahead. It refers to
// the script and the replacements without copying them, so both must outlive it.
class Parser {
public:
    Parser(const std::u16string& script, const REGISTRAR_REPLACEMENT* pReplacements,
           UINT cReplacements)
        : m_s(script), m_repl(pReplacements), m_cRepl(cReplacements)
    {
    }

    bool Parse(std::vector<Root>& roots)
    {
        Token t;
        // Next returns false on an unterminated quote or brace word, which leaves this loop just
        // as the end of the text does. The final m_ok tells the two apart. On failure the roots
        // may be partly filled and the caller must drop them.
        while (Next(t) && t.kind != Token::End) {
            Root root{};
            if (t.kind != Token::Word || !RootKey(t.text, root.hKey)) return false;
            if (!Next(t) || t.kind != Token::Open || !Block(root.children, 1)) return false;
            roots.push_back(std::move(root));
        }
        return m_ok;
    }

private:
    static bool RootKey(const std::u16string& name, HKEY& hKey)
    {
        if (SameWord(name, u"HKCR") || SameWord(name, u"HKEY_CLASSES_ROOT")) {
            hKey = HKEY_CLASSES_ROOT;
        } else if (SameWord(name, u"HKCU") || SameWord(name, u"HKEY_CURRENT_USER")) {
            hKey = HKEY_CURRENT_USER;
        } else if (SameWord(name, u"HKLM") || SameWord(name, u"HKEY_LOCAL_MACHINE")) {
            hKey = HKEY_LOCAL_MACHINE;
        } else {
            return false;
        }
        return true;
    }

    // The entries up to the closing brace (the opening one is read).
    bool Block(std::vector<Entry>& entries, size_t depth)
    {
        // Parse passes 1 for a root's own block, so 64 levels are accepted and the 65th is
        // refused.
        if (depth > kMaxNesting) return false;
        Token t;
        while (true) {
            if (!Next(t)) return false;
            if (t.kind == Token::Close) return true;
            Entry entry;
            if (t.kind == Token::Word && SameWord(t.text, u"val")) {
                entry.isValue = true;
                if (!Next(t) || !IsName(t) || !Expand(t.text, entry.name)) return false;
                if (!Next(t) || t.kind != Token::Equals || !Value(entry)) return false;
                entries.push_back(std::move(entry));
                continue;
            }
            // Keywords may be stacked before a name. In "NoRemove CLSID" the first word sets
            // noRemove, and CLSID matches no keyword, so it ends the loop as the name.
            while (t.kind == Token::Word) {
                bool* flag = SameWord(t.text, u"ForceRemove") ? &entry.forceRemove
                             : SameWord(t.text, u"NoRemove")  ? &entry.noRemove
                             : SameWord(t.text, u"Delete")    ? &entry.deleteKey
                                                              : nullptr;
                if (flag == nullptr) break;
                *flag = true;
                if (!Next(t)) return false;
            }
            // The end of the text and stray punctuation also fail here, which is how a missing
            // closing brace is caught. The name is checked after expansion, so a replacement
            // cannot bring in a backslash and make one entry span several key levels. An empty
            // name would address the parent key itself.
            if (!IsName(t) || !Expand(t.text, entry.name) || entry.name.empty() ||
                entry.name.find(u'\\') != std::u16string::npos)
                return false;
            // The next token decides: a value, a block, or the next entry.
            if (!Next(t)) return false;
            if (t.kind == Token::Equals) {
                if (!Value(entry) || !Next(t)) return false;
            }
            if (t.kind == Token::Open) {
                if (!Block(entry.children, depth + 1)) return false;
                entries.push_back(std::move(entry));
                continue;
            }
            entries.push_back(std::move(entry));
            // The token after an entry has already been read. A closing brace ends this block at
            // once; any other token goes back for the next round, where the end of the text is
            // rejected as a name.
            if (t.kind == Token::Close) return true;
            Push(t);
        }
    }

    static bool IsName(const Token& t) { return t.kind == Token::Word || t.kind == Token::Text; }

    // "s 'text'", "d 'number'" or "b 'hex'".
    bool Value(Entry& entry)
    {
        Token kind, text;
        if (!Next(kind) || kind.kind != Token::Word || !Next(text) || !IsName(text)) return false;
        std::u16string value;
        // Expansion comes before conversion, so a replacement can also supply a number or hex
        // digits.
        if (!Expand(text.text, value)) return false;
        entry.hasData = true;
        if (SameWord(kind.text, u"s")) {
            entry.type = REG_SZ;
            const auto* p = reinterpret_cast<const BYTE*>(value.c_str());
            // The registry expects a string's size in bytes with its terminator: "Apartment" has 9
            // characters and is stored as (9 + 1) * 2 = 20 bytes.
            entry.data.assign(p, p + (value.size() + 1) * sizeof(char16_t));
            return true;
        }
        if (SameWord(kind.text, u"d")) {
            std::uint64_t n = 0;
            if (!ParseNumber(value, n)) return false;
            entry.type = REG_DWORD;
            // Lowest byte first, the REG_DWORD layout: 0x12345678 is stored as 78 56 34 12.
            for (int i = 0; i < 4; ++i)
                entry.data.push_back(static_cast<BYTE>(n >> (8 * i)));
            return true;
        }
        if (SameWord(kind.text, u"b")) {
            // Two digits make one byte, so "0aFF" gives 0A FF and an odd count is refused. An
            // empty text gives a value with no bytes.
            if (value.size() % 2 != 0) return false;
            entry.type = REG_BINARY;
            for (size_t i = 0; i < value.size(); i += 2) {
                const int hi = Hex(value[i]), lo = Hex(value[i + 1]);
                if (hi < 0 || lo < 0) return false;
                entry.data.push_back(static_cast<BYTE>(hi << 4 | lo));
            }
            return true;
        }
        return false;
    }

    static int Hex(char16_t c)
    {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    }

    static bool ParseNumber(const std::u16string& text, std::uint64_t& n)
    {
        // A bare "0x" is too short to count as hex; it is read as decimal and fails at the x.
        // "0x1F" gives 1 * 16 + 15 = 31.
        const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
        const size_t start = hex ? 2 : 0;
        if (text.size() == start) return false;
        n = 0;
        for (size_t i = start; i < text.size(); ++i) {
            const int digit = hex                                    ? Hex(text[i])
                              : (text[i] >= u'0' && text[i] <= u'9') ? text[i] - u'0'
                                                                     : -1;
            if (digit < 0) return false;
            n = n * (hex ? 16 : 10) + static_cast<unsigned>(digit);
            // Checking after each digit keeps n within 32 bits before the next multiplication, so
            // the 64-bit arithmetic cannot wrap however long the text is. 4294967295 passes and
            // 4294967296 fails.
            if (n > 0xFFFFFFFFu) return false;
        }
        return true;
    }

    // Replaces %NAME% with the caller's value and %% with a percent sign.
    bool Expand(const std::u16string& in, std::u16string& out)
    {
        out.clear();
        // A single pass over the input: inserted values are not scanned again, so a percent sign
        // inside a replacement stays as it is.
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] != u'%') {
                out += in[i];
                continue;
            }
            const size_t end = in.find(u'%', i + 1);
            // A percent sign without a partner is an error. For "%%" the partner follows directly,
            // the name between them is empty, and one percent sign is written.
            if (end == std::u16string::npos) return false;
            const std::u16string name = in.substr(i + 1, end - i - 1);
            i = end;
            if (name.empty()) {
                out += u'%';
                continue;
            }
            const REGISTRAR_REPLACEMENT* found = nullptr;
            // The search ignores case and stops at the first match, so an earlier replacement
            // hides a later one of the same name.
            for (UINT k = 0; k < m_cRepl && found == nullptr; ++k)
                if (m_repl[k].szKey != nullptr && SameWord(name, m_repl[k].szKey))
                    found = &m_repl[k];
            if (found == nullptr) return false;
            // A known name with a null value expands to nothing, unlike an unknown name, which
            // fails the parse.
            if (found->szValue != nullptr) out += found->szValue;
        }
        return true;
    }

    void Push(Token t)
    {
        // There is one slot only. Block pushes back just the token it has read last, so the slot
        // is free by then.
        m_pushed = std::move(t);
        m_hasPushed = true;
    }

    // False means only an unterminated quote or brace word. The end of the text is a successful
    // End token, and asking again gives End again.
    bool Next(Token& t)
    {
        if (m_hasPushed) {
            t = std::move(m_pushed);
            m_hasPushed = false;
            return true;
        }
        while (m_pos < m_s.size() && IsBlank(m_s[m_pos]))
            ++m_pos;
        t.text.clear();
        if (m_pos >= m_s.size()) {
            t.kind = Token::End;
            return true;
        }
        const char16_t c = m_s[m_pos];
        // What follows the brace decides its meaning: "{" before a blank, or at the end of the
        // text, opens a block, "{}" is an empty block, and "{" before any other character starts a
        // word.
        const bool braceWord = c == u'{' && m_pos + 1 < m_s.size() && !IsBlank(m_s[m_pos + 1]) &&
                               m_s[m_pos + 1] != u'}';
        if (!braceWord && (c == u'{' || c == u'}' || c == u'=')) {
            ++m_pos;
            t.kind = c == u'{' ? Token::Open : c == u'}' ? Token::Close : Token::Equals;
            return true;
        }
        if (c == u'\'') {
            t.kind = Token::Text;
            for (++m_pos;; ++m_pos) {
                if (m_pos >= m_s.size()) return m_ok = false;
                if (m_s[m_pos] == u'\'') {
                    // A doubled quote stands for one: 'it''s' reads as it's. The extra step skips
                    // the second quote; the loop's own increment then moves past the pair.
                    if (m_pos + 1 < m_s.size() && m_s[m_pos + 1] == u'\'') {
                        t.text += u'\'';
                        ++m_pos;
                        continue;
                    }
                    ++m_pos;
                    return true;
                }
                t.text += m_s[m_pos];
            }
        }
        // A bare word. A brace with a character right after it opens a word such as a GUID,
        // which its closing brace ends; a block's braces stand apart.
        t.kind = Token::Word;
        if (braceWord) {
            const size_t close = m_s.find(u'}', m_pos);
            if (close == std::u16string::npos) return m_ok = false;
            t.text = m_s.substr(m_pos, close + 1 - m_pos);
            m_pos = close + 1;
            return true;
        }
        // The stopping character is left for the next call, so "Name=" gives a word and then an
        // equals sign. The first character is none of the stoppers at this point, so the word has
        // at least one character and the position always advances.
        while (m_pos < m_s.size() && !IsBlank(m_s[m_pos]) && m_s[m_pos] != u'=' &&
               m_s[m_pos] != u'\'' && m_s[m_pos] != u'{' && m_s[m_pos] != u'}')
            t.text += m_s[m_pos++];
        return true;
    }

    // A reference, not a copy: RegistrarRunScript keeps the string alive while the parser works.
    const std::u16string& m_s;
    const REGISTRAR_REPLACEMENT* m_repl;
    UINT m_cRepl;
    size_t m_pos = 0;
    Token m_pushed;
    bool m_hasPushed = false;
    bool m_ok = true;
};

// --- Running it ------------------------------------------------------------------------------

using Key = UniqueHKey;

// Lets a delete count as done when its target is already gone, so that running a script again does
// not fail.
LSTATUS IgnoreMissing(LSTATUS status)
{
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Works from parent to child, since a key must exist before its block can be written into it. The
// first failure stops the walk, and what was written before it stays.
LSTATUS RegisterEntries(HKEY parent, const std::vector<Entry>& entries)
{
    for (const Entry& entry : entries) {
        LSTATUS status = ERROR_SUCCESS;
        if (entry.isValue) {
            status = RegSetValueExW(parent, entry.name.c_str(), 0, entry.type, entry.data.data(),
                                    static_cast<DWORD>(entry.data.size()));
        } else if (entry.deleteKey) {
            // Only the key's name matters here; a value or block given to a Delete entry is not
            // applied.
            status = IgnoreMissing(SHDeleteKeyW(parent, entry.name.c_str()));
        } else {
            // The old tree must go before the key is created, or leftovers from an earlier
            // registration would survive beside the new entries.
            if (entry.forceRemove) status = IgnoreMissing(SHDeleteKeyW(parent, entry.name.c_str()));
            Key key;
            if (status == ERROR_SUCCESS)
                status =
                    RegCreateKeyExW(parent, entry.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_READ | KEY_WRITE, nullptr, key.Put(), nullptr);
            if (status == ERROR_SUCCESS && entry.hasData)
                status = RegSetValueExW(key.Get(), nullptr, 0, entry.type, entry.data.data(),
                                        static_cast<DWORD>(entry.data.size()));
            if (status == ERROR_SUCCESS) status = RegisterEntries(key.Get(), entry.children);
        }
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

// Works from child to parent: a key's block is walked first, so the key may be empty by the time
// its own removal is decided. ForceRemove is tested before NoRemove and wins when an entry has
// both.
LSTATUS UnregisterEntries(HKEY parent, const std::vector<Entry>& entries)
{
    for (const Entry& entry : entries) {
        LSTATUS status = ERROR_SUCCESS;
        if (entry.isValue) {
            status = IgnoreMissing(RegDeleteValueW(parent, entry.name.c_str()));
        } else if (entry.deleteKey) {
            // Registering only deleted this key, so there is nothing to take back.
            continue;
        } else if (entry.forceRemove) {
            status = IgnoreMissing(SHDeleteKeyW(parent, entry.name.c_str()));
        } else {
            Key key;
            status = RegOpenKeyExW(parent, entry.name.c_str(), 0, KEY_READ | KEY_WRITE, key.Put());
            // Nothing in the block can exist without the key, so the whole branch is skipped.
            if (status == ERROR_FILE_NOT_FOUND) continue;
            if (status == ERROR_SUCCESS) status = UnregisterEntries(key.Get(), entry.children);
            DWORD subkeys = 0;
            // The count is taken after the block was walked, so it shows only the subkeys that
            // remain. Values do not count: they go with the key when it is deleted.
            if (status == ERROR_SUCCESS && !entry.noRemove)
                status = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            // A key that others' entries still live under stays.
            if (status == ERROR_SUCCESS && !entry.noRemove && subkeys == 0)
                status = IgnoreMissing(RegDeleteKeyW(parent, entry.name.c_str()));
        }
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

HRESULT FromStatus(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Maps HKEY_CLASSES_ROOT to the user's classes for its life, when asked to.
class PerUserClasses {
public:
    explicit PerUserClasses(BOOL bPerUser)
    {
        if (!bPerUser) return;
        m_status =
            RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, m_key.Put(), nullptr);
        // The override is tried only once the key is open. Either failure is kept in m_status for
        // Result, and m_active stays false, so the destructor leaves the mapping alone.
        if (m_status == ERROR_SUCCESS)
            m_status = RegOverridePredefKey(HKEY_CLASSES_ROOT, m_key.Get());
        m_active = m_status == ERROR_SUCCESS;
    }
    ~PerUserClasses()
    {
        // A null key restores the default mapping. This runs before the member m_key is destroyed,
        // so the override ends while its key is still held.
        if (m_active) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    }
    // A copy would undo the mapping a second time, possibly while the other object still relies on
    // it.
    PerUserClasses(const PerUserClasses&) = delete;
    PerUserClasses& operator=(const PerUserClasses&) = delete;
    HRESULT Result() const { return FromStatus(m_status); }

private:
    Key m_key;
    LSTATUS m_status = ERROR_SUCCESS;
    bool m_active = false;
};

// The replacements with MODULE first, then the module's path for the type library.
HRESULT ServerReplacements(const COM_SERVER_REGISTRATION* pServer, std::u16string& path,
                           std::vector<REGISTRAR_REPLACEMENT>& replacements)
{
    if (pServer == nullptr || (pServer->cScripts != 0 && pServer->pScriptIds == nullptr) ||
        (pServer->cReplacements != 0 && pServer->pReplacements == nullptr))
        return E_INVALIDARG;
    OLECHAR buffer[MAX_PATH + 1] = {};
    const DWORD cch = GetModuleFileNameW(pServer->hModule, buffer, MAX_PATH + 1);
    // A path that does not fit is cut and reported as the full buffer size, MAX_PATH + 1, so
    // anything above MAX_PATH means truncation.
    if (cch == 0 || cch > MAX_PATH) return E_FAIL;
    path.assign(buffer, cch);
    // Only the pointer is stored, so the caller owns path and must keep it unchanged while the
    // replacements are in use. Being first in the list, this entry wins over a MODULE among the
    // server's own replacements.
    replacements.push_back({u"MODULE", path.c_str()});
    replacements.insert(replacements.end(), pServer->pReplacements,
                        pServer->pReplacements + pServer->cReplacements);
    return S_OK;
}

HRESULT RunServerRegistration(const COM_SERVER_REGISTRATION* pServer, BOOL bPerUser, BOOL bRegister)
{
    std::u16string path;
    std::vector<REGISTRAR_REPLACEMENT> replacements;
    HRESULT hr = ServerReplacements(pServer, path, replacements);
    if (FAILED(hr)) return hr;
    {
        // The inner scope ends the redirection before the type library step, which has per-user
        // functions of its own. If the mapping failed, the loop condition keeps every script from
        // running against the machine-wide classes.
        PerUserClasses classes(bPerUser);
        hr = classes.Result();
        for (UINT i = 0; SUCCEEDED(hr) && i < pServer->cScripts; ++i)
            hr = RegistrarRunResource(pServer->hModule, pServer->pScriptIds[i], replacements.data(),
                                      static_cast<UINT>(replacements.size()), bRegister);
    }
    // A failed script step returns here, leaving the type library untouched.
    if (FAILED(hr) || pServer->pTypeLib == nullptr) return hr;
    const TYPELIB_DESCRIPTION* pLib = pServer->pTypeLib;
    if (bRegister)
        return bPerUser ? RegisterTypeLibForUser(pLib, path.c_str(), nullptr)
                        : RegisterTypeLib(pLib, path.c_str(), nullptr);
    return bPerUser ? UnRegisterTypeLibForUser(pLib, SYS_WIN64)
                    : UnRegisterTypeLib(pLib, SYS_WIN64);
}

} // namespace

HRESULT RegistrarRunScript(LPCOLESTR szScript, const REGISTRAR_REPLACEMENT* pReplacements,
                           UINT cReplacements, BOOL bRegister)
{
    if (szScript == nullptr || (cReplacements != 0 && pReplacements == nullptr))
        return E_INVALIDARG;
    const std::u16string script = szScript;
    std::vector<Root> roots;
    Parser parser(script, pReplacements, cReplacements);
    if (!parser.Parse(roots)) return DISP_E_EXCEPTION;
    // Roots are applied in script order. A failure returns at once, and changes made under earlier
    // roots remain.
    for (const Root& root : roots) {
        const LSTATUS status = bRegister ? RegisterEntries(root.hKey, root.children)
                                         : UnregisterEntries(root.hKey, root.children);
        if (status != ERROR_SUCCESS) return FromStatus(status);
    }
    return S_OK;
}

HRESULT RegistrarRunResource(HMODULE hModule, UINT uID, const REGISTRAR_REPLACEMENT* pReplacements,
                             UINT cReplacements, BOOL bRegister)
{
    HRSRC hResource = FindResourceW(hModule, MAKEINTRESOURCEW(uID), u"REGISTRY");
    if (hResource == nullptr) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    const auto* text = static_cast<const char*>(LockResource(LoadResource(hModule, hResource)));
    const DWORD cb = SizeofResource(hModule, hResource);
    if (text == nullptr || cb == 0) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    // Resource data carries no terminator, so the string is built from the resource's size.
    const std::u16string script = Utf8ToUtf16String(std::string(text, cb));
    return RegistrarRunScript(script.c_str(), pReplacements, cReplacements, bRegister);
}

HRESULT ComRegisterServer(const COM_SERVER_REGISTRATION* pServer, BOOL bPerUser)
{
    return RunServerRegistration(pServer, bPerUser, TRUE);
}

HRESULT ComUnregisterServer(const COM_SERVER_REGISTRATION* pServer, BOOL bPerUser)
{
    // Removal needs the same replacements as registering, since key names are expanded from them
    // and must match those written. The scripts also run in the same order, not reversed.
    return RunServerRegistration(pServer, bPerUser, FALSE);
}
