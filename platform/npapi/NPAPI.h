// The browser plug-in interface: the types and tables a browser and a plug-in library exchange,
// declared from the interface's contract (entry order and widths are the contract: a table is
// read by offset on both sides).
#pragma once

#include <cstddef>
#include <cstdint>

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = unsigned char;
using NPUTF8 = char;
using NPMIMEType = char*;

// Error codes.
inline constexpr NPError NPERR_NO_ERROR = 0;
inline constexpr NPError NPERR_GENERIC_ERROR = 1;
inline constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
inline constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
inline constexpr NPError NPERR_MODULE_LOAD_FAILED_ERROR = 4;
inline constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
inline constexpr NPError NPERR_INVALID_PLUGIN_ERROR = 6;
inline constexpr NPError NPERR_INVALID_PLUGIN_DIR_ERROR = 7;
inline constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;
inline constexpr NPError NPERR_INVALID_PARAM = 9;
inline constexpr NPError NPERR_INVALID_URL = 10;
inline constexpr NPError NPERR_FILE_NOT_FOUND = 11;
inline constexpr NPError NPERR_NO_DATA = 12;
inline constexpr NPError NPERR_STREAM_NOT_SEEKABLE = 13;

// The interface version this side speaks: major in the high byte, minor in the low one.
inline constexpr uint16_t NP_VERSION_MAJOR = 0;
// With major 0 and minor 27 the combined version word is (0 << 8) | 27 = 27.
inline constexpr uint16_t NP_VERSION_MINOR = 27;

// Instance modes of NPP_New.
inline constexpr uint16_t NP_EMBED = 1;
inline constexpr uint16_t NP_FULL = 2;

// What the browser asks a plug-in for (NPP_GetValue).
enum NPPVariable : int {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVjavaClass = 5,
    NPPVpluginWindowSize = 6,
    NPPVpluginTimerInterval = 7,
    // The numbers jump from 7 to 10 here. They cross the library boundary as plain integers, so
    // the gap has to stay.
    NPPVpluginScriptableInstance = 10,
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    NPPVpluginScriptableNPObject = 15,
    NPPVformValue = 16,
};

// What a plug-in asks the browser for (NPN_GetValue).
enum NPNVariable : int {
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVasdEnabledBool = 5,
    NPNVisOfflineBool = 6,
    // 15 is also NPPVpluginScriptableNPObject in the other enumeration; which one is meant depends
    // on the table entry the number is passed to.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17,
    NPNVprivateModeBool = 18,
};

// One plug-in instance: pdata is the plug-in's, ndata the browser's.
struct NPP_t {
    void* pdata;
    void* ndata;
};
using NPP = NPP_t*;

// State a plug-in may hand back when an instance is destroyed. NPBrowser::DestroyInstance releases
// both buf and the record itself with MemFree, so both must come from the browser's memalloc.
struct NPSavedData {
    int32_t len;
    void* buf;
};

struct NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
};

// A singly linked list of ranges ended by a null next; requestread takes its head. The offset is
// signed because a negative one counts back from the end of the stream.
struct NPByteRange {
    int32_t offset;
    uint32_t length;
    NPByteRange* next;
};

// The order is top, left, bottom, right, unlike the Windows RECT, which starts with left. The
// unsigned 16-bit edges hold 0 to 65535 and no negative position.
struct NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
};
using NPRegion = void*;

struct NPWindow {
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void* ws_info;
    int type;
};

// Only ever passed by pointer here, so the declaration is enough and no layout is needed.
struct NPPrint;

// Script values. A string is UTF-8 bytes with their count, not NUL-terminated.
struct NPString {
    // The pointer is const, yet releasing a string variant frees it. Characters in a variant that
    // the receiver will release must therefore come from the browser's memalloc, never from a
    // literal.
    const NPUTF8* UTF8Characters;
    // Counts bytes, not characters: "é" has length 2 in UTF-8.
    uint32_t UTF8Length;
};

// Declared ahead because a variant can point to an object, while an object's class takes variants
// in its callbacks.
struct NPObject;
using NPIdentifier = void*;

