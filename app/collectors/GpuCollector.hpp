#pragma once

// GPUs from the DRM cards in sysfs (class/drm/cardN/device): utilisation, video memory and
// temperature where the driver exposes them (amdgpu does), null elsewhere.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"

namespace tessary::app {

/// A PCI vendor/device pair's name, or empty when the names database does not know it.
using PciNameLookup = std::function<std::optional<std::string>(std::uint16_t vendor, std::uint16_t device)>;
/// libpci's names database (pci.ids).
PciNameLookup libpciNames();

class GpuCollector {
public:
    GpuCollector(SourceRoots roots, PciNameLookup names = libpciNames());
    GpuReadings sample();

private:
    std::string nameOf(const std::string& device);

    SourceRoots roots_;
    PciNameLookup names_;
    MissingSourceLog log_;
    std::map<std::string, std::string> nameCache_;  // device folder -> name
};

}  // namespace tessary::app
