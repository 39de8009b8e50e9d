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

// libcurl's function through the table, or the failure when libcurl is not there.
template <auto Function, typename Failure, typename... Args>
auto Call(const Functions* f, Failure failure, Args... args) -> decltype((f->*Function)(args...))
{
    return f != nullptr ? (f->*Function)(args...) : failure;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    return Call<&Functions::curl_global_init>(Curl(), CURLE_FAILED_INIT, flags);
}

void curl_free(void* p)
{
    if (const Functions* f = Loaded(p)) f->curl_free(p);
}

CURL* curl_easy_init()
{
    return Call<&Functions::curl_easy_init>(Curl(), nullptr);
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
    return Call<&Functions::curl_easy_perform>(Loaded(curl), CURLE_BAD_FUNCTION_ARGUMENT, curl);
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
    return Call<&Functions::curl_easy_pause>(Loaded(curl), CURLE_BAD_FUNCTION_ARGUMENT, curl,
                                             bitmask);
}

const char* curl_easy_strerror(CURLcode code)
{
    return Call<&Functions::curl_easy_strerror>(Curl(), "libcurl could not be loaded", code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    return Call<&Functions::curl_slist_append>(Curl(), nullptr, list, text);
}

void curl_slist_free_all(curl_slist* list)
{
    if (const Functions* f = Loaded(list)) f->curl_slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* easy)
{
    return Call<&Functions::curl_mime_init>(Loaded(easy), nullptr, easy);
}

void curl_mime_free(curl_mime* mime)
{
    if (const Functions* f = Loaded(mime)) f->curl_mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime)
{
    return Call<&Functions::curl_mime_addpart>(Loaded(mime), nullptr, mime);
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name)
{
    return Call<&Functions::curl_mime_name>(Loaded(part), CURLE_BAD_FUNCTION_ARGUMENT, part, name);
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename)
{
    return Call<&Functions::curl_mime_filename>(Loaded(part), CURLE_BAD_FUNCTION_ARGUMENT, part,
                                                filename);
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype)
{
    return Call<&Functions::curl_mime_type>(Loaded(part), CURLE_BAD_FUNCTION_ARGUMENT, part,
                                            mimetype);
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* filename)
{
    return Call<&Functions::curl_mime_filedata>(Loaded(part), CURLE_BAD_FUNCTION_ARGUMENT, part,
                                                filename);
}

CURLM* curl_multi_init()
{
    return Call<&Functions::curl_multi_init>(Curl(), nullptr);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy)
{
    return Call<&Functions::curl_multi_add_handle>(Loaded(multi), CURLM_BAD_HANDLE, multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy)
{
    return Call<&Functions::curl_multi_remove_handle>(Loaded(multi), CURLM_BAD_HANDLE, multi, easy);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    return Call<&Functions::curl_multi_perform>(Loaded(multi), CURLM_BAD_HANDLE, multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ret)
{
    return Call<&Functions::curl_multi_poll>(Loaded(multi), CURLM_BAD_HANDLE, multi, extra, count,
                                             timeoutMs, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued)
{
    return Call<&Functions::curl_multi_info_read>(Loaded(multi), nullptr, multi, queued);
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    return Call<&Functions::curl_multi_cleanup>(Loaded(multi), CURLM_BAD_HANDLE, multi);
}

CURLU* curl_url()
{
    return Call<&Functions::curl_url>(Curl(), nullptr);
}

void curl_url_cleanup(CURLU* url)
{
    if (const Functions* f = Loaded(url)) f->curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags)
{
    return Call<&Functions::curl_url_set>(Loaded(url), CURLUE_BAD_HANDLE, url, what, part, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags)
{
    return Call<&Functions::curl_url_get>(Loaded(url), CURLUE_BAD_HANDLE, url, what, part, flags);
}

} // extern "C"