enum NPVariantType : int {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

// A tagged value: type says which member of the union may be read, and the two must be set
// together. On a 64-bit build the union starts at offset 8 and NPString makes it 16 bytes long, so
// the record takes 24 bytes. Both sides must agree on that layout.
struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

// Overwrites without releasing, like the other setters below: a string or object already held has
// to be released first. Clearing the pointer leaves no stale address behind the tag.
inline void VOID_TO_NPVARIANT(NPVariant& v)
{
    v.type = NPVariantType_Void;
    v.value.objectValue = nullptr;
}
// Script null, which is distinct from the void value that stands for undefined.
inline void NULL_TO_NPVARIANT(NPVariant& v)
{
    v.type = NPVariantType_Null;
    v.value.objectValue = nullptr;
}
// Writes only the bool member; the rest of the union keeps its old bytes, so the value means
// nothing without its tag.
inline void BOOLEAN_TO_NPVARIANT(bool b, NPVariant& v)
{
    v.type = NPVariantType_Bool;
    v.value.boolValue = b;
}
inline void INT32_TO_NPVARIANT(int32_t i, NPVariant& v)
{
    v.type = NPVariantType_Int32;
    v.value.intValue = i;
}
// Also the form for whole numbers outside the int32_t range: 3000000000 does not fit
// INT32_TO_NPVARIANT but is exact as a double.
inline void DOUBLE_TO_NPVARIANT(double d, NPVariant& v)
{
    v.type = NPVariantType_Double;
    v.value.doubleValue = d;
}
// Stores the pointer and does not copy the characters, so they must live as long as the variant.
// The length excludes any terminator: "abc" is passed as 3.
inline void STRINGN_TO_NPVARIANT(const NPUTF8* chars, uint32_t length, NPVariant& v)
{
    v.type = NPVariantType_String;
    v.value.stringValue = {chars, length};
}
// Takes no reference. Releasing the variant later drops one, so whoever fills a result must have
// retained the object for the receiver.
inline void OBJECT_TO_NPVARIANT(NPObject* o, NPVariant& v)
{
    v.type = NPVariantType_Object;
    v.value.objectValue = o;
}

// The class record of a scriptable object. Version 3 adds enumerate and construct.
inline constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, struct NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args,
                                            uint32_t argCount, NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name,
                                          const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);

// The callbacks that give a script object its behaviour, shared by all objects of the class.
// NPBrowser takes a null callback as "not supported" and answers false, except for allocate and
// deallocate, which have defaults. The record must outlive its objects, since each one points to
// it.
struct NPClass {
    // Has to be read before enumerate or construct is touched: a record of an earlier version may
    // end at removeProperty, and those two members would then lie beyond it.
    uint32_t structVersion;
    // If null, the browser allocates just sizeof(NPObject). A class whose objects carry more
    // fields needs its own function.
    NPAllocateFunctionPtr allocate;
    // Has to match allocate: without it the object is passed to std::free, which is right only for
    // memory from malloc.
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    // Hands back an array of identifiers and its length. By the interface's convention the array
    // comes from memalloc and the caller frees it.
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The browser keeps both fields.
struct NPObject {
    // These two fields come first in any larger object a plug-in allocates, so one address serves
    // as both the object and its NPObject part.
    NPClass* _class;
    // Starts at 1 when the browser creates the object; the release that brings it to 0 destroys
    // the object.
    uint32_t referenceCount;
};

// The plug-in's table, filled by NP_GetEntryPoints.
struct NPPluginFuncs {
    // The byte size of the table, by which a reader knows which entries exist. Together with
    // version it fills 4 bytes, so on a 64-bit build newp sits at offset 8 after padding.
    uint16_t size;
    uint16_t version;
    // argn and argv are parallel arrays of argc names and values. NPBrowser passes a count of 0
    // with both null, so they must not be read without checking argc.
    NPError (*newp)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                    char* argv[], NPSavedData* saved);
    // save is an output: the plug-in may store a record there, which then belongs to the browser.
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*newstream)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                         uint16_t* stype);
    NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
    void (*asfile)(NPP instance, NPStream* stream, const char* fname);
    // Tells how many bytes the plug-in is ready to accept; write then returns how many it
    // consumed.
    int32_t (*writeready)(NPP instance, NPStream* stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    void (*print)(NPP instance, NPPrint* platformPrint);
    int16_t (*event)(NPP instance, void* event);
    void (*urlnotify)(NPP instance, const char* url, NPReason reason, void* notifyData);
    // A data pointer among the functions. It holds its slot so that getvalue and the entries after
    // it keep their offsets.
    void* javaClass;
    // What value points to depends on the variable; for NPPVpluginScriptableNPObject it is an
    // NPObject* to be filled in.
    NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
    // Takes the browser's variables, while getvalue above takes the plug-in's. This is the last
    // entry the minimum size covers; those after it may be absent from a shorter table.
    NPError (*setvalue)(NPP instance, NPNVariable variable, void* value);
    NPBool (*gotfocus)(NPP instance, int direction);
    void (*lostfocus)(NPP instance);
    void (*urlredirectnotify)(NPP instance, const char* url, int32_t status, void* notifyData);
    // This entry and the next take no instance, as they concern the library as a whole.
    NPError (*clearsitedata)(const char* site, uint64_t flags, uint64_t maxAge);
    char** (*getsitesforclearing)();
    void (*didComposite)(NPP instance);
};

