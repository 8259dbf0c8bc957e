#include "platform/widgetkit/ExtensionLoader.hpp"

#include <dlfcn.h>

#include "platform/widgetkit/ExtensionEntry.hpp"

namespace tessary::widgetkit {

LoadedExtension::~LoadedExtension() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

ExtensionLoadResult loadWidgetExtension(const std::filesystem::path& library) {
    ExtensionLoadResult result;
    // RTLD_LOCAL keeps the extension's symbols to itself; RTLD_NOW reports missing symbols
    // here rather than in the middle of a request. RTLD_NODELETE keeps the code mapped after
    // the last close: libraries it pulled in (ICU) keep caches that point into it, and its
    // static objects are then destroyed at exit like everyone else's.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        result.error =
            "cannot load widget extension " + library.string() + ": " + (why ? why : "unknown error");
        return result;
    }
    void* symbol = ::dlsym(handle, kWidgetExtensionEntryPoint);
    if (symbol == nullptr) {
        result.error =
            "widget extension " + library.string() + " has no entry point " + kWidgetExtensionEntryPoint;
        ::dlclose(handle);
        return result;
    }
    auto entry = reinterpret_cast<WidgetExtensionEntryPoint>(symbol);
    const WidgetBundle* bundle = entry(kWidgetHostApiVersion);
    if (bundle == nullptr) {
        result.error = "widget extension " + library.string() + " does not support host API version " +
                       std::to_string(kWidgetHostApiVersion);
        ::dlclose(handle);
        return result;
    }
    result.extension.reset(new LoadedExtension(handle, bundle, library));
    return result;
}

}  // namespace tessary::widgetkit
