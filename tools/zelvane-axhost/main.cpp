// zelvane-axhost: a container for in-process controls that does what a page's script does. It
// initialises COM on its thread, creates controls, calls their methods and properties by name,
// hands them property bags, safety options and event sinks, and prints every request with its
// answer. The script format is zelvane-nmclient's (see RequestScript.h); the program ends with 0
// only when every check passed, every object was released and every server it loaded answers
// DllCanUnloadNow with S_OK.
#include "platform/com/ComApi.h"
#include "platform/com/ControlInterfaces.h"
#include "platform/com/Registrar.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"
#include "platform/ui/Automation.h"
#include "tools/common/Version.h"
#include "tools/zelvane-axhost/Page.h"
#include "tools/zelvane-nmclient/RequestScript.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace nmclient;

namespace {

// Printed on standard output by --help and on standard error by Usage. Nothing ties this text to
// the chain of comparisons in Host::Step, so a request added, renamed or given a new member there
// has to be changed here by hand as well.
const char kUsage[] =
    "usage: zelvane-axhost [--timeout SECONDS] SCRIPT\n"
    "\n"
    "Initialises COM (apartment model), then runs the requests of SCRIPT (a file, or - for\n"
    "standard input) against in-process controls and prints each request and answer. The\n"
    "script is zelvane-nmclient's: one JSON request a line, # comments, ## titles, a leading !\n"
    "(\"errorcode\" must be 0) or = VALUE (\"result\" must equal VALUE), ${ID} for the \"result\"\n"
    "of the answer whose \"randomId\" was ID.\n"
    "\n"
    "Requests:\n"
    "  {\"object\":H,\"function\":NAME,\"args\":[...]}   call a method (or read a property)\n"
    "      (with \"dispid\":N the method is called by its dispatch id, the name only shown)\n"
    "  {\"object\":H,\"property\":NAME[,\"value\":V]}     read or write a property\n"
    "  {\"function\":\"@create\",\"progid\"|\"clsid\":TEXT[,\"path\":SO][,\"name\":H]}\n"
    "  {\"function\":\"@register\"|\"@unregister\",\"path\":SO}\n"
    "  {\"function\":\"@install\",\"path\":SO,\"install\":BOOL[,\"cmdline\":TEXT]}   DllInstall\n"
    "  {\"function\":\"@registry\",\"key\":\"HKLM\\\\PATH\"}   the subtree: each key an object "
    "whose\n"
    "      member \"=\" is its default value and \"=NAME\" its value NAME; missing: null\n"
    "  {\"function\":\"@registrar\",\"script\":TEXT,\"register\":BOOL[,\"replacements\":{K:V}]}\n"
    "  {\"function\":\"@safety\",\"object\":H[,\"iid\":IID][,\"mask\":N,\"enabled\":N]}\n"
    "  {\"function\":\"@load\",\"object\":H,\"bag\":{NAME:VALUE,...}}\n"
    "  {\"function\":\"@save\",\"object\":H}   IPersistPropertyBag::Save into an empty bag;\n"
    "      the result is what the control wrote, {NAME:VALUE,...} in its order\n"
    "  {\"function\":\"@advise\",\"object\":H,\"iid\":IID[,\"answers\":{DISPID:{\"errorcode\":N,\n"
    "      \"result\":V,\"outs\":[V,...]}}]}   events are printed and kept for @events\n"
    "  {\"function\":\"@events\"}      the events received since the last @events\n"
    "  {\"function\":\"@unadvise\",\"object\":H,\"cookie\":N}\n"
    "  {\"function\":\"@connections\",\"object\":H,\"iid\":IID}   the cookies of the\n"
    "      sinks connected to that event interface (IConnectionPoint::EnumConnections)\n"
    "  {\"function\":\"@model\"[,\"model\":\"apartment\"|\"multithreaded\"]}\n"
    "  {\"function\":\"@release\",\"object\":H}\n"
    "  {\"function\":\"@freeunused\"[,\"ms\":N]}   as a browser does once a page went: the\n"
    "      servers whose DllCanUnloadNow answers S_OK are let go (the result: how many), and\n"
    "      CoFreeUnusedLibraries; with \"ms\" asked again while the message loop runs, until\n"
    "      one is let go or N milliseconds passed\n"
    "  {\"function\":\"@draw\",\"object\":H,\"png\":PATH[,\"width\":N,\"height\":N]}   the\n"
    "      control's drawing (IViewObject) in a window of that client size (default 200 by\n"
    "      100), written as a PNG file\n"
    "  {\"function\":\"@run\",\"argv\":[PROGRAM,ARG,...]}   runs a program (a peer such as a\n"
    "      test service, or xdotool) while the message loop runs; its standard output, less\n"
    "      the final line end, is the result and a nonzero exit status fails the request\n"
    "In-place activation: each page is a top-level window (shown on the display if there is\n"
    "one) whose document the controls are placed in.\n"
    "  {\"function\":\"@activate\",\"object\":H,\"page\":NAME,\"rect\":[X,Y,W,H]\n"
    "      [,\"size\":[W,H]][,\"quick\":true]}   a site on the page (made 800 by 600 unless\n"
    "      \"size\"), SetClientSite and DoVerb(INPLACEACTIVATE) (IQuickActivate with\n"
    "      \"quick\"); the result is the control window's rectangle on the page\n"
    "  {\"function\":\"@resize\",\"object\":H,\"rect\":[X,Y,W,H]}   SetObjectRects\n"
    "  {\"function\":\"@deactivate\"|\"@focus\",\"object\":H}   InPlaceDeactivate; SetFocus\n"
    "      on the control's window\n"
    "  {\"function\":\"@close\",\"object\":H}   Close, and the site taken away\n"
    "  {\"function\":\"@sitelog\",\"object\":H}   the calls the control made of its site\n"
    "      since the last @sitelog\n"
    "  {\"function\":\"@windows\",\"page\":NAME}   the page's window tree: class, text\n"
    "      (title), rectangle [X,Y,W,H] in the parent, visible, a toolbar's buttons\n"
    "      ({\"command\":ID,\"hidden\":BOOL}), children\n"
    "  {\"function\":\"@snapshot\",\"page\":NAME,\"png\":PATH[,\"stable\":true]}   the\n"
    "      page's document as a PNG; stable: until two pictures 100 ms apart agree\n"
    "  {\"function\":\"@mouse\",\"page\":NAME,\"at\":[X,Y][,\"to\":[X,Y]][,\"button\":\"right\"]\n"
    "      [,\"menu\":ID][,\"ms\":N]}   a click (press and release, left unless \"right\")\n"
    "      at that point of the page's document, as a person makes it, or with \"to\" a drag\n"
    "      released there; with \"menu\" the\n"
    "      next pop-up menu chooses command ID; then the message loop runs N ms (default 200)\n"
    "  {\"function\":\"@wait\",\"ms\":N}   runs the message loop N milliseconds;\n"
    "      {\"function\":\"@wait\",\"event\":DISPID[,\"count\":C][,\"ms\":N]} until that\n"
    "      event arrives (with \"count\": until C of them arrived since the last @events);\n"
    "      {\"function\":\"@wait\",\"page\":NAME,\"class\":CLASS[,\"index\":I],\"text\":T\n"
    "      [,\"ms\":N]} until the page's I-th window of that class (from 0, in the order\n"
    "      of @windows) has that text; each at most N (default 10000)\n"
    "Event answers computed by the page: {DISPID:{\"run\":[PROGRAM,...][,\"out\":N]\n"
    "[,\"calls\":[REQUEST,...]]}}: the calls are made inside the handler first, then the\n"
    "program gets the event's arguments as a JSON array on its standard input and its output\n"
    "is the event's return value, or the by-reference argument N (from 0) with \"out\".\n"
    "Arguments: text → BSTR, integer → I4, other number → R8, true/false → BOOL, null → NULL,\n"
    "{\"object\":H} → the object, {\"ref\":V} → a reference whose value after the call is listed\n"
    "in \"outs\", {\"missing\":true} → a left-out optional argument, {\"bool\":N} → a BOOL\n"
    "holding N as it is (1 is not VARIANT_TRUE). A result that is an object\n"
    "becomes a handle. \"expect\":CODE in a request makes \"errorcode\" CODE the check.\n"
    "\n"
    "  --timeout SECONDS   how long one request may take (default 60)\n"
    "\n"
    "Exit status: 0 when every check passed and everything was released; 1 otherwise; 2 for\n"
    "bad arguments or a bad script.\n";

// IDispatch reserves the riid parameter of GetIDsOfNames and Invoke and requires IID_NULL there;
// Host::Invoke passes this constant to both.
const IID kNullIid = IID_NULL;

std::string Utf8(const std::u16string& s)
{
    return Utf16ToUtf8String(s);
}
std::u16string Wide(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

// The cast to an unsigned type comes first because HRESULT is signed: E_FAIL is -2147467259 as a
// number and prints as 0x80004005. The ten characters and their terminator fit the 16 bytes.
std::string Hex(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<std::uint32_t>(hr));
    return buf;
}

// cJSON allocates the text, so it is copied into a string and then given back with cJSON_free. A
// null text, when cJSON could not print, becomes "?", so callers can put the result into a message
// unchecked.
std::string Print(const cJSON* json)
{
    char* text = cJSON_PrintUnformatted(json);
    std::string out = text != nullptr ? Printable(text) : "?";
    cJSON_free(text);
    return out;
}

// Null both when the member is missing and when it is not a text, so one test covers the two. The
// pointer belongs to the JSON tree and is valid only as long as that tree is; member names are
// matched with their case.
const char* StringOf(const cJSON* object, const char* name)
{
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, name));
}

// An integer member: a JSON number or a "0x..." text.
bool IntegerOf(const cJSON* object, const char* name, LONGLONG& value)
{
    // On failure value may already have been written by the text branch, so callers that carry on
    // after a false must set their own default.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    // The limit lies just under 2 to the power 53, up to which a double holds each integer
    // exactly. 12 and 12.0 pass, 12.5 fails the floor comparison and 1e16 fails the range.
    if (cJSON_IsNumber(item) && std::floor(item->valuedouble) == item->valuedouble &&
        std::fabs(item->valuedouble) < 9e15) {
        value = static_cast<LONGLONG>(item->valuedouble);
        return true;
    }
    if (cJSON_IsString(item)) {
        char* end = nullptr;
        errno = 0;
        // Base 0 takes decimal, 0x hexadecimal and a leading 0 as octal, so "010" is 8.
        // "0x80070057" gives 2147942487, which callers cast to HRESULT to get the negative code.
        // Empty text leaves end at the start and "12ab" leaves it at the a; both are refused.
        value = std::strtoll(item->valuestring, &end, 0);
        return errno == 0 && end != item->valuestring && *end == '\0';
    }
    return false;
}

// Declared early because Sink and PropertyBag hold a reference to the host and call its
// conversions, while Host in turn creates both.
class Host;

// Writes a value where an event's by-reference argument points: the types event answers take.
// A text replaces the one there (the event's caller owns neither).
void StoreThrough(VARIANT& ref, VARIANT& typed)
{
    // Callers have already converted typed to the base type of ref, so the tag of typed also tells
    // which pointer member of ref is in use. A by-reference VARIANT does not come here; StoreOut
    // and Sink::Answer copy that case with VariantCopy.
    switch (typed.vt) {
    case VT_BSTR:
        // The old text is freed before its pointer is overwritten, as nothing else would hold it
        // afterwards. A null BSTR there is fine for SysFreeString.
        SysFreeString(*ref.pbstrVal);
        *ref.pbstrVal = typed.bstrVal;
        // The string now belongs to the place ref points at. Marking typed empty keeps the
        // caller's VariantClear from freeing it a second time.
        typed.vt = VT_EMPTY;
        break;
    case VT_BOOL: *ref.pboolVal = typed.boolVal; break;
    case VT_I2: *ref.piVal = typed.iVal; break;
    case VT_I4: *ref.plVal = typed.lVal; break;
    case VT_R4: *ref.pfltVal = typed.fltVal; break;
    case VT_R8: *ref.pdblVal = typed.dblVal; break;
    default: break;
    }
}

// An event sink: IDispatch answering for the event interface it was advised for.
class Sink final : public IDispatch {
public:
    // The answers are duplicated because they are part of the @advise request, whose JSON is
    // deleted when its Step ends, while events arrive during later steps. Without answers the
    // pointer stays null, and looking up a member in it finds nothing.
    Sink(Host& host, std::string object, const IID& iid, const cJSON* answers)
        : m_host(host), m_object(std::move(object)), m_iid(iid),
          m_answers(answers != nullptr ? cJSON_Duplicate(answers, true) : nullptr)
    {
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // A connection point commonly asks a sink for the very event interface it serves. It gets
        // the IDispatch pointer for that too, so events have to be raised through Invoke and not
        // through entries of a custom interface table.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == m_iid) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    // The count starts at 0, so whoever creates a sink must AddRef it before handing it out;
    // Host::Advise does so. The delete happens inside this call, which is why the remaining count
    // is kept in a local for the return.
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* p) override
    {
        if (p != nullptr) *p = 0;
        return S_OK;
    }
    // With no type information and no names to look up, a caller can only reach the sink by
    // dispatch id, which is how its answers are keyed.
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override;

private:
    // Invoke wraps this with a reference of its own, so the members stay valid until the answer is
    // complete, even if a nested request disconnects the sink.
    HRESULT Answer(DISPID dispid, DISPPARAMS* params, VARIANT* result);

