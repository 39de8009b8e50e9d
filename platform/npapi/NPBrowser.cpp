/*
 * Plays the browser's side of the plug-in interface: it loads one library, exchanges function
 * tables with it, creates instances and calls script objects on their behalf. Load comes first,
 * then Initialize, then NewInstance; Shutdown goes back through them by destroying instances,
 * calling NP_Shutdown and unloading. Identifiers, memory blocks, objects and instances sit in one
 * process-wide state, because the table's entries are plain functions that receive no browser
 * object. Blocks and objects are recorded there as they are handed out, so leaks can be counted
 * and a release of something unknown is counted instead of carried out.
 */
#include "platform/npapi/NPBrowser.h"

#include "platform/com/ComApi.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// An identifier is the address of its record: one record per name (or integer), so the plug-in
// may compare identifiers by pointer.
struct IdentifierRecord {
    // Selects the meaning of the record: name counts when true, value when false.
    bool isString;
    std::string name;
    int32_t value;
};

// Shared by all NPBrowser objects in the process. Nothing here takes a lock, so calls that reach
// it must not overlap on different threads.
struct BrowserState {
    // std::less<> lets find take a string_view without building a string. The records are held by
    // pointer, so an identifier's address never moves.
    std::map<std::string, std::unique_ptr<IdentifierRecord>, std::less<>> strings;
    std::map<int32_t, std::unique_ptr<IdentifierRecord>> integers;
    // Maps each block not yet freed to the size asked for; a request for 0 bytes is recorded as 0.
    std::unordered_map<void*, uint32_t> allocations;
    // Objects from createobject that have not been destroyed. Being in this set is what makes a
    // pointer usable.
    std::unordered_set<NPObject*> objects;
    std::vector<std::unique_ptr<NPP_t>> instances;
    size_t badFrees = 0;
    bool libraryLoaded = false;
    bool failMemAlloc = false;
};

// The state is created on first use and never deleted, so the destructor of a static NPBrowser can
// still reach it at process exit.
BrowserState& State()
{
    static BrowserState* s = new BrowserState;
    return *s;
}

// Looks the address up without reading through it, so a stale pointer may be asked about. If a new
// object has taken the same address, the answer is about the new one.
bool IsLive(NPObject* obj)
{
    return obj != nullptr && State().objects.count(obj) != 0;
}

// A bare cast with no check: a non-null identifier must have come from GetStringIdentifier or
// GetIntIdentifier.
const IdentifierRecord* Record(NPIdentifier id)
{
    return static_cast<const IdentifierRecord*>(id);
}