// The browser's table, handed to NP_Initialize.
struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    // NPBrowser leaves the URL and stream entries from here through status null, so a plug-in
    // running under it has to test them before calling.
    NPError (*geturl)(NPP instance, const char* url, const char* window);
    NPError (*posturl)(NPP instance, const char* url, const char* window, uint32_t len,
                       const char* buf, NPBool file);
    NPError (*requestread)(NPStream* stream, NPByteRange* rangeList);
    NPError (*newstream)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t len, void* buffer);
    NPError (*destroystream)(NPP instance, NPStream* stream, NPReason reason);
    void (*status)(NPP instance, const char* message);
    const char* (*uagent)(NPP instance);
    // Memory that changes owner across the interface comes from here and goes back through
    // memfree. Mixing in another allocator breaks the pairing that NPBrowser keeps count of.
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* ptr);
    uint32_t (*memflush)(uint32_t size);
    void (*reloadplugins)(NPBool reloadPages);
    void* (*getJavaEnv)();
    void* (*getJavaPeer)(NPP instance);
    // notifyData is opaque to the browser and comes back unchanged in the plug-in's urlnotify,
    // which lets a reply be matched to its request.
    NPError (*geturlnotify)(NPP instance, const char* url, const char* target, void* notifyData);
    NPError (*posturlnotify)(NPP instance, const char* url, const char* target, uint32_t len,
                             const char* buf, NPBool file, void* notifyData);
    NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
    // The variable types are crossed: reading uses the browser's enumeration and writing the
    // plug-in's, the reverse of NPPluginFuncs.
    NPError (*setvalue)(NPP instance, NPPVariable variable, void* value);
    void (*invalidaterect)(NPP instance, NPRect* rect);
    void (*invalidateregion)(NPP instance, NPRegion region);
    void (*forceredraw)(NPP instance);
    NPIdentifier (*getstringidentifier)(const NPUTF8* name);
    void (*getstringidentifiers)(const NPUTF8** names, int32_t nameCount,
                                 NPIdentifier* identifiers);
    NPIdentifier (*getintidentifier)(int32_t intid);
    bool (*identifierisstring)(NPIdentifier identifier);
    // Returns a copy that the caller owns and gives back through memfree.
    NPUTF8* (*utf8fromidentifier)(NPIdentifier identifier);
    int32_t (*intfromidentifier)(NPIdentifier identifier);
    NPObject* (*createobject)(NPP npp, NPClass* aClass);
    NPObject* (*retainobject)(NPObject* obj);
    void (*releaseobject)(NPObject* obj);
    bool (*invoke)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                   uint32_t argCount, NPVariant* result);
    bool (*invokeDefault)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                          NPVariant* result);
    bool (*evaluate)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
    bool (*getproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
    bool (*setproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
    bool (*removeproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    bool (*hasproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    bool (*hasmethod)(NPP npp, NPObject* obj, NPIdentifier propertyName);
    // Releases what the variant holds, not the NPVariant record itself.
    void (*releasevariantvalue)(NPVariant* variant);
    void (*setexception)(NPObject* obj, const NPUTF8* message);
    void (*pushpopupsenabledstate)(NPP npp, NPBool enabled);
    void (*poppopupsenabledstate)(NPP npp);
    bool (*enumerate)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
    // Meant for other threads: func is run later on the plug-in's main thread with userData.
    void (*pluginthreadasynccall)(NPP instance, void (*func)(void*), void* userData);
    bool (*construct)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                      NPVariant* result);
};

// Where the entries a plug-in reads end: a table shorter than this lacks some of them.
inline constexpr size_t NP_PLUGIN_FUNCS_MIN_SIZE =
    offsetof(NPPluginFuncs, setvalue) + sizeof(void*);
// On a 64-bit build setexception is entry 39 counting from 0, so the limit is 8 + 39 * 8 + 8 = 328
// bytes. enumerate and construct lie beyond it, so a table that meets the minimum may still lack
// them.
inline constexpr size_t NP_NETSCAPE_FUNCS_MIN_SIZE =
    offsetof(NPNetscapeFuncs, setexception) + sizeof(void*);

// The library's exports, in the forms the browser calls.
using NP_GetEntryPointsFunc = NPError (*)(NPPluginFuncs* pFuncs);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* bFuncs);
using NP_ShutdownFunc = NPError (*)();
using NP_GetMIMEDescriptionFunc = const char* (*)();
using NP_InstallFunc = void (*)();