    // Private, so a sink cannot be put on the stack or deleted from outside; Release is the way it
    // ends.
    ~Sink() { cJSON_Delete(m_answers); }

    // A plain reference, not a counted one: the host has to outlive each sink it connects, since
    // an event that arrives uses it for recording and for converting values.
    Host& m_host;
    std::string m_object;
    IID m_iid;
    cJSON* m_answers;
    // Raised by Host::Advise and by the connection point that keeps the sink; 0 until the first
    // AddRef.
    ULONG m_refs = 0;
};

// A page's param elements: each value converted to the type the control asks for.
class PropertyBag final : public IPropertyBag {
public:
    PropertyBag(Host& host, const cJSON* values) : m_host(host), m_values(values) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // No AddRef goes with a successful answer, because the counts of this object are fixed
        // numbers and its lifetime is that of the enclosing function.
        if (ppv == nullptr) return E_POINTER;
        *ppv = riid == IID_IUnknown || riid == IID_IPropertyBag ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; } // lives on the stack of @load
    ULONG Release() override { return 1; }
    HRESULT Read(LPCOLESTR name, VARIANT* pVar, IErrorLog* pErrorLog) override;
    HRESULT Write(LPCOLESTR name, VARIANT* pVar) override;

    // The names the control asked for, in the order of its calls and including those the bag does
    // not have. Host::Load hands the array over as the request's result.
    JsonPtr reads{cJSON_CreateArray()};
    // What the control wrote, in the order of its calls. Host::Save hands it over as the result.
    JsonPtr writes{cJSON_CreateObject()};

private:
    Host& m_host;
    // Borrowed from the request, which lives longer than the bag. Null for @save, where a Read
    // then finds no value and answers E_INVALIDARG.
    const cJSON* m_values;
};

// A request without a check that could not be made raises failed but not checks, so passed and
// failed need not add up to checks. For example, an unchecked line that is no JSON object counts
// as one request, no check and one failure, and still makes the exit status 1.
struct Tally {
    size_t requests = 0;
    size_t checks = 0;
    size_t passed = 0;
    size_t failed = 0;
};

class Host {
public:
    // Finish has normally released the objects already, and a second ReleaseAll then finds three
    // empty maps. It matters that this runs before main calls CoUninitialize.
    ~Host() { ReleaseAll(); }

    void Step(size_t number, const ScriptStep& step);
    // Releases what the script left, then asks every server it used whether it can unload;
    // false (with what was wrong printed) when anything was left.
    bool Finish();
    const Tally& Counts() const { return m_tally; }

    // JSON → VARIANT for arguments and answers; false with the reason.
    bool ToVariant(const cJSON* json, VARIANT& v, std::string& error);
    // VARIANT → JSON; objects become handles.
    cJSON* ToJson(const VARIANT& v);
    void RecordEvent(const std::string& object, DISPID dispid, DISPPARAMS* params);

private:
    // What one request came to. A non-empty error means the request itself was unusable: Step
    // prints it as a failure and no response is shown. A failing hr is an answer like another one,
    // printed as "errorcode" and, for instance, just what an "expect" may want.
    struct Call {
        HRESULT hr = S_OK;
        JsonPtr result;
        // An array holds the values of by-reference arguments after the call; an object tells
        // which argument was refused. Step chooses the member name "outs" or "failed" by that
        // difference.
        JsonPtr outs;
        std::string error; // a request that could not be made
    };

    // Adds to the failures only. Step counts the request and the check before it can come here,
    // and returns right after, so a failed request is not counted as passed too.
    void Fail(const std::string& why)
    {
        std::cout << "   FAILED: " << why << "\n";
        ++m_tally.failed;
    }
    // The pointer returned is borrowed from the handle table. A caller that lets the control run
    // code must not count on the handle still being in the table afterwards, as an event handler
    // may contain a @release.
    IUnknown* Object(const cJSON* request, std::string& error);
    std::string AddHandle(IUnknown* p, const char* wanted);
    void RememberServer(IUnknown* p);
    void ReleaseAll();

    Call Invoke(const cJSON* request);
    Call Create(const cJSON* request);
    Call Register(const cJSON* request, const char* entry);
    Call Install(const cJSON* request);
    Call Registry(const cJSON* request);
    Call Registrar(const cJSON* request);
    Call Safety(const cJSON* request);
    Call Load(const cJSON* request);
    Call Save(const cJSON* request);
    Call Advise(const cJSON* request);
    Call Unadvise(const cJSON* request);
    Call Connections(const cJSON* request);
    // The object's connection point for the request's "iid"; null with the error in call.
    IConnectionPoint* EventPoint(const cJSON* request, const char* function, IID& iid, Call& call);
    Call Model(const cJSON* request);
    Call Release(const cJSON* request);
    Call Draw(const cJSON* request);
    Call Run(const cJSON* request);
    Call Events();
    Call Activate(const cJSON* request);
    Call Resize(const cJSON* request);
    Call Deactivate(const cJSON* request);
    Call Close(const cJSON* request);
    Call Focus(const cJSON* request);
    Call SiteLog(const cJSON* request);
    Call Windows(const cJSON* request);
    Call Snapshot(const cJSON* request);
    Call Wait(const cJSON* request);
    Call Mouse(const cJSON* request);
    Call FreeUnused(const cJSON* request);
    // The placed control's site, or null with the error.
    axhost::PageSite* SiteOf(const cJSON* request, IUnknown** object, std::string& error);
    void CloseSite(const std::string& name);

public:
    // A request made inside an event handler ("calls" of an answer).
    void Nested(const cJSON* request);

private:
    // Each entry owns one reference. The same object can stand under several handles, each with
    // its own reference and each needing its own @release.
    std::map<std::string, IUnknown*> m_objects;
    // The window kept is the document inside the page; the top-level window is its parent, which
    // @windows and the wait for a text get with GetParent. Pages stay until ReleaseAll.
    std::map<std::string, HWND> m_pages;              // each page's document
    // One counted reference for each placed control. An entry can outlast the handle of the same
    // name when the script releases a control without @close; CloseSite copes with that.
    std::map<std::string, axhost::PageSite*> m_sites; // by object handle
    // How many requests made by event handlers are running inside one another at the moment;
    // Nested refuses to go past 8.
    size_t m_nested = 0;
    // The number for the next made-up name, obj1 first. It only goes up, so a later object does
    // not take over the made-up name of a released one.
    int m_nextHandle = 1;
    std::vector<HMODULE> m_servers; // counted references, freed at the end
    // Filled by RecordEvent and emptied by @events; @wait reads it to see whether an event has
    // arrived.
    JsonPtr m_events{cJSON_CreateArray()};
    // The answers that had a "randomId", from which later lines fill in ${ID}.
    ResultTable m_results;
    Tally m_tally;
};

// --- Conversions ----------------------------------------------------------------------------

bool Host::ToVariant(const cJSON* json, VARIANT& v, std::string& error)
{
    // From here v can be cleared whatever happens below. In the array and object branches its type
    // is set only once the value is complete, so a failure there leaves it empty.
    VariantInit(&v);
    if (cJSON_IsString(json)) {
        const std::u16string text = Wide(json->valuestring);
        v.vt = VT_BSTR;
        // The length is passed explicitly, so the BSTR gets the size of the converted text and an
        // empty text becomes an empty BSTR.
        v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return v.bstrVal != nullptr;
    }
    if (cJSON_IsBool(json)) {
        v.vt = VT_BOOL;
        v.boolVal = cJSON_IsTrue(json) ? VARIANT_TRUE : VARIANT_FALSE;
        return true;
    }
    if (cJSON_IsNumber(json)) {
        const double d = json->valuedouble;
        // The value decides, not its spelling: 2 and 2.0 both become VT_I4, while 1.5 and
        // 2147483648, one above the largest LONG, become VT_R8. A script thus tests a control's
        // handling of doubles with a fraction or a large number.
        if (std::floor(d) == d && d >= INT32_MIN && d <= INT32_MAX) {
            v.vt = VT_I4;
            v.lVal = static_cast<LONG>(d);
        } else {
            v.vt = VT_R8;
            v.dblVal = d;
        }
        return true;
    }
    if (cJSON_IsNull(json)) {
        v.vt = VT_NULL;
        return true;
    }
    if (cJSON_IsArray(json)) {
        const int n = cJSON_GetArraySize(json);
        // A one-dimensional array of VARIANTs with lower bound 0, the form script engines pass.
        // Its elements may have different types and may be arrays themselves, which the recursion
        // takes care of.
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
        if (psa == nullptr) {
            error = "the array cannot be made";
            return false;
        }
        LONG index = 0;
        for (const cJSON* item = json->child; item != nullptr; item = item->next, ++index) {
            VARIANT element;
            if (!ToVariant(item, element, error)) {
                // Destroying the array also clears the elements already put into it, so nothing of
                // a half-built argument is left.
                SafeArrayDestroy(psa);
                return false;
            }
            // SafeArrayPutElement stores a copy of the VARIANT, text and references included, so
            // the local element is cleared after each round.
            SafeArrayPutElement(psa, &index, &element);
            VariantClear(&element);
        }
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = psa;
        return true;
    }
    if (cJSON_IsObject(json)) {
        // "object" is looked at first, then "bool", then "missing"; an object with none of them in
        // a usable form falls through to the error at the end.
        if (const char* handle = StringOf(json, "object")) {
            auto it = m_objects.find(handle);
            if (it == m_objects.end()) {
                error = std::string("no object \"") + handle + "\"";
                return false;
            }
            IDispatch* pDisp = nullptr;
            // The successful QueryInterface brings its own reference, and the other branch adds
            // one. Either way v owns a reference apart from the handle's, and clearing the
            // argument leaves the handle as it was.
            if (FAILED(
                    it->second->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp)))) {
                v.vt = VT_UNKNOWN;
                v.punkVal = it->second;
                it->second->AddRef();
            } else {
                v.vt = VT_DISPATCH;
                v.pdispVal = pDisp;
            }
            return true;
        }
        // A VARIANT_BOOL of any value, as a caller of the vtable may pass one (1, say).
        if (const cJSON* raw = cJSON_GetObjectItemCaseSensitive(json, "bool");
            cJSON_IsNumber(raw)) {
            v.vt = VT_BOOL;
            // The number is kept as it is: {"bool":1} gives 1 where the JSON value true gives
            // VARIANT_TRUE, which is -1. A control that compares with VARIANT_TRUE and one that
            // compares with 0 then differ.
            v.boolVal = static_cast<VARIANT_BOOL>(raw->valueint);
            return true;
        }
        if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json, "missing"))) {
            // An error VARIANT with DISP_E_PARAMNOTFOUND is the Automation convention for an
            // optional argument the caller left out.
            v.vt = VT_ERROR;
            v.scode = DISP_E_PARAMNOTFOUND;
            return true;
        }
    }
    error = "an argument must be text, a number, a boolean, null, an array or {\"object\":H}";
    return false;
}

cJSON* Host::ToJson(const VARIANT& v)
{
    VARIANT value;
    VariantInit(&value);
    // Follows by-reference values to what they point at and makes a copy, so the cases below need
    // no VT_BYREF forms and v stays untouched.
    if (FAILED(VariantCopyInd(&value, &v))) return cJSON_CreateString("(unreadable)");
    cJSON* out = nullptr;
    switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: out = cJSON_CreateNull(); break;
    // Any value other than 0 prints as true, so a control's 1 and its -1 look alike in an answer.
    case VT_BOOL: out = cJSON_CreateBool(value.boolVal != VARIANT_FALSE); break;
    case VT_BSTR:
        // The stored length of the BSTR is used and a null BSTR reads as empty text. cJSON takes a
        // C string, though, so what is printed ends at the first zero character.
        out =
            cJSON_CreateString(Utf8(value.bstrVal != nullptr
                                        ? std::u16string(value.bstrVal, SysStringLen(value.bstrVal))
                                        : std::u16string())
                                   .c_str());
        break;
    case VT_ERROR:
        out = cJSON_CreateObject();
        // Written as a signed decimal number: DISP_E_PARAMNOTFOUND, 0x80020004, appears as
        // -2147352572.
        cJSON_AddNumberToObject(out, "scode", value.scode);
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        if (value.punkVal == nullptr) {
            out = cJSON_CreateNull();
        } else {
            // The handle needs a reference of its own, because the one in the copy goes with the
            // VariantClear at the end. Each object met here becomes a new handle, even one the
            // table already has, and also when it is only an event's argument; the script has to
            // @release each one.
            value.punkVal->AddRef();
            out = cJSON_CreateString(AddHandle(value.punkVal, nullptr).c_str());
        }
        break;
    default:
        if ((value.vt & VT_ARRAY) != 0 && value.parray != nullptr) {
            out = cJSON_CreateArray();
            // With these starting values the loop runs zero times if the bounds cannot be read.
            // Only the first dimension is walked.
            LONG low = 0, high = -1;
            SafeArrayGetLBound(value.parray, 1, &low);
            SafeArrayGetUBound(value.parray, 1, &high);
            for (LONG k = low; k <= high; ++k) {
                VARIANT element;
                VariantInit(&element);
                // An array of VARIANTs yields whole VARIANTs. For other arrays the element type is
                // set by hand and the bare value is read into the union, whose members share one
                // address; ToJson and VariantClear can then treat it like any other value.
                if ((value.vt & VT_TYPEMASK) == VT_VARIANT) {
                    SafeArrayGetElement(value.parray, &k, &element);
                } else {
                    element.vt = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
                    SafeArrayGetElement(value.parray, &k, &element.llVal);
                }
                cJSON_AddItemToArray(out, ToJson(element));
                VariantClear(&element);
            }
            break;
        }
        VARIANT number;
        VariantInit(&number);
        // The remaining numeric types pass through a double, since JSON numbers are doubles in
        // cJSON; integers beyond 2 to the power 53 are rounded. A type that has no conversion is
        // shown by its number, as in "(vt 36)".
        if (SUCCEEDED(VariantChangeType(&number, &value, 0, VT_R8)))
            out = cJSON_CreateNumber(number.dblVal);
        else
            out = cJSON_CreateString(("(vt " + std::to_string(value.vt) + ")").c_str());
    }
    VariantClear(&value);
    return out;
}

