// zelvane-npharness: plays a page against an NPAPI plug-in library as a browser would. The
// requests of the script (zelvane-nmclient's format) become calls on the plug-in elements'
// scriptable objects; functions named with "@" drive the browser itself.
#include "platform/com/ComApi.h"
#include "platform/npapi/NPBrowser.h"
#include "tools/common/Version.h"
#include "tools/zelvane-nmclient/RequestScript.h"

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace nmclient;

namespace {

// The function list describes what Page::Play and PlayCom accept, and the default of 60 repeats
// the one in Options, so changes there belong here too.
const char kUsage[] =
    "usage: zelvane-npharness [--timeout SECONDS] PLUGIN SCRIPT\n"
    "       zelvane-npharness --install PLUGIN\n"
    "\n"
    "Loads the NPAPI plug-in library PLUGIN, initialises it as a browser does, creates one\n"
    "plug-in element and plays the requests of SCRIPT (a file, or - for standard input)\n"
    "against it, printing each request and answer.\n"
    "\n"
    "SCRIPT is in zelvane-nmclient's format: one JSON request a line, # comments, ## titles,\n"
    "a leading ! for \"must succeed\", ~ for \"must fail\", = VALUE for \"must answer VALUE\",\n"
    "${ID} for the result of the earlier answer whose randomId was ID.\n"
    "\n"
    "A request {\"function\":M,\"params\":[...]} invokes the method M on the current element's\n"
    "scriptable object (strings, 32-bit integers, other numbers, booleans and null become the\n"
    "matching script values); the answer is {\"function\":M,\"errorcode\":0 when the call\n"
    "succeeded, else 1,\"result\":the value returned}. Functions beginning with @ drive the\n"
    "browser:\n"
    "  @new                     a new element, which becomes the current one (result: its number)\n"
    "  @switch [N]              element N becomes the current one\n"
    "  @destroy [N]             destroys element N (default: the current one); the page keeps\n"
    "                           its scriptable object until @release\n"
    "  @release                 the page drops the current element's scriptable object\n"
    "  @HasMethod [NAME]        whether the object has the method (result: true or false)\n"
    "  @InvokeDefault [ARGS...] calls the object itself\n"
    "  @HasProperty [NAME], @GetProperty [NAME], @SetProperty [NAME, VALUE],\n"
    "  @RemoveProperty [NAME]   the property operations (errorcode 1 when they answer false)\n"
    "  @NP_Install, @NP_Shutdown  the library's exports (NP_Install with COM initialised on\n"
    "                           the thread, as an installer program calls it)\n"
    "  @CoInitializeEx [MODEL]  puts the page's thread into COM's \"apartment\" or\n"
    "                           \"multithreaded\" model (result: the code as 0x%08x; errorcode\n"
    "                           1 when it failed)\n"
    "  @CoUninitialize          balances one successful @CoInitializeEx\n"
    "  @CoGetApartmentType      the page thread's model: \"apartment\", \"multithreaded\" or\n"
    "                           \"none\"\n"
    "\n"
    "  --timeout SECONDS   how long one request may take (default 60)\n"
    "  --install PLUGIN    only installs the plug-in, as an installer program does: loads it\n"
    "                      and calls its NP_Install (exit status 0; 2 when it has none)\n"
    "\n"
    "Exit status: 0 when every check passed and, after the page is closed and the plug-in shut\n"
    "down, the plug-in holds no memory and no object the browser lent it; 1 otherwise; 2 for\n"
    "bad arguments, a bad script or a library that is no plug-in.\n";

constexpr const char kMIMEType[] = "application/npZelvane";

struct Options {
    bool install = false;
    // Whole seconds, because the limit is handed to alarm(), which takes an unsigned int.
    unsigned timeoutSeconds = 60;
    std::string plugin;
    std::string script;
};

int Usage(const std::string& problem)
{
    std::cerr << "zelvane-npharness: " << problem << "\n\n" << kUsage;
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& problem)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--timeout") {
            char* end = nullptr;
            const long value = i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
            // When the number is missing, strtol is not called and end stays null, which the first
            // test catches. "12.5" stops at the dot and is refused by the second, an empty
            // argument yields 0, and a number too big for long is clamped far above the limit.
            if (end == nullptr || *end != '\0' || value <= 0 || value > 86400) {
                problem = "--timeout needs a whole number of seconds above 0 (at most a day)";
                return false;
            }
            options.timeoutSeconds = static_cast<unsigned>(value);
        } else if (arg == "--install") {
            options.install = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            problem = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    // Checked after the loop, so --install may stand before or after the library name. The script
    // stays empty in this mode.
    if (options.install) {
        if (positional.size() != 1) {
            problem = "--install takes the plug-in library alone";
            return false;
        }
        options.plugin = positional[0];
        return true;
    }
    if (positional.size() != 2) {
        problem = "name the plug-in library and the script";
        return false;
    }
    options.plugin = positional[0];
    options.script = positional[1];
    return true;
}

