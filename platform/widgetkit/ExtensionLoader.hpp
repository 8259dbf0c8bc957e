#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/widgetkit/Widget.hpp"

namespace tessary::widgetkit {

struct ExtensionLoadResult;

/// A widget extension library loaded into the host. The bundle and everything it hands out
/// may be used for as long as the object lives; the code itself stays mapped until exit.
class LoadedExtension {
public:
    ~LoadedExtension();
    LoadedExtension(const LoadedExtension&) = delete;
    LoadedExtension& operator=(const LoadedExtension&) = delete;

    const WidgetBundle& bundle() const { return *bundle_; }
    const std::filesystem::path& path() const { return path_; }

private:
    friend ExtensionLoadResult loadWidgetExtension(const std::filesystem::path& library);
    LoadedExtension(void* handle, const WidgetBundle* bundle, std::filesystem::path path)
        : handle_(handle), bundle_(bundle), path_(std::move(path)) {}

    void* handle_;
    const WidgetBundle* bundle_;
    std::filesystem::path path_;
};

/// The loaded extension, or a message saying why it could not be loaded.
struct ExtensionLoadResult {
    std::unique_ptr<LoadedExtension> extension;
    std::string error;
};

/// Loads the library, finds its entry point and asks it for its bundle.
ExtensionLoadResult loadWidgetExtension(const std::filesystem::path& library);

}  // namespace tessary::widgetkit