// --- Objects ----------------------------------------------------------------------------------

std::string Host::AddHandle(IUnknown* p, const char* wanted)
{
    // Takes over the caller's reference to p. A wanted name that is empty or already in use is not
    // an error: the object gets a made-up name instead, and the request's result tells which one
    // it was.
    std::string name = wanted != nullptr && *wanted != '\0' && m_objects.count(wanted) == 0
                           ? wanted
                           : "obj" + std::to_string(m_nextHandle++);
    m_objects[name] = p;
    RememberServer(p);
    return name;
}

// The module an object's code lives in: where its interface table is.
void Host::RememberServer(IUnknown* p)
{
    HMODULE hModule = nullptr;
    // A COM object begins with the pointer to its interface table, and that table lies in the
    // module that implements it. This finds the server without the registry and for objects
    // returned by methods as well as created ones.
    const void* table = *reinterpret_cast<void* const*>(p);
    // Without the flag for an unchanged count, the call adds a reference to the module. It must
    // end up either in m_servers or in FreeLibrary, and a module already listed gives the extra
    // one back, so the list holds one for each server.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(table),
                            &hModule))
        return;
    // Only servers answer DllCanUnloadNow; the program and the platform do not.
    if (GetProcAddress(hModule, "DllCanUnloadNow") == nullptr ||
        std::find(m_servers.begin(), m_servers.end(), hModule) != m_servers.end()) {
        FreeLibrary(hModule);
        return;
    }
    // The reference held here keeps the server loaded after its last object is gone, so that
    // Finish can still call its DllCanUnloadNow.
    m_servers.push_back(hModule);
}

IUnknown* Host::Object(const cJSON* request, std::string& error)
{
    const char* handle = StringOf(request, "object");
    if (handle == nullptr) {
        error = "the request names no \"object\"";
        return nullptr;
    }
    auto it = m_objects.find(handle);
    if (it == m_objects.end()) {
        error = std::string("no object \"") + handle + "\"";
        return nullptr;
    }
    return it->second;
}

void Host::ReleaseAll()
{
    // The sites go first because CloseSite needs the control's entry in m_objects to call Close.
    // The map is asked for its first entry each time instead of being iterated, as Close runs
    // control code whose events may make requests that change it.
    while (!m_sites.empty())
        CloseSite(std::string(m_sites.begin()->first)); // a copy: the entry goes first
    for (auto& [name, document] : m_pages)
        axhost::DestroyPage(document);
    m_pages.clear();
    // By now the controls are off their pages and the page windows are gone, so what is released
    // here is the handles' own references.
    for (auto& [name, p] : m_objects)
        p->Release();
    m_objects.clear();
}

bool Host::Finish()
{
    bool ok = true;
    // Must be looked at before ReleaseAll empties the map. A handle left over makes the run fail
    // even if each server then says it can unload, so scripts have to release what they created.
    if (!m_objects.empty()) {
        std::string names;
        for (const auto& [name, p] : m_objects)
            names += " " + name;
        std::cout << "\nNot released by the script:" << names << "\n";
        ok = false;
    }
    ReleaseAll();
    for (HMODULE hModule : m_servers) {
        OLECHAR path[MAX_PATH] = {};
        GetModuleFileNameW(hModule, path, MAX_PATH);
        auto canUnload =
            reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(hModule, "DllCanUnloadNow"));
        // Asked only after the objects are released. S_FALSE means the server still counts an
        // object or a lock, for example a reference the control leaked; anything but S_OK fails
        // the run.
        const HRESULT hr = canUnload != nullptr ? canUnload() : E_NOTIMPL;
        std::cout << "DllCanUnloadNow of " << Printable(Utf8(path)) << ": " << Hex(hr) << "\n";
        ok = ok && hr == S_OK;
        // After the question, since this may be the last reference and the function's code would
        // then be gone.
        FreeLibrary(hModule);
    }
    m_servers.clear();
    return ok;
}

// --- Requests -------------------------------------------------------------------------------

Host::Call Host::FreeUnused(const cJSON* request)
{
    // The servers are asked once straight away; only if none could go and "ms" is positive does
    // the message loop run with the same question as its end condition. That gives a control time
    // for work it finishes through messages. The result is 0, without an error, if none was let
    // go.
    Call call;
    LONGLONG ms = 0;
    // Ten minutes is the limit for the number, but the step as a whole still runs under --timeout,
    // 60 seconds by default.
    if (cJSON_GetObjectItemCaseSensitive(request, "ms") != nullptr &&
        (!IntegerOf(request, "ms", ms) || ms < 0 || ms > 600000)) {
        call.error = "\"ms\" is a number of milliseconds up to ten minutes";
        return call;
    }
    int freed = 0;
    auto freeNow = [this, &freed] {
        // Erasing returns the next position, so the iterator moves on only in the branch that
        // keeps the server. One that is let go leaves the list, and Finish does not ask it again
        // unless a later object brings it back.
        for (auto it = m_servers.begin(); it != m_servers.end();) {
            auto canUnload =
                reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(*it, "DllCanUnloadNow"));
            if (canUnload == nullptr || canUnload() != S_OK) {
                ++it;
                continue;
            }
            FreeLibrary(*it);
            it = m_servers.erase(it);
            ++freed;
        }
        // freed counts over all rounds, so the loop ends with the first round that lets a server
        // go, and servers able to go in that same round are counted with it.
        return freed > 0;
    };
    if (!freeNow() && ms > 0) axhost::RunMessageLoop(static_cast<unsigned>(ms), freeNow);
    // COM keeps references of its own to the servers CoCreateInstance loaded; giving back the one
    // in m_servers does not unload those, and this call asks COM to drop them.
    CoFreeUnusedLibraries();
    call.result.reset(cJSON_CreateNumber(freed));
    return call;
}

Host::Call Host::Invoke(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    const char* function = StringOf(request, "function");
    const char* property = StringOf(request, "property");
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(request, "value");
    // The presence of "value" decides, not its content: "value":null writes NULL, and a property
    // request without the member is a read.
    const bool put = property != nullptr && value != nullptr;
    IDispatch* pDisp = nullptr;
    if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp)))) {
        call.error = "the object has no IDispatch";
        return call;
    }
    std::u16string name = Wide(function != nullptr ? function : property);
    // GetIDsOfNames takes non-const text, so the name is kept in a local string that outlives the
    // call. A failing lookup stays in call.hr: the arguments are then not converted, Invoke is
    // skipped and the lookup's code is the answer.
    LPOLESTR names[] = {name.data()};
    DISPID dispid = DISPID_UNKNOWN;
    LONGLONG byId = 0;
    if (IntegerOf(request, "dispid", byId))
        dispid = static_cast<DISPID>(byId); // as a compiled page calls, without the name
    else
        call.hr = pDisp->GetIDsOfNames(kNullIid, names, 1, LOCALE_USER_DEFAULT, &dispid);

    std::vector<VARIANT> args; // in script order
    std::vector<VARIANT> refs; // the values {"ref":...} arguments point at
    const cJSON* list = put ? nullptr : cJSON_GetObjectItemCaseSensitive(request, "args");
    if (put) list = value;
    if (SUCCEEDED(call.hr) && list != nullptr) {
        const cJSON* items = put ? nullptr : list->child;
        size_t count = put ? 1 : static_cast<size_t>(cJSON_GetArraySize(list));
        // Each by-reference argument holds the address of an element of refs. Without the reserve,
        // a push_back could move the elements and leave the earlier addresses dangling.
        refs.reserve(count); // references into it stay valid
        for (size_t k = 0; k < count && call.error.empty(); ++k) {
            const cJSON* item = put ? list : items;
            if (!put) items = items->next;
            VARIANT v;
            const cJSON* ref =
                cJSON_IsObject(item) ? cJSON_GetObjectItemCaseSensitive(item, "ref") : nullptr;
            // For {"ref":V} it is V that is converted, giving the value the reference starts with.
            if (!ToVariant(ref != nullptr ? ref : item, v, call.error)) break;
            if (ref != nullptr) {
                refs.push_back(v);
                VariantInit(&v);
                // The control gets a reference to a VARIANT, as script engines pass variables, and
                // may change both its type and its value. Clearing such an argument frees nothing;
                // the value itself is cleared through refs.
                v.vt = VT_BYREF | VT_VARIANT;
                v.pvarVal = &refs.back();
            }
            args.push_back(v);
        }
    }
    if (SUCCEEDED(call.hr) && call.error.empty()) {
        // DISPPARAMS wants the last argument first, so [A,B,C] goes out as C, B, A. The copies are
        // shallow and share texts and references with args, so only args is cleared below.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        // A property write passes its value as a named argument with this id; IDispatch requires
        // it to tell the new value from index arguments.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params = {reversed.data(), put ? &named : nullptr,
                             static_cast<UINT>(reversed.size()), put ? 1u : 0u};
        VARIANT result;
        VariantInit(&result);
        UINT argErr = 0;
        // A "function" request allows both a method call and a property read, as a script engine
        // does when it cannot tell them apart, so a property can be read by that form too.
        const WORD flags = put        ? DISPATCH_PROPERTYPUT
                           : property ? DISPATCH_PROPERTYGET
                                      : DISPATCH_METHOD | DISPATCH_PROPERTYGET;
        call.hr = pDisp->Invoke(dispid, kNullIid, LOCALE_USER_DEFAULT, flags, &params, &result,
                                nullptr, &argErr);
        if (call.hr == DISP_E_TYPEMISMATCH || call.hr == DISP_E_PARAMNOTFOUND) {
            // The failing argument, counted as the script writes them.
            call.outs.reset(cJSON_CreateObject());
            // Invoke reports the position in the reversed list. With three arguments and argErr 0,
            // the refused one is 3 - 1 - 0 = 2, the last as the script counts from 0.
            cJSON_AddNumberToObject(call.outs.get(), "argument",
                                    static_cast<double>(reversed.size()) - 1 - argErr);
        }
        if (SUCCEEDED(call.hr)) {
            call.result.reset(ToJson(result));
            if (!refs.empty()) {
                call.outs.reset(cJSON_CreateArray());
                // Listed in the script's order of {"ref":V} arguments; plain arguments take no
                // place. Read before the clean-up below, and only when the call succeeded.
                for (const VARIANT& r : refs)
                    cJSON_AddItemToArray(call.outs.get(), ToJson(r));
            }
        }
        VariantClear(&result);
    }
    for (VARIANT& v : args)
        VariantClear(&v);
    for (VARIANT& v : refs)
        VariantClear(&v);
    pDisp->Release();
    return call;
}