std::string Print(const cJSON* json)
{
    char* printed = cJSON_PrintUnformatted(json);
    std::string out = printed != nullptr ? Printable(printed) : "?";
    cJSON_free(printed);
    return out;
}

// A script value from JSON; false for arrays and objects, which no method takes.
bool ToVariant(const cJSON* item, NPVariant& v)
{
    if (cJSON_IsString(item)) {
        // The variant borrows the bytes of the cJSON item and does not copy them. It is valid only
        // while the parsed request lives, and it must not be passed to ReleaseVariantValue, which
        // frees what the browser allocated.
        STRINGN_TO_NPVARIANT(item->valuestring,
                             static_cast<uint32_t>(std::strlen(item->valuestring)), v);
    } else if (cJSON_IsBool(item)) {
        BOOLEAN_TO_NPVARIANT(cJSON_IsTrue(item), v);
    } else if (cJSON_IsNull(item)) {
        NULL_TO_NPVARIANT(v);
    } else if (cJSON_IsNumber(item)) {
        // JSON has a single number type, so the value decides: 3 and 3.0 both become the 32-bit
        // integer 3, while 2.5 and 3000000000 become doubles.
        const double d = item->valuedouble;
        if (d == std::floor(d) && d >= INT32_MIN && d <= INT32_MAX)
            INT32_TO_NPVARIANT(static_cast<int32_t>(d), v);
        else
            DOUBLE_TO_NPVARIANT(d, v);
    } else {
        return false;
    }
    return true;
}

// The value as JSON; a void value has none.
cJSON* FromVariant(const NPVariant& v)
{
    // The caller owns the item returned. Strings are copied, so the variant can be released
    // afterwards.
    switch (v.type) {
    case NPVariantType_Null: return cJSON_CreateNull();
    case NPVariantType_Bool: return cJSON_CreateBool(v.value.boolValue);
    case NPVariantType_Int32: return cJSON_CreateNumber(v.value.intValue);
    case NPVariantType_Double: return cJSON_CreateNumber(v.value.doubleValue);
    case NPVariantType_String: {
        // An NPString carries its length and need not end in a zero byte, so the text is copied by
        // length before cJSON, which expects a terminated string, gets it.
        const NPString& s = v.value.stringValue;
        return cJSON_CreateString(std::string(s.UTF8Characters, s.UTF8Length).c_str());
    }
    case NPVariantType_Object: return cJSON_CreateString("[object]");
    // A void value gives no item, and Play then leaves "result" out of the answer. A step marked
    // "= null" therefore passes for a returned null but fails for void.
    default: return nullptr;
    }
}

// The COM functions that set and tell the page thread's model, so a page can meet the plug-in
// on a thread its browser has already put into either model. Null with the reason for a bad
// request.
cJSON* PlayCom(const std::string& function, const cJSON* params, bool& ok, std::string& error)
{
    if (function == "@CoUninitialize") {
        CoUninitialize();
        // A JSON null rather than nullptr, because Play takes nullptr to mean that the request
        // could not be played.
        return cJSON_CreateNull();
    }
    if (function == "@CoGetApartmentType") {
        APTTYPE type = APTTYPE_CURRENT;
        APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
        // A failure here is an answer, not an error: the page learns "none" and errorcode stays 0.
        if (FAILED(CoGetApartmentType(&type, &qualifier))) return cJSON_CreateString("none");
        return cJSON_CreateString(type == APTTYPE_MTA ? "multithreaded" : "apartment");
    }
    // Play passes on just three names and two have returned above, so this is @CoInitializeEx.
    // Missing params or a first one that is not a string end up as an empty name and are refused.
    const char* model = cJSON_GetStringValue(cJSON_GetArrayItem(params, 0));
    const std::string name = model != nullptr ? model : "";
    if (name != "apartment" && name != "multithreaded") {
        error = "@CoInitializeEx takes \"apartment\" or \"multithreaded\"";
        return nullptr;
    }
    const HRESULT hr = CoInitializeEx(nullptr, name == "apartment" ? COINIT_APARTMENTTHREADED
                                                                   : COINIT_MULTITHREADED);
    // S_FALSE, given when the thread is already in the same model, counts as success and needs its
    // own @CoUninitialize. Asking for the other model gives RPC_E_CHANGED_MODE, shown as
    // "0x80010106" with errorcode 1.
    ok = SUCCEEDED(hr);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return cJSON_CreateString(text);
}

