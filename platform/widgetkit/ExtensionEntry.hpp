#pragma once

#include <cstdint>

#include "platform/widgetkit/Widget.hpp"

namespace tessary::widgetkit {

/// Version of the C++ types that cross the extension boundary (ViewNode, Widget,
/// TimelineProvider, ...). The host passes its version; an extension built against another
/// version refuses by returning nullptr, so a mismatch is an error message, not a crash.
inline constexpr std::uint32_t kWidgetHostApiVersion = 1;

/// Name of the one symbol a widget extension exports.
inline constexpr const char kWidgetExtensionEntryPoint[] = "TessaryWidgetExtensionMain";

/// Its signature: the host's API version in, the extension's bundle out (owned by the
/// extension, alive until the library is unloaded), or nullptr on a version mismatch.
using WidgetExtensionEntryPoint = const WidgetBundle* (*)(std::uint32_t hostApiVersion);

}  // namespace tessary::widgetkit

/// Defines the extension's entry point for a bundle type, the way an extension's main hands
/// its bundle to the widget framework. Use once per extension library, at namespace scope.
#define TESSARY_WIDGET_EXTENSION_MAIN(BundleType)                                               \
    extern "C" __attribute__((visibility("default"))) const ::tessary::widgetkit::WidgetBundle* \
    TessaryWidgetExtensionMain(std::uint32_t hostApiVersion) {                                  \
        if (hostApiVersion != ::tessary::widgetkit::kWidgetHostApiVersion) return nullptr;      \
        static const BundleType bundle;                                                         \
        return &bundle;                                                                         \
    }