Host::Call Host::Create(const cJSON* request)
{
    Call call;
    const char* progId = StringOf(request, "progid");
    const char* clsidText = StringOf(request, "clsid");
    const char* path = StringOf(request, "path");
    CLSID clsid = CLSID_NULL;
    // "progid" wins if both are given. With "path" the class id still has to be found first, so a
    // program id must be registered even then, whereas a "clsid" works without any registration.
    if (progId != nullptr) {
        call.hr = CLSIDFromProgID(Wide(progId).c_str(), &clsid);
    } else if (clsidText != nullptr) {
        call.hr = CLSIDFromString(Wide(clsidText).c_str(), &clsid);
    } else {
        call.error = "@create needs a \"progid\" or a \"clsid\"";
        return call;
    }
    if (FAILED(call.hr)) return call;
    IUnknown* pUnk = nullptr;
    HMODULE hNamed = nullptr;
    if (path != nullptr) {
        // A library named directly, as a page names a codebase, without the registry.
        HMODULE hModule = LoadLibraryW(Wide(path).c_str());
        if (hModule == nullptr) {
            call.hr = HRESULT_FROM_WIN32(GetLastError());
            return call;
        }
        auto getClassObject =
            reinterpret_cast<PFN_DLLGETCLASSOBJECT>(GetProcAddress(hModule, "DllGetClassObject"));
        IClassFactory* pFactory = nullptr;
        // The class object is asked directly, as COM would do after loading the server. A library
        // without the entry point answers CO_E_ERRORINDLL.
        call.hr = getClassObject == nullptr ? CO_E_ERRORINDLL
                                            : getClassObject(clsid, IID_IClassFactory,
                                                             reinterpret_cast<void**>(&pFactory));
        if (SUCCEEDED(call.hr)) {
            call.hr =
                pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk));
            pFactory->Release();
        }
        hNamed = hModule;
    } else {
        call.hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&pUnk));
    }
    // AddHandle takes over the reference from CreateInstance, so there is no Release here, and its
    // RememberServer adds the module to the list for Finish.
    if (SUCCEEDED(call.hr))
        call.result.reset(cJSON_CreateString(AddHandle(pUnk, StringOf(request, "name")).c_str()));
    // Only now: until RememberServer holds the object's module, this is its one reference.
    if (hNamed != nullptr) FreeLibrary(hNamed);
    return call;
}

// Loads the server, calls its entry point through call(address) and lets the server go.
template <class Fn> HRESULT CallServerEntry(const char* path, const char* entry, Fn call)
{
    // The server is held only for the length of one call. If nothing else uses it, it is unloaded
    // afterwards and starts afresh the next time. A library that cannot be loaded and a missing
    // entry point both come back as the Win32 error in HRESULT form.
    HMODULE hModule = LoadLibraryW(Wide(path).c_str());
    if (hModule == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    FARPROC address = GetProcAddress(hModule, entry);
    const HRESULT hr =
        address != nullptr ? call(address) : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(hModule);
    return hr;
}

Host::Call Host::Register(const cJSON* request, const char* entry)
{
    Call call;
    const char* path = StringOf(request, "path");
    if (path == nullptr) {
        call.error = "the request names no \"path\"";
        return call;
    }
    // Serves both registration and unregistration: the two entry points have the same signature,
    // no arguments and an HRESULT, and Step passes the name.
    call.hr = CallServerEntry(path, entry,
                              [](FARPROC fn) { return reinterpret_cast<HRESULT (*)()>(fn)(); });
    return call;
}

Host::Call Host::Install(const cJSON* request)
{
    Call call;
    const char* path = StringOf(request, "path");
    const cJSON* install = cJSON_GetObjectItemCaseSensitive(request, "install");
    const cJSON* cmdline = cJSON_GetObjectItemCaseSensitive(request, "cmdline");
    // "install" has to be a real JSON boolean: 0, 1 or a text is refused instead of being read as
    // one of the two directions.
    if (path == nullptr || !cJSON_IsBool(install) ||
        (cmdline != nullptr && !cJSON_IsString(cmdline))) {
        call.error =
            "@install needs a \"path\", a boolean \"install\" and maybe a text \"cmdline\"";
        return call;
    }
    const std::u16string line = cmdline != nullptr ? Wide(cmdline->valuestring) : u"";
    call.hr = CallServerEntry(path, "DllInstall", [&](FARPROC fn) {
        // A left-out "cmdline" is passed as a null pointer and "cmdline":"" as an empty text, so a
        // script can test both.
        return reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(fn)(
            cJSON_IsTrue(install) ? TRUE : FALSE, cmdline != nullptr ? line.c_str() : nullptr);
    });
    return call;
}

// One key and everything below it as JSON.
cJSON* KeyToJson(HKEY hKey, int depth)
{
    // Values come first and subkeys after them in one object. The leading "=" keeps a value apart
    // from a subkey of the same name: the default value, whose name is empty, becomes "=", and a
    // value Version becomes "=Version".
    cJSON* out = cJSON_CreateObject();
    OLECHAR name[REG_MAX_KEY_NAME + 1];
    std::vector<BYTE> data;
    for (DWORD i = 0;; ++i) {
        DWORD cchName = REG_MAX_KEY_NAME + 1, type = 0, cb = 0;
        // The first call, without a buffer, tells the size of the data. Running out of values ends
        // the loop here.
        if (RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS)
            break;
        // Two bytes more than asked for, so the buffer is not empty even for a value without data.
        data.assign(cb + 2, 0);
        // The call before replaced the capacity by the length of the name it found, so it has to
        // be set again or the second call could find the buffer too small.
        cchName = REG_MAX_KEY_NAME + 1;
        if (RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, data.data(), &cb) !=
            ERROR_SUCCESS)
            break;
        const std::string member = "=" + Utf8(name);
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::u16string text(reinterpret_cast<const char16_t*>(data.data()), cb / 2);
            // The stored size may or may not include a terminator; stripping the zeros makes both
            // forms print alike.
            while (!text.empty() && text.back() == 0)
                text.pop_back();
            cJSON_AddStringToObject(out, member.c_str(), Utf8(text).c_str());
        } else if (type == REG_DWORD && cb == 4) {
            DWORD v = 0;
            std::memcpy(&v, data.data(), 4);
            cJSON_AddNumberToObject(out, member.c_str(), v);
        } else {
            // Other types, and a REG_DWORD that is not four bytes long, appear as lowercase
            // hexadecimal bytes: the bytes 1, 10 and 255 give "010aff".
            std::string hex;
            char byte[3];
            for (DWORD k = 0; k < cb; ++k) {
                std::snprintf(byte, sizeof byte, "%02x", data[k]);
                hex += byte;
            }
            cJSON_AddStringToObject(out, member.c_str(), hex.c_str());
        }
    }
    // The depth bound ends the recursion. The key asked for has depth 0, and one at depth 32 still
    // shows its values but not its subkeys.
    for (DWORD i = 0; depth < 32; ++i) {
        DWORD cchName = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(hKey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY hSub = nullptr;
        // A subkey that cannot be opened is left out of the answer and the listing goes on with
        // the next.
        if (RegOpenKeyExW(hKey, name, 0, KEY_READ, &hSub) != ERROR_SUCCESS) continue;
        cJSON_AddItemToObject(out, Utf8(name).c_str(), KeyToJson(hSub, depth + 1));
        RegCloseKey(hSub);
    }
    return out;
}

Host::Call Host::Registry(const cJSON* request)
{
    Call call;
    const char* key = StringOf(request, "key");
    const std::string text = key != nullptr ? key : "";
    // Splits at the first backslash: "HKLM\SOFTWARE\Zelvane" gives the root HKLM and the path
    // "SOFTWARE\Zelvane". Without one, find returns npos, substr takes the whole text as the root,
    // and the empty path opens the root key itself.
    const size_t slash = text.find('\\');
    const std::string rootName = text.substr(0, slash);
    HKEY root = rootName == "HKLM" || rootName == "HKEY_LOCAL_MACHINE"  ? HKEY_LOCAL_MACHINE
                : rootName == "HKCU" || rootName == "HKEY_CURRENT_USER" ? HKEY_CURRENT_USER
                : rootName == "HKCR" || rootName == "HKEY_CLASSES_ROOT" ? HKEY_CLASSES_ROOT
                                                                        : nullptr;
    if (root == nullptr) {
        call.error = "@registry needs a \"key\" beginning with HKLM, HKCU or HKCR";
        return call;
    }
    const std::u16string path = slash == std::string::npos ? u"" : Wide(text.substr(slash + 1));
    HKEY hKey = nullptr;
    const LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &hKey);
    if (status != ERROR_SUCCESS) {
        // A missing key answers null along with the error, normally 0x80070002. A check = null
        // alone fails on that code; together with "expect":"0x80070002" it passes, because Step
        // then compares both the code and the result.
        call.hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
        call.result.reset(cJSON_CreateNull());
        return call;
    }
    call.result.reset(KeyToJson(hKey, 0));
    RegCloseKey(hKey);
    return call;
}

Host::Call Host::Registrar(const cJSON* request)
{
    Call call;
    const char* script = StringOf(request, "script");
    const cJSON* reg = cJSON_GetObjectItemCaseSensitive(request, "register");
    const cJSON* replacements = cJSON_GetObjectItemCaseSensitive(request, "replacements");
    if (script == nullptr || !cJSON_IsBool(reg)) {
        call.error = "@registrar needs a \"script\" and a boolean \"register\"";
        return call;
    }
    // Names and values alternate: even places hold the names, odd ones the texts to put in for
    // them.
    std::vector<std::u16string> texts;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, replacements)
    {
        if (!cJSON_IsString(item)) {
            call.error = "replacement values are texts";
            return call;
        }
        texts.push_back(Wide(item->string));
        texts.push_back(Wide(item->valuestring));
    }
    // Built only when texts has its final size. Pointers taken while it still grew could dangle,
    // because a growing vector moves its strings. Both vectors have to live until
    // RegistrarRunScript returns.
    std::vector<REGISTRAR_REPLACEMENT> table;
    for (size_t i = 0; i < texts.size(); i += 2)
        table.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    call.hr = RegistrarRunScript(Wide(script).c_str(), table.data(),
                                 static_cast<UINT>(table.size()), cJSON_IsTrue(reg));
    return call;
}

bool IidOf(const cJSON* request, IID& iid, std::string& error)
{
    const char* text = StringOf(request, "iid");
    // A left-out "iid" means IDispatch, the interface scripts use, which is what @safety wants.
    // The event requests test for the member themselves, as a default would make no sense there.
    iid = IID_IDispatch;
    if (text == nullptr) return true;
    if (SUCCEEDED(IIDFromString(Wide(text).c_str(), &iid))) return true;
    error = "\"iid\" must be a braced GUID";
    return false;
}

Host::Call Host::Safety(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    IID iid;
    if (object == nullptr || !IidOf(request, iid, call.error)) return call;
    // With "mask" the options are set first and then read back; without it they are only read. The
    // answer therefore shows what the control reports, not what was asked for.
    IObjectSafety* pSafety = nullptr;
    call.hr = object->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&pSafety));
    if (FAILED(call.hr)) return call;
    LONGLONG mask = 0, enabled = 0;
    if (IntegerOf(request, "mask", mask)) {
        // With only "mask":3 both bits are to be enabled. "mask":3,"enabled":1 turns the lowest
        // bit on and the next one off, and bits outside the mask are not addressed.
        if (!IntegerOf(request, "enabled", enabled)) enabled = mask;
        call.hr = pSafety->SetInterfaceSafetyOptions(iid, static_cast<DWORD>(mask),
                                                     static_cast<DWORD>(enabled));
    }
    if (SUCCEEDED(call.hr)) {
        DWORD supported = 0, now = 0;
        call.hr = pSafety->GetInterfaceSafetyOptions(iid, &supported, &now);
        call.result.reset(cJSON_CreateObject());
        cJSON_AddNumberToObject(call.result.get(), "supported", supported);
        cJSON_AddNumberToObject(call.result.get(), "enabled", now);
    }
    pSafety->Release();
    return call;
}

// The site a control draws into: a window that asks the control's view object to paint its
// client area.
LRESULT SiteProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Painting is the one message this window handles itself; DefWindowProcW does the rest.
    if (msg != WM_PAINT) return DefWindowProcW(hWnd, msg, wParam, lParam);
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hWnd, &ps);
    // Put there by Host::Draw before it renders. The window holds no reference of its own, so Draw
    // keeps the view until the window is destroyed.
    auto* pView = reinterpret_cast<IViewObject*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    RECT rc{};
    GetClientRect(hWnd, &rc);
    const RECTL bounds{rc.left, rc.top, rc.right, rc.bottom};
    HRESULT hr = pView != nullptr ? pView->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr,
                                                hdc, &bounds, nullptr, nullptr, 0)
                                  : E_UNEXPECTED;
    // A failing Draw is only printed. The request can still succeed, with a picture lacking the
    // control's drawing.
    if (FAILED(hr)) std::cout << "   the control did not draw: " << Hex(hr) << "\n";
    // Needed on the failing path as well: BeginPaint and EndPaint mark the area as painted, and
    // without them the window would go on asking for WM_PAINT.
    EndPaint(hWnd, &ps);
    return 0;
}