// One plug-in element of the page, with the scriptable object the page holds for it.
struct Element {
    // The two members end independently: @destroy clears instance and @release clears object, so a
    // script can call an object whose element is already gone.
    NPP instance = nullptr;
    NPObject* object = nullptr;
};

// Turns script requests into browser and plug-in calls on a list of elements, one of which is
// current. The object of an element is fetched on first use and kept until @release or Close. The
// browser is held by reference and must outlive the page.
class Page {
public:
    explicit Page(NPBrowser& browser) : m_browser(browser) {}

    // The answer object, or null with the reason when the request cannot be played.
    cJSON* Play(const std::string& function, const cJSON* params, std::string& error);
    // Closes the page: the objects released, the elements destroyed.
    void Close();
    bool NewElement(std::string& error);

private:
    NPObject* CurrentObject(std::string& error);
    NPIdentifier NameParam(const cJSON* params, std::string& error);
    bool Arguments(const cJSON* params, int skip, std::vector<NPVariant>& args, std::string& error);

    NPBrowser& m_browser;
    // Slots are emptied but not removed, so the element numbers a script has been given stay valid
    // after @destroy.
    std::vector<Element> m_elements;
    // Counted from 0, while scripts count elements from 1.
    size_t m_current = 0;
};

bool Page::NewElement(std::string& error)
{
    NPError nError = NPERR_NO_ERROR;
    NPP instance = m_browser.NewInstance(kMIMEType, &nError);
    if (instance == nullptr) {
        error = "NPP_New failed with " + std::to_string(nError);
        return false;
    }
    // The object stays null until CurrentObject first needs it, so a script can create and destroy
    // an element without asking for its object.
    m_elements.push_back({instance, nullptr});
    m_current = m_elements.size() - 1;
    return true;
}

NPObject* Page::CurrentObject(std::string& error)
{
    if (m_current >= m_elements.size()) {
        error = "there is no current element";
        return nullptr;
    }
    Element& e = m_elements[m_current];
    // Asks the plug-in once and keeps the reference for later calls; after @release the next call
    // asks again. A destroyed element has no instance to ask, so only an object already held can
    // still be used.
    if (e.object == nullptr && e.instance != nullptr)
        e.object = m_browser.GetScriptableObject(e.instance);
    if (e.object == nullptr) error = "the element has no scriptable object";
    return e.object;
}

NPIdentifier Page::NameParam(const cJSON* params, std::string& error)
{
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(params, 0));
    if (name == nullptr) error = "the first parameter must be a name";
    return name != nullptr ? NPBrowser::GetStringIdentifier(name) : nullptr;
}

// Collects the parameters from index skip onwards; a missing params array counts as empty. The
// message counts from 1 over the whole array, so with skip 1 the first value is "parameter 2". The
// variants borrow their strings from params, so nothing needs releasing, even after a failure.
bool Page::Arguments(const cJSON* params, int skip, std::vector<NPVariant>& args,
                     std::string& error)
{
    const int count = cJSON_GetArraySize(params);
    for (int i = skip; i < count; ++i) {
        NPVariant v{};
        if (!ToVariant(cJSON_GetArrayItem(params, i), v)) {
            error = "parameter " + std::to_string(i + 1) + " is no script value";
            return false;
        }
        args.push_back(v);
    }
    return true;
}

