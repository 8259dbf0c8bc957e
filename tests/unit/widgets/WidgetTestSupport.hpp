/*
 * Supplies the widget tests with known snapshot data and a private place to put it. The full
 * snapshot serves as the base that tests alter, and the two key lists divide its keys by whether
 * decoding can do without them. The environment points the data and configuration variables at a
 * temporary folder and captures log output, so the code under test meets only files the test
 * wrote. Those variables belong to the whole process, so tests using it must not run on parallel
 * threads.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/TempDir.hpp"
#include "widgets/TessaryTimelineProvider.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::widgets::testing {

/// A snapshot with all 22 keys, as the desktop application writes one.
inline nlohmann::ordered_json fullSnapshotJSON() {
    // The ordered type keeps the keys in this order, and dump() writes them without spaces. A
    // decoding test searches that text for "sampleCount":720, so changing this value breaks it.
    return nlohmann::ordered_json::parse(R"({
      "cpuUsage": 23.5, "memoryUsage": 61.2, "diskUsage": 48.0, "diskFreeGB": 245.6,
      "networkIn": 1572864, "networkOut": 204800, "maxTemp": 52.3, "thermalState": "Nominal",
      "batteryPercent": 87.46, "isCharging": true, "hasBattery": true, "batteryHealth": "good",
      "gpuUtilization": 12.5, "lastUpdated": "2026-03-14T09:26:53Z",
      "avgCpuUsage": 19.8, "avgMemoryUsage": 60.1, "avgGpuUtilization": 10.2, "avgTemp": 49.6,
      "peakTemp": 58.9, "avgNetworkIn": 1048576, "avgNetworkOut": 102400, "sampleCount": 720
    })");
}

// These eight and the fourteen required keys below make up the 22 of the full snapshot. A new key
// belongs in the snapshot and in one of the two lists, or the missing-key tests skip it.
inline const char* const kOptionalKeys[] = {"avgCpuUsage",   "avgMemoryUsage", "avgGpuUtilization",
                                            "avgTemp",       "peakTemp",       "avgNetworkIn",
                                            "avgNetworkOut", "sampleCount"};
inline const char* const kRequiredKeys[] = {"cpuUsage",       "memoryUsage", "diskUsage",  "diskFreeGB",
                                            "networkIn",      "networkOut",  "maxTemp",    "thermalState",
                                            "batteryPercent", "isCharging",  "hasBattery", "batteryHealth",
                                            "gpuUtilization", "lastUpdated"};

// The text must be a date the parser accepts, since the result is dereferenced without a check.
inline foundation::Date at(const char* iso) { return *foundation::parseISO8601(iso); }

/// A record with data (lastUpdated set), otherwise the placeholder's values.
inline WidgetSharedData sampleRecord() {
    // Works on a copy, so the shared placeholder stays as it is.
    WidgetSharedData d = WidgetSharedData::placeholder();
    d.lastUpdated = at("2026-03-14T09:26:53Z");
    d.thermalState = "Nominal";
    d.batteryHealth = "good";
    return d;
}

/// Private Application Support and configuration folders and a log capture for one test.
class WidgetEnvironment {
public:
    WidgetEnvironment()
        : data_("XDG_DATA_HOME", (temp_.path() / "data").c_str()),
          config_("XDG_CONFIG_HOME", (temp_.path() / "config").c_str()),
          capture_(std::make_shared<log::CaptureSink>()),
          sink_(capture_) {
        // Output streams do not create folders, so both must exist before the write helpers run.
        std::filesystem::create_directories(temp_.path() / "data");
        std::filesystem::create_directories(temp_.path() / "config");
    }

    std::filesystem::path snapshotPath() const { return temp_.path() / "data" / "widget_data.json"; }
    void writeSnapshot(const std::string& bytes) const {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it. Binary mode keeps the byte count equal to the string's size.
        std::ofstream(snapshotPath(), std::ios::binary | std::ios::trunc) << bytes;
    }
    void writeDefaults(const std::string& plistBody) const {
        // Takes just the inside of the dict, such as a key and its value, and replaces the file on
        // each call.
        std::ofstream(temp_.path() / "config" / (std::string(kWidgetDefaultsDomain) + ".plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << plistBody
            << "</dict></plist>\n";
    }
    log::CaptureSink& log() { return *capture_; }
    const std::filesystem::path& root() const { return temp_.path(); }

private:
    // Member order matters: the folder is made first because the variables need its path, and it
    // is destroyed last, after the log sink and both variables.
    tessary::testing::TempDir temp_;
    tessary::testing::ScopedEnv data_;
    tessary::testing::ScopedEnv config_;
    std::shared_ptr<log::CaptureSink> capture_;
    log::ScopedSink sink_;
};

}  // namespace tessary::widgets::testing