Host::Call Host::Draw(const cJSON* request)
{
    constexpr LONGLONG kDefaultWidth = 200, kDefaultHeight = 100, kSideMax = 4096;
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    const char* png = StringOf(request, "png");
    LONGLONG width = kDefaultWidth, height = kDefaultHeight;
    // A size that is given but is no integer is set to 0, so it fails the range test below instead
    // of falling back to the default.
    if (cJSON_GetObjectItemCaseSensitive(request, "width") != nullptr &&
        !IntegerOf(request, "width", width))
        width = 0;
    if (cJSON_GetObjectItemCaseSensitive(request, "height") != nullptr &&
        !IntegerOf(request, "height", height))
        height = 0;
    if (png == nullptr || width < 1 || height < 1 || width > kSideMax || height > kSideMax) {
        call.error = "@draw needs a \"png\" path and a width and height from 1 to 4096";
        return call;
    }
    IViewObject* pView = nullptr;
    call.hr = object->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&pView));
    if (FAILED(call.hr)) return call;
    // A window class may be registered only once in a process, so this is done by the first @draw
    // and the atom is kept for later ones.
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = SiteProc;
        wc.lpszClassName = u"ZelvaneAxhostSite";
        return RegisterClassExW(&wc);
    }();
    // The window has no WS_VISIBLE and is not shown. As a WS_POPUP without borders its client area
    // has the full width and height asked for.
    HWND hWnd = atom != 0 ? CreateWindowExW(0, u"ZelvaneAxhostSite", u"", WS_POPUP, 0, 0,
                                            static_cast<int>(width), static_cast<int>(height),
                                            nullptr, nullptr, nullptr, nullptr)
                          : nullptr;
    if (hWnd == nullptr) {
        call.hr = HRESULT_FROM_WIN32(GetLastError());
    } else {
        // Has to come before the rendering, which makes the window paint and so reach SiteProc.
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pView));
        if (!RenderWindowToPng(hWnd, png)) call.hr = HRESULT_FROM_WIN32(GetLastError());
        DestroyWindow(hWnd);
    }
    pView->Release();
    if (SUCCEEDED(call.hr)) {
        call.result.reset(cJSON_CreateObject());
        cJSON_AddNumberToObject(call.result.get(), "width", static_cast<double>(width));
        cJSON_AddNumberToObject(call.result.get(), "height", static_cast<double>(height));
    }
    return call;
}

// POSIX leaves the declaration of this variable to the program. RunProgram passes it on, so a
// program it starts has the harness's own environment.
extern "C" char** environ;

// The most a program may write for the harness: its answer is one value.
constexpr size_t kProgramOutputMax = 1 << 20;

// Runs argv with input on its standard input and its standard output collected, while this
// thread's message loop goes on (so windows paint and input reaches them). False when it could
// not run, failed, or wrote more than kProgramOutputMax.
bool RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string& out)
{
    // posix_spawnp wants pointers to writable text with a null pointer as the end mark. The
    // pointers are taken only once args is complete, so no later growth moves the strings.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Close-on-exec: the program has the pipes only as its standard input and output, so a
    // process it leaves behind (a background helper) does not hold the output open.
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies dup2 makes do not inherit close-on-exec, so the program keeps exactly these two
    // ends, as its descriptors 0 and 1.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The harness must close its copies of the program's ends. As long as it held the writing end
    // of the output pipe, the reading below would not see an end of file.
    close(toChild[0]);
    close(fromChild[1]);
    // The input is small (an event's arguments); a program that does not read it gets EPIPE.
    void (*oldPipe)(int) = std::signal(SIGPIPE, SIG_IGN);
    for (size_t at = 0; spawned == 0 && at < input.size();) {
        const ssize_t n = write(toChild[1], input.data() + at, input.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    // Gives the program its end of input. One that reads until then, such as a filter, would
    // otherwise wait for ever.
    close(toChild[1]);
    std::signal(SIGPIPE, oldPipe);
    bool tooMuch = false;
    char buffer[4096];
    for (;;) {
        pollfd fd{fromChild[0], POLLIN, 0};
        // The wait is 10 ms at most, so messages are handled about a hundred times a second while
        // the program is silent. A program such as xdotool may be acting on the harness's own
        // windows, and those have to respond meanwhile.
        const int ready = poll(&fd, 1, 10);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            axhost::PumpMessages(0);
            continue;
        }
        const ssize_t n = ready > 0 ? read(fromChild[0], buffer, sizeof buffer) : -1;
        if (n < 0 && errno == EINTR) continue;
        // An end of file or an error ends the reading. After a failed spawn this happens at once,
        // since the only writing end was closed above.
        if (n <= 0) break;
        if (out.size() + static_cast<size_t>(n) > kProgramOutputMax) {
            tooMuch = true;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fromChild[0]);
    int status = 0;
    // Tested after the clean-up of the pipes and before anything uses pid, which means nothing if
    // no process was started.
    if (spawned != 0) return false;
    if (tooMuch) kill(pid, SIGKILL);
    // A program may close its output and go on running, so messages are pumped here too. The call
    // also collects the process, which would otherwise stay behind as a zombie, killed ones
    // included.
    while (waitpid(pid, &status, WNOHANG) == 0)
        axhost::PumpMessages(5);
    if (tooMuch || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    // One line end goes, as in a shell's command substitution but not all of them: "a\n\n" keeps
    // its first.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
}

// A program's argv from a JSON array of texts; false when it is not one.
bool ArgvOf(const cJSON* array, std::vector<std::string>& args)
{
    // A null array is fine for the loop and is refused at the end. When the answer is false, args
    // may already hold the texts that came before the wrong item.
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array)
    {
        if (!cJSON_IsString(item)) return false;
        args.emplace_back(item->valuestring);
    }
    return cJSON_IsArray(array) && !args.empty();
}

Host::Call Host::Run(const cJSON* request)
{
    Call call;
    std::vector<std::string> args;
    // At least one text is needed, as the first is the program; posix_spawnp looks it up in PATH
    // when it has no slash.
    if (!ArgvOf(cJSON_GetObjectItemCaseSensitive(request, "argv"), args)) {
        call.error = "@run needs an \"argv\" of texts, the program first";
        return call;
    }
    std::string out;
    if (!RunProgram(args, "", out)) {
        // Not started, a nonzero exit, killed by a signal and too much output all look the same
        // here: E_FAIL and no result.
        call.hr = E_FAIL;
        return call;
    }
    call.result.reset(cJSON_CreateString(out.c_str()));
    return call;
}

// --- In-place activation ---------------------------------------------------------------------

// "rect":[X,Y,W,H] as a RECT; false when it is not four integers with W and H from 0 to 16384.
bool RectOf(const cJSON* request, const char* name, RECT& rc)
{
    const cJSON* array = cJSON_GetObjectItemCaseSensitive(request, name);
    LONGLONG v[4] = {};
    if (!cJSON_IsArray(array) || cJSON_GetArraySize(array) != 4) return false;
    int k = 0;
    for (const cJSON* item = array->child; item != nullptr; item = item->next, ++k) {
        // Fractions are refused, not rounded. The limit applies to all four numbers, so X and Y
        // may be negative down to -16384, and the sums below stay far within a LONG.
        if (!cJSON_IsNumber(item) || std::floor(item->valuedouble) != item->valuedouble ||
            std::fabs(item->valuedouble) > 16384)
            return false;
        v[k] = static_cast<LONGLONG>(item->valuedouble);
    }
    if (v[2] < 0 || v[3] < 0) return false;
    // From position and size to edges: [10,20,100,50] becomes left 10, top 20, right 110, bottom
    // 70. RectJson goes the other way.
    rc = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]),
              static_cast<LONG>(v[1] + v[3])};
    return true;
}

// The optional "size":[W,H] of a new page, each from 1 to 4096.
bool PageSizeOf(const cJSON* request, RECT& size)
{
    const cJSON* wh = cJSON_GetObjectItemCaseSensitive(request, "size");
    // True without touching size, so the caller's default stands: 800 by 600 in Host::Activate.
    if (wh == nullptr) return true;
    if (!cJSON_IsArray(wh) || cJSON_GetArraySize(wh) != 2) return false;
    const double w = cJSON_GetArrayItem(wh, 0)->valuedouble;
    const double h = cJSON_GetArrayItem(wh, 1)->valuedouble;
    // The comparisons are negated so that a value that is not a number fails too. A fraction is
    // cut off: 640.7 gives 640.
    if (!cJSON_IsNumber(wh->child) || !cJSON_IsNumber(wh->child->next) || !(w >= 1) ||
        !(w <= 4096) || !(h >= 1) || !(h <= 4096))
        return false;
    size = RECT{0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
    return true;
}

cJSON* RectJson(const RECT& rc)
{
    const int v[4] = {static_cast<int>(rc.left), static_cast<int>(rc.top),
                      static_cast<int>(rc.right - rc.left), static_cast<int>(rc.bottom - rc.top)};
    return cJSON_CreateIntArray(v, 4);
}

// The control's window, or null when it has none.
HWND ControlWindow(IUnknown* object)
{
    // The window is asked for each time and not remembered, as a control makes a new one when it
    // is activated again.
    IOleInPlaceObject* pInPlace = nullptr;
    HWND hwnd = nullptr;
    if (SUCCEEDED(
            object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&pInPlace)))) {
        if (FAILED(pInPlace->GetWindow(&hwnd))) hwnd = nullptr;
        pInPlace->Release();
    }
    return hwnd;
}

// Where the control's window is in its parent, or null without one.
cJSON* PlacedRect(IUnknown* object)
{
    HWND hwnd = ControlWindow(object);
    RECT rc{};
    if (hwnd == nullptr || !GetWindowRect(hwnd, &rc)) return cJSON_CreateNull();
    // GetWindowRect gives screen coordinates; this turns them into the parent's, treating the RECT
    // as its two corner points. With the parent's client area at 100,50 on the screen, a window
    // from 110,70 to 210,120 becomes [10,20,100,50].
    MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&rc), 2);
    return RectJson(rc);
}

axhost::PageSite* Host::SiteOf(const cJSON* request, IUnknown** object, std::string& error)
{
    *object = Object(request, error);
    if (*object == nullptr) return nullptr;
    // Object succeeded, so "object" is known to be a text and can be used without a test for null.
    // *object stays set even when the control turns out to have no site.
    auto it = m_sites.find(StringOf(request, "object"));
    if (it == m_sites.end()) {
        error = std::string("\"") + StringOf(request, "object") + "\" is on no page";
        return nullptr;
    }
    return it->second;
}

// Takes the control off its page: Close, and the site taken back.
void Host::CloseSite(const std::string& name)
{
    auto it = m_sites.find(name);
    if (it == m_sites.end()) return;
    axhost::PageSite* site = it->second;
    // Removed before the control is called. Close may raise events whose handlers make requests,
    // and a @close among them then finds no site instead of closing the same one twice.
    m_sites.erase(it);
    auto object = m_objects.find(name);
    // The handle may be gone already, if the script released the control without closing it. There
    // is then no pointer to call, and only the site's side is undone.
    if (object != m_objects.end()) {
        IOleObject* pOle = nullptr;
        if (SUCCEEDED(
                object->second->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&pOle)))) {
            // Close comes while the control still has its site, so it can report its shutdown
            // there; only then is the site taken away, which makes the control drop its reference.
            // OLECLOSE_NOSAVE skips any saving.
            pOle->Close(OLECLOSE_NOSAVE);
            pOle->SetClientSite(nullptr);
            pOle->Release();
        }
    }
    site->Forget();
    // Gives back the reference Activate took. The control may still hold one, so the site's end is
    // not certain here.
    site->Release();
}

Host::Call Host::Activate(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    const char* page = StringOf(request, "page");
    // The size counts only when this request makes the page; for a page that already exists it is
    // checked but has no effect.
    RECT pos{}, size{0, 0, 800, 600};
    if (page == nullptr || !RectOf(request, "rect", pos) || !PageSizeOf(request, size)) {
        call.error = "@activate needs a \"page\" and a \"rect\" [X,Y,W,H] (\"size\" [W,H] from "
                     "1 to 4096)";
        return call;
    }
    const std::string name = StringOf(request, "object");
    auto placed = m_sites.find(name);
    // "page" must be given here too but is not used: the document comes from the site, so a
    // control cannot move to another page without @close. This is the way back after @deactivate.
    if (placed != m_sites.end()) {
        // Activated again where it is: the site stays, the control makes a new window.
        placed->second->SetPosition(pos);
        HWND document = placed->second->Document();
        IOleObject* pOle = nullptr;
        call.hr = object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&pOle));
        if (FAILED(call.hr)) return call;
        call.hr =
            pOle->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, placed->second, 0, document, &pos);
        pOle->Release();
        if (SUCCEEDED(call.hr)) call.result.reset(PlacedRect(object));
        return call;
    }
    // The lookup adds an empty entry for a new name, and the reference to it is filled by
    // MakePage. If that fails the entry is erased, so no later request finds a page without a
    // window.
    HWND& document = m_pages[page];
    if (document == nullptr) document = axhost::MakePage(page, size.right, size.bottom);
    if (document == nullptr) {
        m_pages.erase(page);
        call.hr = HRESULT_FROM_WIN32(GetLastError());
        return call;
    }
    IOleObject* pOle = nullptr;
    call.hr = object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&pOle));
    if (FAILED(call.hr)) return call;
    auto* site = new axhost::PageSite(document, pos);
    site->AddRef();
    // Entered before the control is called, so requests made by its event handlers find the site,
    // and a failed activation can still be undone by @close or ReleaseAll.
    m_sites[name] = site;
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(request, "quick"))) {
        IQuickActivate* pQuick = nullptr;
        call.hr = object->QueryInterface(IID_IQuickActivate, reinterpret_cast<void**>(&pQuick));
        if (SUCCEEDED(call.hr)) {
            QACONTAINER container{};
            // Both structures carry their size, by which the control knows which form of them it
            // was given. One site object plays all the container's parts named here.
            container.cbSize = sizeof container;
            container.pClientSite = site;
            container.pAdviseSink = site;
            container.pOleControlSite = site;
            QACONTROL control{};
            control.cbSize = sizeof control;
            // QuickActivate hands over the site in one call instead of SetClientSite; DoVerb
            // follows in both ways, as handing over the site does not yet show the control.
            call.hr = pQuick->QuickActivate(&container, &control);
            pQuick->Release();
        }
    } else {
        call.hr = pOle->SetClientSite(site);
    }
    if (SUCCEEDED(call.hr))
        call.hr = pOle->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, document, &pos);
    pOle->Release();
    // Measured from the real window, so the answer shows where the control put itself, which may
    // differ from the "rect" asked for; null if it has no window.
    if (SUCCEEDED(call.hr)) call.result.reset(PlacedRect(object));
    return call;
}