// Failure has two forms. A null return means the request made no sense or could not be tried, and
// Run counts it as failed whatever its mark. A call that was made and refused sets ok to false and
// becomes errorcode 1, which a "~" step accepts.
cJSON* Page::Play(const std::string& function, const cJSON* params, std::string& error)
{
    bool ok = true;
    NPVariant result;
    // Starting as void makes the shared ending work for branches that don't touch result:
    // FromVariant then gives no item, and the release has nothing to free.
    VOID_TO_NPVARIANT(result);
    cJSON* value = nullptr;
    // Turns the script's number into an index: [2] gives 1, and no parameter gives the fallback.
    // For [0] or ["x"] it gives SIZE_MAX, which the range check at the caller refuses.
    auto elementParam = [&](size_t fallback) {
        const cJSON* n = cJSON_GetArrayItem(params, 0);
        if (n == nullptr) return fallback;
        return cJSON_IsNumber(n) && n->valuedouble >= 1 ? static_cast<size_t>(n->valuedouble) - 1
                                                        : SIZE_MAX;
    };

    if (function == "@new") {
        if (!NewElement(error)) return nullptr;
        value = cJSON_CreateNumber(static_cast<double>(m_current + 1));
    } else if (function == "@switch" || function == "@destroy") {
        const size_t index = elementParam(m_current);
        if (index >= m_elements.size()) {
            error = "no such element";
            return nullptr;
        }
        if (function == "@switch") {
            m_current = index;
        } else if (m_elements[index].instance != nullptr) {
            // The slot keeps its object, and m_current does not move even when the current element
            // is destroyed. Destroying the same element again skips this call and still answers
            // errorcode 0.
            ok = m_browser.DestroyInstance(m_elements[index].instance) == NPERR_NO_ERROR;
            m_elements[index].instance = nullptr;
        }
    } else if (function == "@release") {
        if (m_current < m_elements.size() && m_elements[m_current].object != nullptr) {
            NPBrowser::ReleaseObject(m_elements[m_current].object);
            // Cleared so that Close does not release the same reference twice and the next call
            // fetches a new one.
            m_elements[m_current].object = nullptr;
        } else {
            ok = false;
        }
    } else if (function == "@NP_Install") {
        if (!m_browser.Install()) {
            error = "the library does not export NP_Install";
            return nullptr;
        }
    } else if (function == "@CoInitializeEx" || function == "@CoUninitialize" ||
               function == "@CoGetApartmentType") {
        value = PlayCom(function, params, ok, error);
        if (value == nullptr) return nullptr;
    } else if (function == "@NP_Shutdown") {
        // NPAPI expects the instances to be destroyed before NP_Shutdown, so the page is closed
        // first. The emptied slots remain, and a later call on them reports that there is no
        // scriptable object.
        Close();
        const NPError nError = m_browser.Shutdown();
        ok = nError == NPERR_NO_ERROR;
        value = cJSON_CreateNumber(nError);
    } else {
        NPObject* object = CurrentObject(error);
        if (object == nullptr) return nullptr;
        // Null once the element has been destroyed; the call still goes ahead if the page holds
        // the object.
        const NPP npp = m_elements[m_current].instance;
        std::vector<NPVariant> args;
        if (function == "@HasMethod" || function == "@HasProperty" || function == "@GetProperty" ||
            function == "@RemoveProperty" || function == "@SetProperty") {
            NPIdentifier name = NameParam(params, error);
            if (name == nullptr) return nullptr;
            if (function == "@HasMethod") {
                // Here a "no" is the result and errorcode stays 0, whereas the property operations
                // below turn it into errorcode 1. Checking for a missing method therefore takes "=
                // false", not "~".
                value = cJSON_CreateBool(NPBrowser::HasMethod(npp, object, name));
            } else if (function == "@HasProperty") {
                ok = NPBrowser::HasProperty(npp, object, name);
            } else if (function == "@GetProperty") {
                ok = NPBrowser::GetProperty(npp, object, name, &result);
            } else if (function == "@RemoveProperty") {
                ok = NPBrowser::RemoveProperty(npp, object, name);
            } else {
                // Skips the name in the first place, so exactly one variant must remain: ["width",
                // 5] passes, while ["width"] alone is refused.
                if (!Arguments(params, 1, args, error)) return nullptr;
                if (args.size() != 1) {
                    error = "@SetProperty takes a name and a value";
                    return nullptr;
                }
                ok = NPBrowser::SetProperty(npp, object, name, &args[0]);
            }
        } else {
            if (!Arguments(params, 0, args, error)) return nullptr;
            const auto count = static_cast<uint32_t>(args.size());
            // The data() of an empty vector may be any pointer, so a call without arguments passes
            // null.
            const NPVariant* pArgs = args.empty() ? nullptr : args.data();
            if (function == "@InvokeDefault")
                ok = NPBrowser::InvokeDefault(npp, object, pArgs, count, &result);
            else if (!function.empty() && function[0] == '@') {
                // Stops a mistyped browser function from reaching the plug-in as a method name.
                error = "unknown browser function " + function;
                return nullptr;
            } else
                ok =
                    NPBrowser::Invoke(npp, object, NPBrowser::GetStringIdentifier(function.c_str()),
                                      pArgs, count, &result);
        }
    }
    // A value set by one of the branches wins; otherwise the plug-in's return value is used. It
    // has to be converted before the release below, which may free the string being read.
    if (value == nullptr) value = FromVariant(result);
    // Without this, a returned string or object would stay allocated and show up in the final
    // counts as held by the plug-in.
    NPBrowser::ReleaseVariantValue(&result);

    cJSON* answer = cJSON_CreateObject();
    cJSON_AddStringToObject(answer, "function", function.c_str());
    cJSON_AddNumberToObject(answer, "errorcode", ok ? 0 : 1);
    // The answer takes ownership of value, so deleting the answer frees both.
    if (value != nullptr) cJSON_AddItemToObject(answer, "result", value);
    return answer;
}