NPError BrowserGetValue(NPP /*instance*/, NPNVariable variable, void* value)
{
    if (value == nullptr) return NPERR_INVALID_PARAM;
    switch (variable) {
    // NPBool is one byte wide and only that byte is written; a caller passing a wider variable
    // must clear it first.
    case NPNVjavascriptEnabledBool: *static_cast<NPBool*>(value) = 1; return NPERR_NO_ERROR;
    case NPNVprivateModeBool:
    case NPNVisOfflineBool: *static_cast<NPBool*>(value) = 0; return NPERR_NO_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

NPError BrowserSetValue(NPP instance, NPPVariable /*variable*/, void* /*value*/)
{
    return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

const char* BrowserUserAgent(NPP /*instance*/)
{
    return "zelvane-npbrowser/1.0";
}

uint32_t BrowserMemFlush(uint32_t /*size*/)
{
    return 0;
}

// A null name yields a null identifier in its place, and a count of 0 or less writes nothing.
void BrowserGetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers)
{
    if (names == nullptr || identifiers == nullptr) return;
    for (int32_t i = 0; i < nameCount; ++i)
        identifiers[i] = NPBrowser::GetStringIdentifier(names[i]);
}

bool BrowserIdentifierIsString(NPIdentifier id)
{
    return id != nullptr && Record(id)->isString;
}

// The copy includes the terminator, so "abc" takes 4 bytes. It counts as an outstanding allocation
// until the plug-in frees it; null means a non-string identifier or failed memory.
NPUTF8* BrowserUTF8FromIdentifier(NPIdentifier id)
{
    if (!BrowserIdentifierIsString(id)) return nullptr;
    const std::string& name = Record(id)->name;
    auto* copy = static_cast<NPUTF8*>(NPBrowser::MemAlloc(static_cast<uint32_t>(name.size() + 1)));
    if (copy != nullptr) std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

// INT32_MIN marks a null or string identifier but is also a valid integer, so identifierisstring
// has to be asked to tell them apart.
int32_t BrowserIntFromIdentifier(NPIdentifier id)
{
    return id != nullptr && !Record(id)->isString ? Record(id)->value : INT32_MIN;
}

NPObject* BrowserCreateObject(NPP npp, NPClass* aClass)
{
    if (aClass == nullptr) return nullptr;
    NPObject* obj = nullptr;
    if (aClass->allocate != nullptr)
        obj = aClass->allocate(npp, aClass);
    else
        obj = static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (obj == nullptr) return nullptr;
    // Set after allocate returns, overwriting whatever it stored, so every new object starts with
    // this class and one reference owned by the caller.
    obj->_class = aClass;
    obj->referenceCount = 1;
    State().objects.insert(obj);
    return obj;
}

// The version is tested before the member is read, since an older class record may end before
// enumerate. && and || stop early, so a dead object is never dereferenced.
bool BrowserEnumerate(NPP /*npp*/, NPObject* obj, NPIdentifier** identifiers, uint32_t* count)
{
    if (!IsLive(obj) || obj->_class->structVersion < NP_CLASS_STRUCT_VERSION ||
        obj->_class->enumerate == nullptr)
        return false;
    return obj->_class->enumerate(obj, identifiers, count);
}

bool BrowserConstruct(NPP /*npp*/, NPObject* obj, const NPVariant* args, uint32_t argCount,
                      NPVariant* result)
{
    if (!IsLive(obj) || obj->_class->structVersion < NP_CLASS_STRUCT_VERSION ||
        obj->_class->construct == nullptr)
        return false;
    return obj->_class->construct(obj, args, argCount, result);
}

void BrowserSetException(NPObject* /*obj*/, const NPUTF8* /*message*/) {}

bool BrowserEvaluate(NPP /*npp*/, NPObject* /*obj*/, NPString* /*script*/, NPVariant* /*result*/)
{
    return false; // no script engine
}

} // namespace

NPBrowser::~NPBrowser()
{
    Shutdown();
}

bool NPBrowser::Load(const std::string& path, std::string& error)
{
    // The flag is process-wide, so a second NPBrowser is refused as well while the first holds a
    // library.
    if (m_hModule != nullptr || State().libraryLoaded) {
        error = "a plug-in library is loaded already";
        return false;
    }
    const std::u16string wide = Utf8ToUtf16String(path);
    HMODULE h = LoadLibraryW(wide.c_str());
    if (h == nullptr) {
        // Read before dlopen and the string work below, which could change the last error.
        const DWORD code = GetLastError();
        // The loader's own words name the missing file, library or symbol; the code alone only
        // says that loading failed. A library that failed to load fails the same way again.
        void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // dlerror is asked only after a failure. Its text can be overwritten by a later loader
        // call, so it is copied into error straight away.
        const char* why = again == nullptr ? dlerror() : nullptr;
        if (again != nullptr) dlclose(again);
        error = "cannot load " + path + ": " +
                (why != nullptr ? std::string(why) : "error " + std::to_string(code));
        return false;
    }
    m_pfnGetEntryPoints =
        reinterpret_cast<NP_GetEntryPointsFunc>(GetProcAddress(h, "NP_GetEntryPoints"));
    m_pfnInitialize = reinterpret_cast<NP_InitializeFunc>(GetProcAddress(h, "NP_Initialize"));
    m_pfnShutdown = reinterpret_cast<NP_ShutdownFunc>(GetProcAddress(h, "NP_Shutdown"));
    m_pfnGetMIMEDescription =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(GetProcAddress(h, "NP_GetMIMEDescription"));
    m_pfnInstall = reinterpret_cast<NP_InstallFunc>(GetProcAddress(h, "NP_Install"));
    // These three exports are required; NP_GetMIMEDescription and NP_Install may be missing.
    if (m_pfnGetEntryPoints == nullptr || m_pfnInitialize == nullptr || m_pfnShutdown == nullptr) {
        FreeLibrary(h);
        error = path + " is no plug-in: NP_GetEntryPoints, NP_Initialize or NP_Shutdown missing";
        return false;
    }
    // The library stays mapped after NP_Shutdown and the last FreeLibrary, as a browser keeps a
    // plug-in that has run: the code it shares keeps process-wide state (algorithm tables,
    // caches) that is not torn down at unload, and a leak checker would count it as lost.
    dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    // Set only after every check has passed, so Initialize keeps refusing after a failed load.
    m_hModule = h;
    State().libraryLoaded = true;
    return true;
}

// Needs a loaded library but not Initialize. False means that the library has no NP_Install; the
// export returns nothing, so true only says that it was called.
bool NPBrowser::Install()
{
    if (m_pfnInstall == nullptr) return false;
    const HRESULT hrInit = CoInitialize(nullptr);
    m_pfnInstall();
    // Balances only a successful CoInitialize. S_FALSE, given when COM was already initialised on
    // this thread, counts as success and needs its CoUninitialize too.
    if (SUCCEEDED(hrInit)) CoUninitialize();
    return true;
}

NPNetscapeFuncs NPBrowser::BrowserFuncs()
{
    // Zero-filled first, so each entry not assigned below is null.
    NPNetscapeFuncs f{};
    f.size = sizeof f;
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.uagent = BrowserUserAgent;
    f.memalloc = MemAlloc;
    f.memfree = MemFree;
    f.memflush = BrowserMemFlush;
    f.getvalue = BrowserGetValue;
    f.setvalue = BrowserSetValue;
    f.getstringidentifier = GetStringIdentifier;
    f.getstringidentifiers = BrowserGetStringIdentifiers;
    f.getintidentifier = GetIntIdentifier;
    f.identifierisstring = BrowserIdentifierIsString;
    f.utf8fromidentifier = BrowserUTF8FromIdentifier;
    f.intfromidentifier = BrowserIntFromIdentifier;
    f.createobject = BrowserCreateObject;
    f.retainobject = RetainObject;
    f.releaseobject = ReleaseObject;
    f.invoke = Invoke;
    f.invokeDefault = InvokeDefault;
    f.evaluate = BrowserEvaluate;
    f.getproperty = GetProperty;
    f.setproperty = SetProperty;
    f.removeproperty = RemoveProperty;
    f.hasproperty = HasProperty;
    f.hasmethod = HasMethod;
    f.releasevariantvalue = ReleaseVariantValue;
    f.setexception = BrowserSetException;
    f.enumerate = BrowserEnumerate;
    f.construct = BrowserConstruct;
    return f;
}

NPError NPBrowser::Initialize()
{
    if (m_hModule == nullptr) return NPERR_MODULE_LOAD_FAILED_ERROR;
    m_pluginFuncs = {};
    // Filled in before the call, so that the plug-in can see how much room the table has.
    m_pluginFuncs.size = sizeof m_pluginFuncs;
    NPError nError = m_pfnGetEntryPoints(&m_pluginFuncs);
    if (nError != NPERR_NO_ERROR) return nError;
    // Static because the plug-in may keep the pointer after NP_Initialize returns; a local table
    // would be gone by then.
    static NPNetscapeFuncs s_browserFuncs = BrowserFuncs();
    nError = m_pfnInitialize(&s_browserFuncs);
    if (nError == NPERR_NO_ERROR) m_bInitialized = true;
    return nError;
}

// Instances go first, since their destroy function must run before NP_Shutdown. The loop ends
// because DestroyInstance removes the record whatever the plug-in answers. An error from
// NP_Shutdown is returned but doesn't stop the unloading, and a repeated call skips NP_Shutdown.
NPError NPBrowser::Shutdown()
{
    BrowserState& s = State();
    while (!s.instances.empty())
        DestroyInstance(s.instances.back().get());
    NPError nError = NPERR_NO_ERROR;
    if (m_bInitialized) {
        nError = m_pfnShutdown();
        m_bInitialized = false;
    }
    Unload();
    return nError;
}

// When live objects hold it back, the module handle and the loaded flag stay set, so Load goes on
// refusing. A later Shutdown tries again once the objects are released.
void NPBrowser::Unload()
{
    if (m_hModule == nullptr) return;
    // Objects the page still holds keep the plug-in's code alive: their class lives in it.
    if (!State().objects.empty()) return;
    FreeLibrary(m_hModule);
    m_hModule = nullptr;
    State().libraryLoaded = false;
    m_pfnGetEntryPoints = nullptr;
    m_pfnInitialize = nullptr;
    m_pfnShutdown = nullptr;
    m_pfnGetMIMEDescription = nullptr;
    m_pfnInstall = nullptr;
}

// The record is allocated separately, so the NPP the plug-in keeps stays valid when the list
// grows. It joins the list only after newp succeeds; on an error it is freed here and null is
// returned. Before Initialize the error is NPERR_INVALID_FUNCTABLE_ERROR.
NPP NPBrowser::NewInstance(const char* pszMIMEType, NPError* pnError)
{
    NPError nError = NPERR_INVALID_FUNCTABLE_ERROR;
    NPP instance = nullptr;
    if (m_bInitialized && m_pluginFuncs.newp != nullptr) {
        auto record = std::make_unique<NPP_t>();
        record->ndata = this;
        nError = m_pluginFuncs.newp(const_cast<NPMIMEType>(pszMIMEType), record.get(), NP_EMBED, 0,
                                    nullptr, nullptr, nullptr);
        if (nError == NPERR_NO_ERROR) {
            instance = record.get();
            State().instances.push_back(std::move(record));
        }
    }
    if (pnError != nullptr) *pnError = nError;
    return instance;
}

// The pointer is compared with the recorded instances before use, so destroying one twice gives
// NPERR_INVALID_INSTANCE_ERROR without calling the plug-in.
NPError NPBrowser::DestroyInstance(NPP instance)
{
    auto& instances = State().instances;
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        if (it->get() != instance) continue;
        NPSavedData* saved = nullptr;
        NPError nError = m_pluginFuncs.destroy != nullptr ? m_pluginFuncs.destroy(instance, &saved)
                                                          : NPERR_INVALID_FUNCTABLE_ERROR;
        if (saved != nullptr) {
            // buf is freed first because it is read from the record. Blocks that did not come from
            // MemAlloc are counted as bad frees and left alone.
            MemFree(saved->buf);
            MemFree(saved);
        }
        // Erasing frees the NPP_t, so it has to follow the plug-in's destroy call, which still
        // uses it.
        instances.erase(it);
        return nError;
    }
    return NPERR_INVALID_INSTANCE_ERROR;
}

size_t NPBrowser::LiveInstances() const
{
    return State().instances.size();
}

// No reference is added here: by the interface's convention the plug-in has retained the object
// for the caller, who must release it. An object that createobject did not make is answered with
// null.
NPObject* NPBrowser::GetScriptableObject(NPP instance)
{
    if (m_pluginFuncs.getvalue == nullptr) return nullptr;
    NPObject* obj = nullptr;
    if (m_pluginFuncs.getvalue(instance, NPPVpluginScriptableNPObject, &obj) != NPERR_NO_ERROR)
        return nullptr;
    return IsLive(obj) ? obj : nullptr;
}

// Interns the name: asking twice for "length" gives the same pointer. Records are never removed,
// so an identifier stays valid for the rest of the process.
NPIdentifier NPBrowser::GetStringIdentifier(const char* name)
{
    if (name == nullptr) return nullptr;
    auto& strings = State().strings;
    auto it = strings.find(std::string_view(name));
    if (it == strings.end())
        it = strings
                 .emplace(name, std::make_unique<IdentifierRecord>(IdentifierRecord{true, name, 0}))
                 .first;
    return it->second.get();
}

// Integers have a map of their own, so 1 and "1" are different identifiers.
NPIdentifier NPBrowser::GetIntIdentifier(int32_t value)
{
    auto& integers = State().integers;
    auto it = integers.find(value);
    if (it == integers.end())
        it = integers
                 .emplace(value,
                          std::make_unique<IdentifierRecord>(IdentifierRecord{false, {}, value}))
                 .first;
    return it->second.get();
}

// While set, MemAlloc returns null, which also makes utf8fromidentifier fail. Objects created by
// the browser use malloc directly and are not affected.
void NPBrowser::FailMemAlloc(bool bFail)
{
    State().failMemAlloc = bFail;
}

void* NPBrowser::MemAlloc(uint32_t size)
{
    if (State().failMemAlloc) return nullptr;
    // A request for 0 bytes still gets a block, so null always means failure.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p != nullptr) State().allocations.emplace(p, size);
    return p;
}

void NPBrowser::MemFree(void* p)
{
    if (p == nullptr) return;
    // Erasing nothing means that the block is foreign or already freed.
    if (State().allocations.erase(p) == 0) {
        ++State().badFrees; // not ours: leave it alone rather than corrupt the heap
        return;
    }
    std::free(p);
}

// The pointer comes back even when the object is not live; only the count is left untouched then.
NPObject* NPBrowser::RetainObject(NPObject* obj)
{
    if (IsLive(obj)) ++obj->referenceCount;
    return obj;
}

// With a count of 2 the call only lowers it to 1; from 1 it reaches 0 and the object is destroyed.
// A pointer that is not live is never read.
void NPBrowser::ReleaseObject(NPObject* obj)
{
    if (obj == nullptr) return;
    if (!IsLive(obj) || obj->referenceCount == 0) {
        ++State().badFrees;
        return;
    }
    if (--obj->referenceCount != 0) return;
    // Removed before deallocate runs, so a release of the same object from inside its own teardown
    // counts as a bad free and does not destroy it twice.
    State().objects.erase(obj);
    if (obj->_class != nullptr && obj->_class->deallocate != nullptr)
        obj->_class->deallocate(obj);
    else
        std::free(obj);
}

// Frees the contents by type and leaves the variant void, so a second release does nothing.
void NPBrowser::ReleaseVariantValue(NPVariant* variant)
{
    if (variant == nullptr) return;
    if (variant->type == NPVariantType_String)
        MemFree(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        ReleaseObject(variant->value.objectValue);
    VOID_TO_NPVARIANT(*variant);
}

// Liveness is checked before _class is read. False covers both a refusal here and a failure
// reported by the plug-in; in the first case result is not written.
bool NPBrowser::Invoke(NPP /*npp*/, NPObject* obj, NPIdentifier name, const NPVariant* args,
                       uint32_t argCount, NPVariant* result)
{
    if (!IsLive(obj) || obj->_class->invoke == nullptr) return false;
    return obj->_class->invoke(obj, name, args, argCount, result);
}

bool NPBrowser::InvokeDefault(NPP /*npp*/, NPObject* obj, const NPVariant* args, uint32_t argCount,
                              NPVariant* result)
{
    if (!IsLive(obj) || obj->_class->invokeDefault == nullptr) return false;
    return obj->_class->invokeDefault(obj, args, argCount, result);
}

// An object whose class has no hasMethod callback answers false even if it has an invoke callback;
// Invoke itself doesn't consult this.
bool NPBrowser::HasMethod(NPP /*npp*/, NPObject* obj, NPIdentifier name)
{
    if (!IsLive(obj) || obj->_class->hasMethod == nullptr) return false;
    return obj->_class->hasMethod(obj, name);
}

bool NPBrowser::HasProperty(NPP /*npp*/, NPObject* obj, NPIdentifier name)
{
    if (!IsLive(obj) || obj->_class->hasProperty == nullptr) return false;
    return obj->_class->hasProperty(obj, name);
}

bool NPBrowser::GetProperty(NPP /*npp*/, NPObject* obj, NPIdentifier name, NPVariant* result)
{
    if (!IsLive(obj) || obj->_class->getProperty == nullptr) return false;
    return obj->_class->getProperty(obj, name, result);
}

// value stays the caller's: nothing is copied, retained or released here on its behalf.
bool NPBrowser::SetProperty(NPP /*npp*/, NPObject* obj, NPIdentifier name, const NPVariant* value)
{
    if (!IsLive(obj) || obj->_class->setProperty == nullptr) return false;
    return obj->_class->setProperty(obj, name, value);
}

bool NPBrowser::RemoveProperty(NPP /*npp*/, NPObject* obj, NPIdentifier name)
{
    if (!IsLive(obj) || obj->_class->removeProperty == nullptr) return false;
    return obj->_class->removeProperty(obj, name);
}

// Counts blocks, not bytes, including those the plug-in has handed over and the caller has yet to
// free.
size_t NPBrowser::OutstandingAllocations()
{
    return State().allocations.size();
}

size_t NPBrowser::LiveObjects()
{
    return State().objects.size();
}

size_t NPBrowser::BadFrees()
{
    return State().badFrees;
}

// Gives 0 for null or a destroyed object without reading it. The const_cast only serves the lookup
// in the set.
uint32_t NPBrowser::ReferenceCount(const NPObject* obj)
{
    return IsLive(const_cast<NPObject*>(obj)) ? obj->referenceCount : 0;
}