Host::Call Host::Resize(const cJSON* request)
{
    Call call;
    IUnknown* object = nullptr;
    axhost::PageSite* site = SiteOf(request, &object, call.error);
    RECT pos{};
    if (site == nullptr) return call;
    if (!RectOf(request, "rect", pos)) {
        call.error = "@resize needs a \"rect\" [X,Y,W,H]";
        return call;
    }
    // The site learns the new place before the control does, so the two agree while the control
    // handles SetObjectRects.
    site->SetPosition(pos);
    IOleInPlaceObject* pInPlace = nullptr;
    call.hr = object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&pInPlace));
    if (FAILED(call.hr)) return call;
    // Position and clipping rectangle are the same, so no part of the control is cut off.
    call.hr = pInPlace->SetObjectRects(&pos, &pos);
    pInPlace->Release();
    return call;
}

Host::Call Host::Deactivate(const cJSON* request)
{
    Call call;
    IUnknown* object = nullptr;
    if (SiteOf(request, &object, call.error) == nullptr) return call;
    IOleInPlaceObject* pInPlace = nullptr;
    call.hr = object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&pInPlace));
    if (FAILED(call.hr)) return call;
    // The site stays in m_sites and the control keeps it; only the in-place state ends. A later
    // @activate takes the short way for a control already placed.
    call.hr = pInPlace->InPlaceDeactivate();
    pInPlace->Release();
    return call;
}

Host::Call Host::Close(const cJSON* request)
{
    Call call;
    IUnknown* object = nullptr;
    axhost::PageSite* site = SiteOf(request, &object, call.error);
    if (site == nullptr) return call;
    // CloseSite gives back the table's reference, which could be the last. The extra one keeps the
    // site alive until its log has been taken.
    site->AddRef();
    CloseSite(StringOf(request, "object"));
    call.result.reset(site->TakeLog()); // what the control did on its way out
    site->Release();
    return call;
}

Host::Call Host::Focus(const cJSON* request)
{
    Call call;
    IUnknown* object = nullptr;
    if (SiteOf(request, &object, call.error) == nullptr) return call;
    HWND hwnd = ControlWindow(object);
    // A windowless or inactive control has nothing to give the focus to, and that is reported as
    // an error of the call, not of the script.
    if (hwnd == nullptr) {
        call.hr = OLE_E_NOT_INPLACEACTIVE;
        return call;
    }
    SetFocus(hwnd);
    return call;
}

Host::Call Host::SiteLog(const cJSON* request)
{
    Call call;
    IUnknown* object = nullptr;
    axhost::PageSite* site = SiteOf(request, &object, call.error);
    if (site != nullptr) call.result.reset(site->TakeLog());
    return call;
}

Host::Call Host::Windows(const cJSON* request)
{
    Call call;
    const char* page = StringOf(request, "page");
    auto it = page != nullptr ? m_pages.find(page) : m_pages.end();
    if (it == m_pages.end()) {
        call.error = "@windows needs the \"page\" of an @activate";
        return call;
    }
    // Waiting messages are handled first, so the tree shows the effects of earlier requests, such
    // as a text changed by a posted message.
    axhost::PumpMessages(0);
    // The tree starts at the top-level window, the document's parent, so the page's title is
    // included.
    call.result.reset(axhost::WindowTree(GetParent(it->second)));
    return call;
}

Host::Call Host::Snapshot(const cJSON* request)
{
    Call call;
    const char* page = StringOf(request, "page");
    const char* png = StringOf(request, "png");
    auto it = page != nullptr ? m_pages.find(page) : m_pages.end();
    if (it == m_pages.end() || png == nullptr) {
        call.error = "@snapshot needs the \"page\" of an @activate and a \"png\" path";
        return call;
    }
    std::string error;
    if (!axhost::SnapshotPage(it->second, png,
                              cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(request, "stable")),
                              error)) {
        // An HRESULT cannot carry the reason, so it is printed above the response, which then
        // shows only E_FAIL.
        std::cout << "   " << error << "\n";
        call.hr = E_FAIL;
        return call;
    }
    RECT rc{};
    GetClientRect(it->second, &rc);
    // The document's client area, so left and top are 0 and the result gives the picture's size:
    // [0,0,800,600] for a page of the default size if nothing reduces its document.
    call.result.reset(RectJson(rc));
    return call;
}

// The text of the index-th window of that class in a window tree, depth first as @windows
// lists it; null when there are not that many.
const char* TextInTree(const cJSON* node, const std::string& cls, LONGLONG& index)
{
    const char* c = StringOf(node, "class");
    // The count is shared by the whole recursion and goes down only on a window of the right
    // class, since && stops before it otherwise. With index 1 the first match turns it to 0 and
    // the second is the answer. The node itself is tested before its children.
    if (c != nullptr && cls == c && index-- == 0) return StringOf(node, "text");
    const cJSON* child = nullptr;
    cJSON_ArrayForEach(child, cJSON_GetObjectItemCaseSensitive(node, "children"))
    {
        if (const char* text = TextInTree(child, cls, index)) return text;
    }
    return nullptr;
}

Host::Call Host::Wait(const cJSON* request)
{
    Call call;
    // ms stays -1 when it was not given, which tells a missing limit from "ms":0.
    LONGLONG ms = -1, dispid = 0, count = 0, index = 0;
    const bool forEvent = IntegerOf(request, "event", dispid);
    const char* text = StringOf(request, "text");
    if (cJSON_GetObjectItemCaseSensitive(request, "ms") != nullptr &&
        (!IntegerOf(request, "ms", ms) || ms < 0 || ms > 600000)) {
        // The step's own alarm still applies, so a wait longer than --timeout ends the whole
        // program instead of timing out here.
        call.error = "\"ms\" is a number of milliseconds up to ten minutes";
        return call;
    }
    if (cJSON_GetObjectItemCaseSensitive(request, "count") != nullptr &&
        (!forEvent || !IntegerOf(request, "count", count) || count < 1)) {
        call.error = "\"count\" is a number of events from 1 on, with an \"event\"";
        return call;
    }
    if (!forEvent && text == nullptr && ms < 0) {
        call.error = "@wait needs \"ms\", an \"event\" or a window's \"text\"";
        return call;
    }
    // The plain form just lets time pass with the message loop running. It has no result, only
    // errorcode 0.
    if (!forEvent && text == nullptr) {
        axhost::PumpMessages(static_cast<unsigned>(ms));
        return call;
    }
    std::function<bool()> done;
    if (text != nullptr) {
        const char* page = StringOf(request, "page");
        const char* cls = StringOf(request, "class");
        auto it = page != nullptr ? m_pages.find(page) : m_pages.end();
        // A request with both "text" and "event" is refused here, so just one condition is waited
        // for.
        if (it == m_pages.end() || cls == nullptr || forEvent ||
            (cJSON_GetObjectItemCaseSensitive(request, "index") != nullptr &&
             (!IntegerOf(request, "index", index) || index < 0))) {
            call.error = "@wait for a window's \"text\" needs the \"page\" of an @activate, "
                         "a \"class\" and maybe an \"index\" from 0";
            return call;
        }
        const HWND top = GetParent(it->second);
        const std::string want = text, windowClass = cls;
        // Copies are captured, as the condition is asked again and again while events may change
        // the host's tables. The tree is built anew each time, and the index is copied because
        // TextInTree counts it down.
        done = [top, want, windowClass, index] {
            JsonPtr tree(axhost::WindowTree(top));
            LONGLONG skip = index;
            const char* now = TextInTree(tree.get(), windowClass, skip);
            return now != nullptr && want == now;
        };
    } else {
        // Without a count, one that arrives from now on.
        const int seen = count > 0 ? 0 : cJSON_GetArraySize(m_events.get());
        const LONGLONG needed = count > 0 ? count : 1;
        done = [this, seen, needed, dispid] {
            int k = 0;
            LONGLONG found = 0;
            for (const cJSON* e = m_events->child; e != nullptr; e = e->next, ++k) {
                LONGLONG id = 0;
                if (k >= seen && IntegerOf(e, "dispid", id) && id == dispid) ++found;
            }
            return found >= needed;
        };
    }
    const bool arrived = axhost::RunMessageLoop(ms < 0 ? 10000u : static_cast<unsigned>(ms), done);
    // A time-out gives both the error 0x800705B4 and the result false, so a ! check fails, while
    // an "expect" of that code can state that an event must not come.
    if (!arrived) call.hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    call.result.reset(cJSON_CreateBool(arrived));
    return call;
}

// A point [X,Y] of numbers.
bool IsPoint(const cJSON* p)
{
    return cJSON_IsArray(p) && cJSON_GetArraySize(p) == 2 &&
           cJSON_IsNumber(cJSON_GetArrayItem(p, 0)) && cJSON_IsNumber(cJSON_GetArrayItem(p, 1));
}

// The point's place on the screen, from the window's client area.
POINT OnScreen(HWND hwnd, const cJSON* p)
{
    // The numbers are cut to whole pixels, and negative ones or ones beyond the window are let
    // through, so a point outside the document can be meant too.
    POINT pt{static_cast<LONG>(cJSON_GetArrayItem(p, 0)->valuedouble),
             static_cast<LONG>(cJSON_GetArrayItem(p, 1)->valuedouble)};
    ClientToScreen(hwnd, &pt);
    return pt;
}

Host::Call Host::Mouse(const cJSON* request)
{
    Call call;
    const char* page = StringOf(request, "page");
    auto it = page != nullptr ? m_pages.find(page) : m_pages.end();
    const cJSON* at = cJSON_GetObjectItemCaseSensitive(request, "at");
    const cJSON* to = cJSON_GetObjectItemCaseSensitive(request, "to");
    const char* button = StringOf(request, "button");
    LONGLONG menu = 0, ms = 200;
    if (it == m_pages.end() || !IsPoint(at) || (to != nullptr && !IsPoint(to)) ||
        (button != nullptr && std::string(button) != "left" && std::string(button) != "right") ||
        (cJSON_GetObjectItemCaseSensitive(request, "menu") != nullptr &&
         !IntegerOf(request, "menu", menu)) ||
        (cJSON_GetObjectItemCaseSensitive(request, "ms") != nullptr &&
         (!IntegerOf(request, "ms", ms) || ms < 0 || ms > 600000))) {
        call.error = "@mouse needs the \"page\" of an @activate and \"at\":[X,Y] (and \"to\"); "
                     "\"button\" is \"left\" or \"right\", \"menu\" a command and \"ms\" "
                     "milliseconds";
        return call;
    }
    const bool right = button != nullptr && std::string(button) == "right";
    // Queued before the click, because a pop-up menu runs a message loop of its own inside the
    // handling of the button; by the time DeliverMouseInput returned it would be too late to
    // answer. 0 stands for no menu.
    if (menu != 0) QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(static_cast<int>(menu))});
    // Both points are worked out before anything is sent, so a page that reacts to the press by
    // moving does not shift the release point.
    const POINT pt = OnScreen(it->second, at);
    const POINT end = to != nullptr ? OnScreen(it->second, to) : pt;
    axhost::PumpMessages(0);
    bool delivered = DeliverMouseInput(right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, pt) != FALSE;
    // A drag needs a real change of place. With "to" equal to "at" it is a plain click without a
    // WM_MOUSEMOVE. Messages are handled between the parts, so the control can take the mouse
    // capture before the move arrives.
    if (delivered && (end.x != pt.x || end.y != pt.y)) {
        axhost::PumpMessages(0);
        delivered = DeliverMouseInput(WM_MOUSEMOVE, end) != FALSE;
        axhost::PumpMessages(0);
    }
    // If the press or the move was not delivered, the release is not sent either.
    if (!delivered || !DeliverMouseInput(right ? WM_RBUTTONUP : WM_LBUTTONUP, end))
        call.hr = HRESULT_FROM_WIN32(GetLastError());
    axhost::PumpMessages(static_cast<unsigned>(ms));
    return call;
}

