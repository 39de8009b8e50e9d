// libcurl's functions as the layer's users call them, with libcurl itself loaded at the first
// call. libcurl maps some twenty libraries of its own (TLS, Kerberos, LDAP, SSH...), which made
// most of the start-up of every program that links the layer, although only a transfer needs
// them: a program that never talks to the network now never maps them.
//
// The library is opened by the full name of the build's own (ZELVANE_LIBCURL_PATH), never looked
// for along a search path that the environment could point elsewhere, and never closed. When it
// cannot be opened, every call fails as libcurl fails a call it cannot serve, and the transfers
// report their failure as they report any other.
#include <cstdarg>
#include <curl/curl.h>
#include <dlfcn.h>

#ifndef ZELVANE_LIBCURL_PATH
#error "ZELVANE_LIBCURL_PATH names the shared libcurl to load"
#endif

namespace {

#define ZELVANE_CURL_FUNCTIONS(X)                                                                  \
    X(curl_global_init)                                                                            \
    X(curl_free)                                                                                   \
    X(curl_easy_init)                                                                              \
    X(curl_easy_setopt)                                                                            \
    X(curl_easy_perform)                                                                           \
    X(curl_easy_cleanup)                                                                           \
    X(curl_easy_getinfo)                                                                           \
    X(curl_easy_pause)                                                                             \
    X(curl_easy_strerror)                                                                          \
    X(curl_slist_append)                                                                           \
    X(curl_slist_free_all)                                                                         \
    X(curl_mime_init)                                                                              \
    X(curl_mime_free)                                                                              \
    X(curl_mime_addpart)                                                                           \
    X(curl_mime_name)                                                                              \
    X(curl_mime_filename)                                                                          \
    X(curl_mime_type)                                                                              \
    X(curl_mime_filedata)                                                                          \
    X(curl_multi_init)                                                                             \
    X(curl_multi_add_handle)                                                                       \
    X(curl_multi_remove_handle)                                                                    \
    X(curl_multi_perform)                                                                          \
    X(curl_multi_poll)                                                                             \
    X(curl_multi_info_read)                                                                        \
    X(curl_multi_cleanup)                                                                          \
    X(curl_url)                                                                                    \
    X(curl_url_cleanup)                                                                            \
    X(curl_url_set)                                                                                \
    X(curl_url_get)

struct Functions {
#define ZELVANE_CURL_MEMBER(name) decltype(&::name) name = nullptr;
    ZELVANE_CURL_FUNCTIONS(ZELVANE_CURL_MEMBER)
#undef ZELVANE_CURL_MEMBER
};

// Every function, or null when the library or one of them could not be found.
const Functions* Curl()
{
    static const Functions* const loaded = []() -> const Functions* {
        void* handle = dlopen(ZELVANE_LIBCURL_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        static Functions functions;
        bool all = true;
#define ZELVANE_CURL_FIND(name)                                                                    \
    functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                    \
    all = all && functions.name != nullptr;
        ZELVANE_CURL_FUNCTIONS(ZELVANE_CURL_FIND)
#undef ZELVANE_CURL_FIND
        return all ? &functions : nullptr;
    }();
    return loaded;
}

// A handle, list or text handed out by libcurl means the library is loaded: the calls that take
// one back need not load it.
const Functions* Loaded(const void* fromCurl)
{
    return fromCurl != nullptr ? Curl() : nullptr;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    const Functions* f = Curl();
    return f != nullptr ? f->curl_global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p)
{
    if (const Functions* f = Loaded(p)) f->curl_free(p);
}

CURL* curl_easy_init()
{
    const Functions* f = Curl();
    return f != nullptr ? f->curl_easy_init() : nullptr;
}

// The value's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    const Functions* f = Loaded(curl);
    if (f == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = f->curl_easy_setopt(curl, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = f->curl_easy_setopt(curl, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = f->curl_easy_setopt(curl, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = f->curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
    else
        result = f->curl_easy_setopt(curl, option, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* curl)
{
    const Functions* f = Loaded(curl);
    return f != nullptr ? f->curl_easy_perform(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

void curl_easy_cleanup(CURL* curl)
{
    if (const Functions* f = Loaded(curl)) f->curl_easy_cleanup(curl);
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    const Functions* f = Loaded(curl);
    if (f == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return f->curl_easy_getinfo(curl, info, out);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask)
{
    const Functions* f = Loaded(curl);
    return f != nullptr ? f->curl_easy_pause(curl, bitmask) : CURLE_BAD_FUNCTION_ARGUMENT;
}

const char* curl_easy_strerror(CURLcode code)
{
    const Functions* f = Curl();
    return f != nullptr ? f->curl_easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    const Functions* f = Curl();
    return f != nullptr ? f->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    if (const Functions* f = Loaded(list)) f->curl_slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* easy)
{
    const Functions* f = Loaded(easy);
    return f != nullptr ? f->curl_mime_init(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime)
{
    if (const Functions* f = Loaded(mime)) f->curl_mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime)
{
    const Functions* f = Loaded(mime);
    return f != nullptr ? f->curl_mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name)
{
    const Functions* f = Loaded(part);
    return f != nullptr ? f->curl_mime_name(part, name) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename)
{
    const Functions* f = Loaded(part);
    return f != nullptr ? f->curl_mime_filename(part, filename) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype)
{
    const Functions* f = Loaded(part);
    return f != nullptr ? f->curl_mime_type(part, mimetype) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* filename)
{
    const Functions* f = Loaded(part);
    return f != nullptr ? f->curl_mime_filedata(part, filename) : CURLE_BAD_FUNCTION_ARGUMENT;
}

CURLM* curl_multi_init()
{
    const Functions* f = Curl();
    return f != nullptr ? f->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy)
{
    const Functions* f = Loaded(multi);
    return f != nullptr ? f->curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy)
{
    const Functions* f = Loaded(multi);
    return f != nullptr ? f->curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    const Functions* f = Loaded(multi);
    return f != nullptr ? f->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ret)
{
    const Functions* f = Loaded(multi);
    return f != nullptr ? f->curl_multi_poll(multi, extra, count, timeoutMs, ret)
                        : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued)
{
    const Functions* f = Loaded(multi);
    return f != nullptr ? f->curl_multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    const Functions* f = Loaded(multi);
    return f != nullptr ? f->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLU* curl_url()
{
    const Functions* f = Curl();
    return f != nullptr ? f->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url)
{
    if (const Functions* f = Loaded(url)) f->curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags)
{
    const Functions* f = Loaded(url);
    return f != nullptr ? f->curl_url_set(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags)
{
    const Functions* f = Loaded(url);
    return f != nullptr ? f->curl_url_get(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

} // extern "C"