// Gives back each object before destroying its element. Emptying the slots makes a second call
// harmless, which matters because Run closes the page again after a script that used @NP_Shutdown.
void Page::Close()
{
    for (Element& e : m_elements) {
        if (e.object != nullptr) NPBrowser::ReleaseObject(e.object);
        if (e.instance != nullptr) m_browser.DestroyInstance(e.instance);
        e = {};
    }
}

struct Tally {
    // Counts requests that produced an answer, including those with errorcode 1; requests that
    // Play refused are left out.
    size_t played = 0;
    size_t checks = 0;
    size_t passed = 0;
    size_t failed = 0;
};

bool Judge(const ScriptStep& step, const std::string& expected, const cJSON* answer, Tally& tally)
{
    // Read without a null test because Play puts "errorcode" into every answer it returns.
    const double code = cJSON_GetObjectItem(answer, "errorcode")->valuedouble;
    if (step.check == Check::None) return true;
    // An empty why means the check passed. The result is looked at only after errorcode 0, so a
    // failed call is reported as such and not as a wrong result.
    std::string why;
    if (step.check == Check::Failure) {
        if (code == 0) why = "the call succeeded, where a failure was expected";
    } else if (code != 0) {
        why = "the call failed";
    } else if (step.check == Check::Result) {
        JsonPtr want(cJSON_Parse(expected.c_str()));
        const cJSON* result = cJSON_GetObjectItemCaseSensitive(answer, "result");
        if (!want || result == nullptr || !cJSON_Compare(want.get(), result, true))
            why = "the result is " + (result != nullptr ? Print(result) : "nothing") + ", not " +
                  Printable(expected);
    }
    if (!why.empty()) {
        std::cout << "   FAILED: " << why << "\n";
        ++tally.failed;
        return false;
    }
    std::cout << "   ok\n";
    ++tally.passed;
    return true;
}

// Loads the library and calls its export without Initialize, an element or a shutdown, since an
// installer needs none of these.
int Install(const Options& options)
{
    NPBrowser browser;
    std::string error;
    if (!browser.Load(options.plugin, error)) {
        std::cerr << "zelvane-npharness: " << error << "\n";
        return 2;
    }
    if (!browser.Install()) {
        std::cerr << "zelvane-npharness: " << options.plugin << " does not export NP_Install\n";
        return 2;
    }
    std::cout << "NP_Install of " << options.plugin << " returned.\n";
    return 0;
}