HRESULT PropertyBag::Read(LPCOLESTR name, VARIANT* pVar, IErrorLog*)
{
    if (name == nullptr || pVar == nullptr) return E_POINTER;
    const std::string key = Utf8(name);
    // Noted before the lookup, so names the bag lacks appear in the result too and a script can
    // check which parameters a control asks for.
    cJSON_AddItemToArray(reads.get(), cJSON_CreateString(key.c_str()));
    const cJSON* value = cJSON_GetObjectItem(m_values, key.c_str()); // names without case
    if (value == nullptr) return E_INVALIDARG;
    VARIANT given;
    std::string error;
    // Arrays and objects are refused although ToVariant could convert them: a page's param element
    // holds only simple values, so a handle cannot reach a control this way.
    if (cJSON_IsArray(value) || cJSON_IsObject(value) || !m_host.ToVariant(value, given, error))
        return E_INVALIDARG;
    // The control's prepared type, or text when it left it empty; the default stays on failure.
    const VARTYPE wanted = pVar->vt == VT_EMPTY ? VARTYPE{VT_BSTR} : pVar->vt;
    // The text "12" for a control that prepared VT_I4 becomes the number 12, while "abc" fails
    // with the conversion's error. For an empty VARIANT the number 5 arrives as the text "5".
    HRESULT hr = VariantChangeType(pVar, &given, 0, wanted);
    VariantClear(&given);
    return hr;
}

HRESULT PropertyBag::Write(LPCOLESTR name, VARIANT* pVar)
{
    if (name == nullptr || pVar == nullptr) return E_POINTER;
    // ToJson makes a copy, so the control keeps its VARIANT. A name written twice is listed twice,
    // because cJSON appends without looking for an earlier member.
    cJSON_AddItemToObject(writes.get(), Utf8(name).c_str(), m_host.ToJson(*pVar));
    return S_OK;
}

Host::Call Host::Load(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    const cJSON* values = cJSON_GetObjectItemCaseSensitive(request, "bag");
    if (!cJSON_IsObject(values)) {
        call.error = "@load needs a \"bag\" object";
        return call;
    }
    IPersistPropertyBag* pPersist = nullptr;
    call.hr = object->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&pPersist));
    if (FAILED(call.hr)) return call;
    // The bag is on the stack and ignores reference counts, so a control may use it only during
    // Load and not keep the pointer.
    PropertyBag bag(*this, values);
    call.hr = pPersist->Load(&bag, nullptr);
    pPersist->Release();
    // Set whatever Load answered, so after a failure the response still shows how far the control
    // got in reading.
    call.result = std::move(bag.reads);
    return call;
}

Host::Call Host::Save(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    IPersistPropertyBag* pPersist = nullptr;
    call.hr = object->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&pPersist));
    if (FAILED(call.hr)) return call;
    PropertyBag bag(*this, nullptr);
    // The two flags ask the control to mark itself as saved and to write all properties, defaults
    // included, so the result does not depend on what changed before.
    call.hr = pPersist->Save(&bag, TRUE, TRUE);
    pPersist->Release();
    call.result = std::move(bag.writes);
    return call;
}

HRESULT FindConnectionPoint(IUnknown* object, REFIID iid, IConnectionPoint*& pPoint)
{
    IConnectionPointContainer* pContainer = nullptr;
    HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(&pContainer));
    if (FAILED(hr)) return hr;
    // pPoint is set only by this call, so callers start it as null and look at the returned code
    // before using it. A success brings a reference that the caller has to release.
    hr = pContainer->FindConnectionPoint(iid, &pPoint);
    pContainer->Release();
    return hr;
}

IConnectionPoint* Host::EventPoint(const cJSON* request, const char* function, IID& iid, Call& call)
{
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return nullptr;
    // Tested before IidOf, which would quietly take IDispatch for a missing "iid" and connect to
    // the wrong interface.
    if (StringOf(request, "iid") == nullptr) {
        call.error = std::string(function) + " needs the event interface's \"iid\"";
        return nullptr;
    }
    if (!IidOf(request, iid, call.error)) return nullptr;
    IConnectionPoint* pPoint = nullptr;
    call.hr = FindConnectionPoint(object, iid, pPoint);
    return SUCCEEDED(call.hr) ? pPoint : nullptr;
}

Host::Call Host::Advise(const cJSON* request)
{
    Call call;
    IID iid;
    IConnectionPoint* pPoint = EventPoint(request, "@advise", iid, call);
    if (pPoint == nullptr) return call;
    auto* sink = new Sink(*this, StringOf(request, "object"), iid,
                          cJSON_GetObjectItemCaseSensitive(request, "answers"));
    // The sink starts with a count of 0, and this reference carries it through Advise. After the
    // Release below, the connection point's reference is the one that keeps it; if the point
    // refused it, the sink is deleted there.
    sink->AddRef();
    DWORD cookie = 0;
    call.hr = pPoint->Advise(sink, &cookie);
    sink->Release();
    pPoint->Release();
    // The cookie is what @unadvise needs. With a "randomId" on this request, a later line can fill
    // it in with ${ID}.
    if (SUCCEEDED(call.hr)) call.result.reset(cJSON_CreateNumber(cookie));
    return call;
}

Host::Call Host::Unadvise(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    IID iid;
    LONGLONG cookie = 0;
    if (!IidOf(request, iid, call.error)) return call;
    // The "iid" is needed again because a cookie means something only to the connection point that
    // gave it out.
    if (!IntegerOf(request, "cookie", cookie) || StringOf(request, "iid") == nullptr) {
        call.error = "@unadvise needs the \"iid\" and the \"cookie\"";
        return call;
    }
    IConnectionPoint* pPoint = nullptr;
    call.hr = FindConnectionPoint(object, iid, pPoint);
    if (FAILED(call.hr)) return call;
    call.hr = pPoint->Unadvise(static_cast<DWORD>(cookie));
    pPoint->Release();
    return call;
}

Host::Call Host::Connections(const cJSON* request)
{
    Call call;
    IID iid;
    IConnectionPoint* pPoint = EventPoint(request, "@connections", iid, call);
    if (pPoint == nullptr) return call;
    IEnumConnections* pEnum = nullptr;
    call.hr = pPoint->EnumConnections(&pEnum);
    pPoint->Release();
    if (FAILED(call.hr)) return call;
    JsonPtr cookies(cJSON_CreateArray());
    CONNECTDATA data;
    ULONG fetched = 0;
    // One connection is fetched at a time until Next answers something other than S_OK. Each entry
    // brings a reference to the sink, which has to be given back or the enumeration itself would
    // keep the sink alive.
    while (pEnum->Next(1, &data, &fetched) == S_OK && fetched == 1) {
        cJSON_AddItemToArray(cookies.get(), cJSON_CreateNumber(data.dwCookie));
        data.pUnk->Release();
    }
    pEnum->Release();
    call.result = std::move(cookies);
    return call;
}

Host::Call Host::Model(const cJSON* request)
{
    Call call;
    if (const char* model = StringOf(request, "model")) {
        const std::string m = model;
        if (m != "apartment" && m != "multithreaded") {
            call.error = "\"model\" is \"apartment\" or \"multithreaded\"";
            return call;
        }
        // The harness's own initialisation is given up for the new one.
        CoUninitialize();
        call.hr = CoInitializeEx(nullptr, m == "apartment" ? COINIT_APARTMENTTHREADED
                                                           : COINIT_MULTITHREADED);
        if (FAILED(call.hr)) return call;
    }
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    const HRESULT hr = CoGetApartmentType(&type, &qualifier);
    // The apartment type is asked from COM, so the answer is what the thread really has. Any type
    // other than the multithreaded one is shown as "apartment".
    call.result.reset(cJSON_CreateString(FAILED(hr)            ? "none"
                                         : type == APTTYPE_MTA ? "multithreaded"
                                                               : "apartment"));
    return call;
}

Host::Call Host::Release(const cJSON* request)
{
    Call call;
    IUnknown* object = Object(request, call.error);
    if (object == nullptr) return call;
    // The entry goes before the control's code runs, so a handler called during the Release no
    // longer finds the handle.
    m_objects.erase(StringOf(request, "object"));
    // The result is the count the object reports, so = 0 checks that nothing else holds it. A
    // control still on a page or known under another handle normally reports more.
    call.result.reset(cJSON_CreateNumber(object->Release()));
    return call;
}

Host::Call Host::Events()
{
    Call call;
    call.result = std::move(m_events);
    // The moved-from pointer has to be replaced at once, as RecordEvent and the wait for an event
    // use the array without testing for null.
    m_events.reset(cJSON_CreateArray());
    return call;
}

void Host::RecordEvent(const std::string& object, DISPID dispid, DISPPARAMS* params)
{
    cJSON* event = cJSON_CreateObject();
    cJSON_AddStringToObject(event, "object", object.c_str());
    cJSON_AddNumberToObject(event, "dispid", dispid);
    cJSON* args = cJSON_AddArrayToObject(event, "args");
    if (params != nullptr && params->rgvarg != nullptr) {
        // The arguments arrive last first; counting down from cArgs lists them in the order of the
        // event's declaration. By-reference ones are shown with the value they hold before the
        // answer is made.
        for (UINT k = params->cArgs; k > 0; --k)
            cJSON_AddItemToArray(args, ToJson(params->rgvarg[k - 1]));
    }
    std::cout << "   event   : " << Print(event) << "\n";
    // The event now belongs to m_events, so it is printed first and not deleted here.
    cJSON_AddItemToArray(m_events.get(), event);
}

HRESULT Sink::Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO*, UINT*)
{
    // The sink stays while the handler's calls may let its object (and so the sink) go.
    AddRef();
    const HRESULT hr = Answer(dispid, params, result);
    Release();
    return hr;
}

// Stores text where the event's argument k (from 0, declaration order) points.
bool StoreOut(DISPPARAMS* params, LONGLONG k, const std::string& text)
{
    if (params == nullptr || k < 0 || k >= static_cast<LONGLONG>(params->cArgs)) return false;
    // With three arguments, k = 0 is rgvarg[2] and k = 2 is rgvarg[0]. The bounds were tested
    // above, so the subtraction cannot go below zero.
    VARIANT& arg = params->rgvarg[params->cArgs - 1 - static_cast<UINT>(k)];
    if ((arg.vt & VT_BYREF) == 0) return false;
    const std::u16string wide = Wide(text);
    VARIANT given, typed;
    VariantInit(&given);
    VariantInit(&typed);
    given.vt = VT_BSTR;
    given.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    const VARTYPE base = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
    bool stored = true;
    // A by-reference VARIANT takes the text as it is, whereas another type asks for a conversion
    // first: "12" into a by-reference VT_I4 stores 12, and "abc" there makes the answer fail.
    if (base == VT_VARIANT)
        VariantCopy(arg.pvarVal, &given);
    else if (SUCCEEDED(VariantChangeType(&typed, &given, 0, base)))
        StoreThrough(arg, typed);
    else
        stored = false;
    VariantClear(&given);
    VariantClear(&typed);
    return stored;
}

