// libcurl, loaded when it is first needed. Linked as usual, libcurl would be loaded at every
// start with the libraries it depends on (two TLS stacks, LDAP, SASL, RTMP, SSH), whose loading
// and constructors cost about 20 ms before main and 0.7 MiB (measured under Xvfb), although a
// start makes no transfer before its window is up. So the program does not link libcurl: these
// definitions stand in for the libcurl functions the HTTP client calls and forward to the
// library that load_libcurl() found. A function the client starts to call needs its line below.
//
// The stand-ins are hidden: the program exports its symbols to the libraries it loads (GTK's
// modules need that), and an exported curl_easy_init would take the calls of any library in the
// process that was built against a libcurl of its own.

#define CURL_DISABLE_TYPECHECK  // curl_easy_setopt and curl_easy_getinfo are defined here
#include "curl_on_demand.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <vector>

#define VANTREL_HIDDEN __attribute__((visibility("hidden")))

namespace {

struct Function;

// Every libcurl function the client calls, in the order of their lines below.
std::vector<Function*>& functions() {
    static std::vector<Function*> all;
    return all;
}

// One libcurl function: its name, and its address in the library once it is loaded.
struct Function {
    const char* name;
    void* address = nullptr;
    explicit Function(const char* name) : name(name) { functions().push_back(this); }
};

template <class Signature>
Signature* real(const Function& function) {
    return reinterpret_cast<Signature*>(function.address);
}

}  // namespace

bool vantrel::http::load_libcurl() {
    static const bool loaded = [] {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        for (Function* function : functions()) {
            function->address = dlsym(library, function->name);
            if (function->address == nullptr) {
                dlclose(library);
                return false;
            }
        }
        return true;
    }();
    return loaded;
}

// One definition per function: `name` with its return type, parameters and the arguments that
// pass them on.
#define VANTREL_CURL_FORWARD(result, name, parameters, arguments)            \
    namespace {                                                              \
    Function name##_function{#name};                                         \
    }                                                                        \
    extern "C" VANTREL_HIDDEN result name parameters {                       \
        return real<result parameters>(name##_function) arguments;           \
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

namespace {
Function curl_easy_setopt_function{"curl_easy_setopt"};
Function curl_multi_setopt_function{"curl_multi_setopt"};
Function curl_easy_getinfo_function{"curl_easy_getinfo"};
}  // namespace

// Every option takes one argument, whose type the option's number range gives.
extern "C" VANTREL_HIDDEN CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    auto* const forward = real<CURLcode(CURL*, CURLoption, ...)>(curl_easy_setopt_function);
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = forward(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = forward(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = forward(handle, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = forward(handle, option, va_arg(arguments, curl_off_t));
    else
        result = forward(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// The multi options take one argument each too, typed by the same number ranges.
extern "C" VANTREL_HIDDEN CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    auto* const forward = real<CURLMcode(CURLM*, CURLMoption, ...)>(curl_multi_setopt_function);
    std::va_list arguments;
    va_start(arguments, option);
    CURLMcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = forward(multi, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = forward(multi, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = forward(multi, option, va_arg(arguments, void (*)()));
    else
        result = forward(multi, option, va_arg(arguments, curl_off_t));
    va_end(arguments);
    return result;
}

// Every item is read into the one pointer passed.
extern "C" VANTREL_HIDDEN CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    auto* const forward = real<CURLcode(CURL*, CURLINFO, ...)>(curl_easy_getinfo_function);
    std::va_list arguments;
    va_start(arguments, info);
    CURLcode result = forward(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}