int Run(const Options& options)
{
    std::vector<ScriptStep> steps;
    std::string error;
    // Read before the library is loaded, so a bad script ends the run before any plug-in code is
    // executed.
    if (!LoadScript(options.script, steps, error)) return Usage(error);

    NPBrowser browser;
    if (!browser.Load(options.plugin, error)) {
        std::cerr << "zelvane-npharness: " << error << "\n";
        return 2;
    }
    const NPError nInit = browser.Initialize();
    if (nInit != NPERR_NO_ERROR) {
        std::cerr << "zelvane-npharness: the plug-in refused to start (" << nInit << ")\n";
        return 1;
    }
    std::cout << "NPAPI plug-in: " << options.plugin << "\n";
    // The export is optional. The getter returns a function pointer, and the second pair of
    // brackets calls it.
    if (browser.GetMIMEDescriptionExport() != nullptr)
        std::cout << "MIME description: " << Printable(browser.GetMIMEDescriptionExport()())
                  << "\n";

    Page page(browser);
    Tally tally;
    if (!page.NewElement(error)) {
        std::cerr << "zelvane-npharness: " << error << "\n";
        return 1;
    }
    ResultTable results;
    for (size_t i = 0; i < steps.size(); ++i) {
        const ScriptStep& step = steps[i];
        if (!step.title.empty()) std::cout << "\n== " << Printable(step.title) << "\n";
        std::string request, expected;
        JsonPtr parsed;
        // If a placeholder can't be filled, parsed stays null and error holds the reason. The
        // cJSON lookups below accept null and return null, so this case and malformed JSON both
        // reach the "not played" branch.
        if (SubstituteResults(step.request, results, request, error) &&
            SubstituteResults(step.expected, results, expected, error))
            parsed.reset(cJSON_Parse(request.c_str()));
        const char* function = cJSON_GetStringValue(cJSON_GetObjectItem(parsed.get(), "function"));
        const cJSON* params = cJSON_GetObjectItem(parsed.get(), "params");
        std::cout << "\n[" << i + 1 << "] " << (function != nullptr ? Printable(function) : "?")
                  << "   (line " << step.line << ")\n";
        // Counted before the request is known to be playable, so a checked step that is not played
        // raises both checks and failed.
        if (step.check != Check::None) ++tally.checks;
        if (function == nullptr || (params != nullptr && !cJSON_IsArray(params))) {
            std::cout << "   FAILED: not played: "
                      << (error.empty() ? "a request needs a \"function\" and a \"params\" array"
                                        : error)
                      << "\n";
            ++tally.failed;
            // An empty error is how the next step tells malformed JSON from a missing result, so
            // an old message must not remain.
            error.clear();
            continue;
        }
        std::cout << "   request : " << Print(parsed.get()) << "\n";
        // A plug-in call runs on this thread and can't be abandoned from here. By default SIGALRM
        // ends the whole process, so a hanging call stops the run without a summary.
        alarm(options.timeoutSeconds);
        // function, params and the string arguments all point into parsed, which has to live until
        // Play returns. The answer holds its own copies.
        JsonPtr answer(page.Play(function, params, error));
        // Cancels the pending alarm, so the limit covers the call alone and not the printing or
        // the next step.
        alarm(0);
        if (!answer) {
            std::cout << "   FAILED: not played: " << error << "\n";
            ++tally.failed;
            error.clear();
            continue;
        }
        ++tally.played;
        const char* randomId = cJSON_GetStringValue(cJSON_GetObjectItem(parsed.get(), "randomId"));
        // The answer repeats the randomId only if the request had one. Answers with errorcode 1
        // are recorded too, replacing an older result under that ID, while a request that was not
        // played leaves the older entry in place.
        if (randomId != nullptr && *randomId != '\0') {
            cJSON_AddStringToObject(answer.get(), "randomId", randomId);
            results.Record(randomId, answer.get());
        }
        std::cout << "   response: " << Print(answer.get()) << "\n";
        Judge(step, expected, answer.get(), tally);
    }

    // The order matters for the counts below: the page gives up its own references and elements,
    // then the plug-in shuts down, and only what is still held after that is charged to the
    // plug-in.
    page.Close();
    browser.Shutdown();
    const size_t memory = NPBrowser::OutstandingAllocations();
    const size_t objects = NPBrowser::LiveObjects();
    const size_t badFrees = NPBrowser::BadFrees();
    std::cout << "\nSummary: " << tally.played << " of " << steps.size() << " requests played; "
              << tally.passed << " of " << tally.checks
              << " checks passed; failures: " << tally.failed
              << ".\nStill held by the plug-in: " << memory << " memory blocks, " << objects
              << " objects; frees of memory not lent: " << badFrees << ".\n";
    // Leaks and wrong frees fail the run even when each check passed, so a script without any
    // marks still tests the plug-in's memory handling.
    const bool ok = tally.failed == 0 && memory == 0 && objects == 0 && badFrees == 0;
    std::cout << (ok ? "All went well." : "FAILED.") << "\n";
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-npharness")) return 0;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    Options options;
    std::string problem;
    if (!ParseOptions(argc, argv, options, problem)) return Usage(problem);
    return options.install ? Install(options) : Run(options);
}