HRESULT Sink::Answer(DISPID dispid, DISPPARAMS* params, VARIANT* result)
{
    // Recorded before any answer is looked up, so an event without one still appears in @events
    // and can end a @wait. It is also listed ahead of the events its own nested calls cause.
    m_host.RecordEvent(m_object, dispid, params);
    const cJSON* answer =
        cJSON_GetObjectItemCaseSensitive(m_answers, std::to_string(dispid).c_str());
    if (answer == nullptr) return S_OK;
    const cJSON* calls = cJSON_GetObjectItemCaseSensitive(answer, "calls");
    const cJSON* call = nullptr;
    cJSON_ArrayForEach(call, calls) m_host.Nested(call);
    // This form is complete in itself: after "run" the members "outs", "result" and "errorcode"
    // are not looked at. The "calls" above have been made in either case.
    if (const cJSON* run = cJSON_GetObjectItemCaseSensitive(answer, "run")) {
        std::vector<std::string> argv;
        JsonPtr args(cJSON_CreateArray());
        for (UINT k = params != nullptr ? params->cArgs : 0; k > 0; --k)
            cJSON_AddItemToArray(args.get(), m_host.ToJson(params->rgvarg[k - 1]));
        std::string output;
        char* text = cJSON_PrintUnformatted(args.get());
        const std::string input = text != nullptr ? std::string(text) + "\n" : "[]\n";
        cJSON_free(text);
        if (!ArgvOf(run, argv) || !RunProgram(argv, input, output)) {
            std::cout << "   the answering program failed\n";
            // The event's caller gets the failure as the handler's HRESULT. It is only printed
            // here and not counted as a failed check.
            return E_FAIL;
        }
        std::cout << "   answered: " << Printable(output) << "\n";
        LONGLONG out = -1;
        // With "out" the output goes to that argument alone and the event's return value is left
        // as it was.
        if (IntegerOf(answer, "out", out))
            return StoreOut(params, out, output) ? S_OK : E_INVALIDARG;
        if (result != nullptr) {
            const std::u16string wide = Wide(output);
            // The caller's VARIANT is cleared before it is overwritten, so a value already in it
            // is not leaked. The text is then its to free.
            VariantClear(result);
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        }
        return S_OK;
    }
    std::string error;
    // By-reference arguments in parameter order receive "outs".
    const cJSON* outs = cJSON_GetObjectItemCaseSensitive(answer, "outs");
    const cJSON* out = cJSON_IsArray(outs) ? outs->child : nullptr;
    // Arguments passed by value are skipped without using up an item of "outs". For an event (a,
    // by-reference b, by-reference c), "outs":[1,2] puts 1 into b and 2 into c; surplus items or
    // arguments are left alone.
    for (UINT k = params != nullptr ? params->cArgs : 0; k > 0 && out != nullptr; --k) {
        VARIANT& arg = params->rgvarg[k - 1];
        if ((arg.vt & VT_BYREF) == 0) continue;
        VARIANT given, typed;
        VariantInit(&typed);
        // A value that cannot be converted leaves its argument unchanged, yet uses up its item, so
        // the later ones keep their places.
        if (m_host.ToVariant(out, given, error)) {
            const VARTYPE base = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
            if (base == VT_VARIANT) {
                VariantCopy(arg.pvarVal, &given);
            } else if (SUCCEEDED(VariantChangeType(&typed, &given, 0, base))) {
                StoreThrough(arg, typed);
            }
            VariantClear(&given);
        }
        VariantClear(&typed);
        out = out->next;
    }
    if (const cJSON* value = cJSON_GetObjectItemCaseSensitive(answer, "result")) {
        VARIANT given;
        // A caller that wants no return value passes null, and then the value is not even made.
        // Otherwise its ownership passes to the caller, so given is not cleared.
        if (result != nullptr && m_host.ToVariant(value, given, error)) {
            VariantClear(result);
            *result = given;
        }
    }
    LONGLONG hr = 0;
    // The code an event handler returns: "errorcode":"0x80004005" comes out of IntegerOf as
    // 2147500037 and the cast turns it into E_FAIL.
    return IntegerOf(answer, "errorcode", hr) ? static_cast<HRESULT>(hr) : S_OK;
}

void Host::Step(size_t number, const ScriptStep& step)
{
    if (!step.title.empty()) std::cout << "\n== " << Printable(step.title) << "\n";
    std::string text, expected, error;
    // ${ID} is filled in on the raw text, before the JSON is parsed, in the request and in the
    // expected value alike. A failure in either stops the step with the reason in error.
    const bool made = SubstituteResults(step.request, m_results, text, error) &&
                      SubstituteResults(step.expected, m_results, expected, error);
    JsonPtr request(made ? cJSON_Parse(text.c_str()) : nullptr);
    const char* function = request ? StringOf(request.get(), "function") : nullptr;
    const char* property = request ? StringOf(request.get(), "property") : nullptr;
    LONGLONG expectCode = 0;
    const bool expectsCode = request && IntegerOf(request.get(), "expect", expectCode);
    std::cout << "\n[" << number << "] "
              << Printable(function != nullptr   ? function
                           : property != nullptr ? property
                                                 : "(nothing)")
              << "   (line " << step.line;
    if (step.check == Check::Success) std::cout << "; must succeed";
    if (step.check == Check::Result) std::cout << "; must answer " << Printable(step.expected);
    if (expectsCode) std::cout << "; must fail with " << Hex(static_cast<HRESULT>(expectCode));
    std::cout << ")\n";
    // Counted before anything can fail, so a line that is no valid request is still part of the
    // totals. Requests from event handlers come through here as well and are counted too.
    ++m_tally.requests;
    if (step.check != Check::None || expectsCode) ++m_tally.checks;
    if (!made) return Fail("not made: " + error);
    if (!cJSON_IsObject(request.get())) return Fail("the request is no JSON object");
    // Out before the call: a call that runs past --timeout ends the program without flushing.
    std::cout << "   request : " << Print(request.get()) << std::endl;

    Call call;
    // Names beginning with @ are the harness's own, and an unknown one is an error instead of
    // being tried on an object. Any other "function", and each "property", goes to the control
    // through Invoke.
    const std::string f = function != nullptr ? function : "";
    if (f == "@create") {
        call = Create(request.get());
    } else if (f == "@register") {
        call = Register(request.get(), "DllRegisterServer");
    } else if (f == "@unregister") {
        call = Register(request.get(), "DllUnregisterServer");
    } else if (f == "@install") {
        call = Install(request.get());
    } else if (f == "@registry") {
        call = Registry(request.get());
    } else if (f == "@registrar") {
        call = Registrar(request.get());
    } else if (f == "@safety") {
        call = Safety(request.get());
    } else if (f == "@load") {
        call = Load(request.get());
    } else if (f == "@save") {
        call = Save(request.get());
    } else if (f == "@advise") {
        call = Advise(request.get());
    } else if (f == "@unadvise") {
        call = Unadvise(request.get());
    } else if (f == "@connections") {
        call = Connections(request.get());
    } else if (f == "@events") {
        call = Events();
    } else if (f == "@model") {
        call = Model(request.get());
    } else if (f == "@release") {
        call = Release(request.get());
    } else if (f == "@draw") {
        call = Draw(request.get());
    } else if (f == "@run") {
        call = Run(request.get());
    } else if (f == "@activate") {
        call = Activate(request.get());
    } else if (f == "@resize") {
        call = Resize(request.get());
    } else if (f == "@deactivate") {
        call = Deactivate(request.get());
    } else if (f == "@close") {
        call = Close(request.get());
    } else if (f == "@focus") {
        call = Focus(request.get());
    } else if (f == "@sitelog") {
        call = SiteLog(request.get());
    } else if (f == "@windows") {
        call = Windows(request.get());
    } else if (f == "@snapshot") {
        call = Snapshot(request.get());
    } else if (f == "@wait") {
        call = Wait(request.get());
    } else if (f == "@mouse") {
        call = Mouse(request.get());
    } else if (f == "@freeunused") {
        call = FreeUnused(request.get());
    } else if (!f.empty() && f[0] == '@') {
        call.error = "unknown function " + f;
    } else if (function != nullptr || property != nullptr) {
        call = Invoke(request.get());
    } else {
        call.error = "the request has no \"function\" or \"property\"";
    }
    if (!call.error.empty()) return Fail(call.error);

    JsonPtr answer(cJSON_CreateObject());
    // Written as a signed decimal number, so 0x80070057 reads -2147024809 in the response; the
    // messages about checks show the hexadecimal form.
    cJSON_AddNumberToObject(answer.get(), "errorcode", call.hr);
    if (call.result) cJSON_AddItemToObject(answer.get(), "result", call.result.release());
    if (call.outs) {
        const char* name = cJSON_IsArray(call.outs.get()) ? "outs" : "failed";
        cJSON_AddItemToObject(answer.get(), name, call.outs.release());
    }
    if (const char* id = StringOf(request.get(), "randomId"))
        cJSON_AddStringToObject(answer.get(), "randomId", id);
    std::cout << "   response: " << Print(answer.get()) << "\n";
    // Stored before the check, so later lines can use the answer of a request whose check failed.
    if (const char* id = StringOf(request.get(), "randomId")) m_results.Record(id, answer.get());

    // "expect" replaces the demand for 0 and is a check even on a line without ! or =. With = as
    // well, the result is still compared below once the code matches.
    if (expectsCode) {
        if (call.hr != static_cast<HRESULT>(expectCode))
            return Fail("errorcode " + Hex(call.hr) + ", not " +
                        Hex(static_cast<HRESULT>(expectCode)));
    } else if (step.check == Check::None) {
        std::cout << "   " << (call.hr == 0 ? "answered" : "answered with error " + Hex(call.hr))
                  << " (not checked)\n";
        return;
    } else if (call.hr != 0) {
        return Fail("errorcode " + Hex(call.hr) + ", not 0");
    }
    if (step.check == Check::Result) {
        JsonPtr want(cJSON_Parse(expected.c_str()));
        const cJSON* result = cJSON_GetObjectItemCaseSensitive(answer.get(), "result");
        // The last argument makes member names case-sensitive. The order of an object's members
        // does not matter, that of an array's items does. An expected text that is no JSON, or an
        // answer without a result, fails here too.
        if (!want || result == nullptr || !cJSON_Compare(want.get(), result, true))
            return Fail("the result is " + (result != nullptr ? Print(result) : "nothing") +
                        ", not " + Printable(expected));
    }
    std::cout << "   ok\n";
    ++m_tally.passed;
}

void Host::Nested(const cJSON* request)
{
    // Handlers that call back into a control that raises events again stop somewhere.
    if (m_nested >= 8) {
        Fail("requests inside event handlers are nested too deeply");
        return;
    }
    // Raised around the whole step, because a request made by a handler may raise an event whose
    // handler comes back here before the first one is finished.
    ++m_nested;
    ScriptStep step;
    step.request = Print(request);
    // Number 0 marks a handler's request in the output; those of the script count from 1.
    Step(0, step);
    --m_nested;
}

// A request that runs past its time ends the program: a control's call cannot be interrupted.
void OnTimeout(int)
{
    // A signal handler may use only async-signal-safe calls. write and _exit are, while std::cout
    // and exit are not. The length leaves out the terminator.
    static const char message[] = "\nzelvane-axhost: a request took longer than --timeout\n";
    (void)!write(STDOUT_FILENO, message, sizeof message - 1);
    _exit(1);
}

int Usage(const std::string& problem)
{
    // Goes to standard error, so the transcript on standard output stays free of it. The 2 is for
    // main to return.
    std::cerr << "zelvane-axhost: " << problem << "\n\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-axhost")) return 0;
    double timeout = 60;
    std::string scriptPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--timeout") {
            char* end = nullptr;
            if (i + 1 >= argc) return Usage("--timeout needs a number of seconds");
            timeout = std::strtod(argv[++i], &end);
            // Writing !(timeout >= 1) also refuses "nan", for which every comparison is false. The
            // first two tests refuse an empty text and one with something after the number.
            if (end == argv[i] || *end != '\0' || !(timeout >= 1) || timeout > 86400)
                return Usage("--timeout needs a number of seconds from 1 to a day");
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return Usage("unknown option " + arg);
        } else if (scriptPath.empty()) {
            scriptPath = arg;
        } else {
            return Usage("name one script");
        }
    }
    if (scriptPath.empty()) return Usage("name the script");

    std::vector<ScriptStep> steps;
    // The whole script is read and parsed before COM starts, so a mistake in its last line ends
    // the program with 2 before any request has run.
    std::string error;
    {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (scriptPath != "-") {
            // A script is a list of requests: anything larger is not one.
            constexpr std::uintmax_t kScriptMax = 16u << 20;
            std::error_code size;
            // On failure file_size returns the largest possible number along with the error code,
            // so !size keeps a missing file from being called too large; the open below reports it
            // properly.
            if (std::filesystem::file_size(scriptPath, size) > kScriptMax && !size)
                return Usage("the script " + scriptPath + " is larger than 16 MiB");
            file.open(scriptPath);
            if (!file) return Usage("cannot open the script " + scriptPath);
            in = &file;
        }
        if (!ParseScript(*in, steps, error)) return Usage(scriptPath + ", " + error);
    }

    // Set before the first alarm, as the default action of SIGALRM would end the program without a
    // message.
    std::signal(SIGALRM, OnTimeout);
    const HRESULT hrInit = CoInitialize(nullptr);
    std::cout << "COM initialised (apartment): " << Hex(hrInit) << "\n";
    bool released = false;
    Tally tally;
    {
        // The inner block ends the host's life before CoUninitialize, so controls, sites and
        // servers are let go while COM is still running.
        Host host;
        for (size_t k = 0; k < steps.size(); ++k) {
            // alarm takes whole seconds, so 2.5 becomes 3. Each step starts the time anew and
            // alarm(0) stops it; requests made by event handlers share the time of the step they
            // happen in.
            alarm(static_cast<unsigned>(std::ceil(timeout)));
            host.Step(k + 1, steps[k]);
            alarm(0);
        }
        // Releasing controls and asking servers runs their code too, so the end of the run has a
        // time limit of its own.
        alarm(static_cast<unsigned>(std::ceil(timeout)));
        released = host.Finish();
        alarm(0);
        // Copied out because the host is gone by the time the summary is printed, and after Finish
        // so that failures counted while releasing are included.
        tally = host.Counts();
    }
    // Only a successful initialisation may be undone. The script has run in either case, but a
    // failed one makes the exit status 1.
    if (SUCCEEDED(hrInit)) CoUninitialize();

    std::cout << "\nSummary: " << tally.requests << " requests; " << tally.passed << " of "
              << tally.checks << " checks passed; failures: " << tally.failed << "; "
              << (released ? "everything released" : "NOT everything released") << ".\n";
    const bool ok = SUCCEEDED(hrInit) && tally.failed == 0 && released;
    std::cout << (ok ? "All went well." : "FAILED.") << "\n";
    return ok ? 0 : 1;
}
