// libcurl, loaded when it is first called. Linked as usual, libcurl would be loaded at every
// start with the libraries it depends on (two TLS stacks, LDAP, SASL, RTMP, SSH), whose loading
// and constructors cost about 20 ms before main and 0.7 MiB (measured under Xvfb), although a
// start makes no transfer before its window is up. So the program does not link libcurl: these
// definitions stand in for the libcurl functions the HTTP client calls, load the library at the
// first call and forward to it. A function the client starts to call needs its line below.

#define CURL_DISABLE_TYPECHECK  // curl_easy_setopt and curl_easy_getinfo are defined here
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The library is a dependency of the installed program: without it the program is broken.
void* library() {
    static void* const handle = [] {
        void* loaded = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (loaded == nullptr) {
            std::fprintf(stderr, "cannot load libcurl: %s\n", dlerror());
            std::abort();
        }
        return loaded;
    }();
    return handle;
}

template <class Function>
Function* resolve(const char* name) {
    void* symbol = dlsym(library(), name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "libcurl has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function*>(symbol);
}

}  // namespace

// One definition per function: `name` with its return type, parameters and the arguments that
// pass them on.
#define VANTREL_CURL_FORWARD(result, name, parameters, arguments)             \
    extern "C" result name parameters {                                       \
        static auto* const real = resolve<result parameters>(#name);          \
        return real arguments;                                                \
    }

VANTREL_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
VANTREL_CURL_FORWARD(CURL*, curl_easy_init, (void), ())
VANTREL_CURL_FORWARD(void, curl_easy_cleanup, (CURL * handle), (handle))
VANTREL_CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * handle, int bitmask), (handle, bitmask))
VANTREL_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
VANTREL_CURL_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
VANTREL_CURL_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list))
VANTREL_CURL_FORWARD(CURLM*, curl_multi_init, (void), ())
VANTREL_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle), (multi, handle))
VANTREL_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle), (multi, handle))
VANTREL_CURL_FORWARD(CURLMcode, curl_multi_socket_action,
                     (CURLM * multi, curl_socket_t socket, int events, int* running), (multi, socket, events, running))
VANTREL_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued))
VANTREL_CURL_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code))

#undef VANTREL_CURL_FORWARD

// Every option takes one argument, whose type the option's number range gives.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static auto* const real = resolve<CURLcode(CURL*, CURLoption, ...)>("curl_easy_setopt");
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(handle, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(handle, option, va_arg(arguments, curl_off_t));
    else
        result = real(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// The multi options take one argument each too, typed by the same number ranges.
extern "C" CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    static auto* const real = resolve<CURLMcode(CURLM*, CURLMoption, ...)>("curl_multi_setopt");
    std::va_list arguments;
    va_start(arguments, option);
    CURLMcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(multi, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(multi, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(multi, option, va_arg(arguments, void (*)()));
    else
        result = real(multi, option, va_arg(arguments, curl_off_t));
    va_end(arguments);
    return result;
}

// Every item is read into the one pointer passed.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static auto* const real = resolve<CURLcode(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
    std::va_list arguments;
    va_start(arguments, info);
    CURLcode result = real(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}
