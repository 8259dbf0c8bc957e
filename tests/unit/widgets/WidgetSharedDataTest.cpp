/*
 * Follows the shared record from file bytes to display text: decoding and encoding JSON, loading
 * from disk with its log lines, and formatting the sample period, temperatures, byte rates and
 * ages. Decoding is all or nothing: a missing required key or a value of the wrong type refuses
 * the whole file, while a missing optional key is just absent. Loading does not pass a failure on
 * to its caller; it returns the placeholder and logs the reason. Many cases change one key of the
 * same full snapshot, so a refusal can be traced to that key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::widgets {
namespace {

using namespace std::chrono_literals;
using testing::at;
using ::testing::ElementsAre;
using testing::fullSnapshotJSON;
using Json = nlohmann::ordered_json;

TEST(WidgetSharedDataDecode, AllTwentyTwoKeysDecodeIntoExactlyThoseValues) {
    auto d = WidgetSharedData::decode(fullSnapshotJSON().dump());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cpuUsage, 23.5);
    EXPECT_EQ(d->memoryUsage, 61.2);
    EXPECT_EQ(d->diskUsage, 48.0);
    EXPECT_EQ(d->diskFreeGB, 245.6);
    EXPECT_EQ(d->networkIn, 1572864);
    EXPECT_EQ(d->networkOut, 204800);
    EXPECT_EQ(d->maxTemp, 52.3);
    EXPECT_EQ(d->thermalState, "Nominal");
    EXPECT_EQ(d->batteryPercent, 87.46);
    EXPECT_TRUE(d->isCharging);
    EXPECT_TRUE(d->hasBattery);
    EXPECT_EQ(d->batteryHealth, "good");
    EXPECT_EQ(d->gpuUtilization, 12.5);
    EXPECT_EQ(d->lastUpdated, at("2026-03-14T09:26:53Z"));
    // From here on the fields are optional. An empty optional never equals a value, so these
    // checks also prove that the field is present.
    EXPECT_EQ(d->avgCpuUsage, 19.8);
    EXPECT_EQ(d->avgMemoryUsage, 60.1);
    EXPECT_EQ(d->avgGpuUtilization, 10.2);
    EXPECT_EQ(d->avgTemp, 49.6);
    EXPECT_EQ(d->peakTemp, 58.9);
    EXPECT_EQ(d->avgNetworkIn, 1048576);
    EXPECT_EQ(d->avgNetworkOut, 102400);
    EXPECT_EQ(d->sampleCount, 720);
}

TEST(WidgetSharedDataDecode, OptionalKeysMissingOrNullAreAbsent) {
    Json missing = fullSnapshotJSON();
    Json nulls = fullSnapshotJSON();
    for (const char* key : testing::kOptionalKeys) {
        missing.erase(key);
        nulls[key] = nullptr;
    }
    for (const Json& file : {missing, nulls}) {
        auto d = WidgetSharedData::decode(file.dump());
        ASSERT_TRUE(d) << file.dump();
        // Tests presence, not value: a missing key decoded as 0 instead of absent would fail here.
        EXPECT_FALSE(d->avgCpuUsage || d->avgMemoryUsage || d->avgGpuUtilization || d->avgTemp ||
                     d->peakTemp || d->avgNetworkIn || d->avgNetworkOut || d->sampleCount);
        EXPECT_EQ(d->cpuUsage, 23.5);
    }
}

TEST(WidgetSharedDataDecode, EveryRequiredKeyMissingOrNullRefusesTheWholeFile) {
    for (const char* key : testing::kRequiredKeys) {
        // Starts from a fresh copy for each key, so exactly one key is missing and it alone can
        // cause the refusal.
        Json missing = fullSnapshotJSON();
        missing.erase(key);
        EXPECT_FALSE(WidgetSharedData::decode(missing.dump())) << "without " << key;
        Json null = fullSnapshotJSON();
        null[key] = nullptr;
        EXPECT_FALSE(WidgetSharedData::decode(null.dump())) << key << " null";
    }
}

TEST(WidgetSharedDataDecode, ValuesOfTheWrongTypeAreRefused) {
    struct Case {
        const char* key;
        Json value;
    };
    // A wrong type refuses the file even for optional keys such as avgTemp; it is not treated as
    // absent. Sample counts must be whole and fit in 64 signed bits: 9223372036854775808 is one
    // past the maximum, and -0.5 must not be cut to 0.
    const Case cases[] = {
        {"cpuUsage", "23.5"},
        {"isCharging", 1},
        {"hasBattery", "true"},
        {"thermalState", 3},
        {"batteryHealth", Json::array()},
        {"lastUpdated", 1710408413},
        {"avgTemp", "49.6"},
        {"sampleCount", 12.5},
        {"sampleCount", "720"},
        {"sampleCount", 9223372036854775808ULL},
        {"sampleCount", 9.3e18},
        {"sampleCount", -9.3e18},
        {"sampleCount", 1e300},
        {"sampleCount", -0.5},
        {"avgNetworkIn", true},
        {"networkIn", Json::object()},
    };
    for (const Case& c : cases) {
        Json file = fullSnapshotJSON();
        file[c.key] = c.value;
        EXPECT_FALSE(WidgetSharedData::decode(file.dump())) << c.key << " = " << c.value.dump();
    }
}

TEST(WidgetSharedDataDecode, DatesOutsideTheWholeSecondInternetFormAreRefused) {
    // In turn: fractional seconds, no zone, a space for the T, an offset without a colon, a day
    // that does not exist, lower-case letters, hour 24, no text at all, and second 60.
    const char* refused[] = {"2026-03-14T09:26:53.250Z", "2026-03-14T09:26:53",
                             "2026-03-14 09:26:53Z",     "2026-03-14T09:26:53+0200",
                             "2026-02-30T09:26:53Z",     "2026-03-14t09:26:53z",
                             "2026-03-14T24:00:00Z",     "",
                             "2026-03-14T09:26:60Z"};
    for (const char* date : refused) {
        Json file = fullSnapshotJSON();
        file["lastUpdated"] = date;
        EXPECT_FALSE(WidgetSharedData::decode(file.dump())) << date;
    }
    // An offset with a colon is accepted and converted: 11:26:53 at +02:00 is the same instant as
    // 09:26:53 UTC.
    Json offset = fullSnapshotJSON();
    offset["lastUpdated"] = "2026-03-14T11:26:53+02:00";
    auto d = WidgetSharedData::decode(offset.dump());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->lastUpdated, at("2026-03-14T09:26:53Z"));
}

TEST(WidgetSharedDataDecode, ExtraKeysChangeNothingAndIntegersServeAsReals) {
    Json file = fullSnapshotJSON();
    file["hostVersion"] = "2.4.1";
    file["nested"] = {{"a", {1, 2, 3}}};
    file["cpuUsage"] = 23;
    auto d = WidgetSharedData::decode(file.dump());
    ASSERT_TRUE(d);
    auto plain = WidgetSharedData::decode(fullSnapshotJSON().dump());
    // Makes the same change by hand, so comparing whole records shows that the extra keys touched
    // no field.
    plain->cpuUsage = 23;
    EXPECT_EQ(*d, *plain);
}

TEST(WidgetSharedDataDecode, WholeSampleCountsCountHoweverTheyAreWritten) {
    struct Case {
        const char* written;
        std::int64_t value;
    };
    // A number written with a fraction or exponent counts if its value is whole, so 7.2E2 is 720.
    // The lowest 64-bit integer is a power of two, which a double holds exactly, so it is accepted
    // too.
    const Case cases[] = {
        {"12.0", 12}, {"1e2", 100}, {"7.2E2", 720},
        {"-3.0", -3}, {"0.0", 0},   {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()}};
    for (const Case& c : cases) {
        // Edits the text rather than the JSON value, because dumping a value would rewrite forms
        // such as 1e2 in the library's own notation.
        std::string text = fullSnapshotJSON().dump();
        const std::string from = "\"sampleCount\":720";
        // Stops the test if the pattern is not in the dump; replace() would throw on npos.
        ASSERT_NE(std::string::npos, text.find(from));
        text.replace(text.find(from), from.size(), std::string("\"sampleCount\":") + c.written);
        auto d = WidgetSharedData::decode(text);
        ASSERT_TRUE(d) << c.written;
        EXPECT_EQ(c.value, d->sampleCount) << c.written;
    }
}

TEST(WidgetSharedDataDecode, NonObjectsAndBrokenJSONAreRefused) {
    // "null" and "42" are valid JSON but not objects; the object with a trailing comma and the two
    // bytes that are not UTF-8 are not JSON at all.
    for (const char* bytes : {"", "[]", "null", "42", "{", "{\"cpuUsage\": 1,}", "\xff\xfe"}) {
        EXPECT_FALSE(WidgetSharedData::decode(bytes)) << bytes;
    }
}

TEST(WidgetSharedDataEncode, WritesTheSameKeysAndDateFormAndDecodesBack) {
    auto d = WidgetSharedData::decode(fullSnapshotJSON().dump());
    ASSERT_TRUE(d);
    auto text = d->encode();
    ASSERT_TRUE(text);
    Json written = Json::parse(*text);
    EXPECT_EQ(written["lastUpdated"], "2026-03-14T09:26:53Z");
    // No key is dropped or added, and the round trip below compares every one of them through the
    // decoded record.
    EXPECT_EQ(written.size(), 22u);
    EXPECT_EQ(WidgetSharedData::decode(*text), d);

    WidgetSharedData minimal = *d;
    minimal.avgTemp.reset();
    minimal.sampleCount.reset();
    Json partial = Json::parse(*minimal.encode());
    // An absent field leaves its key out instead of writing null, though the decoder accepts both.
    EXPECT_FALSE(partial.contains("avgTemp"));
    EXPECT_FALSE(partial.contains("sampleCount"));

    // The JSON library would write infinity as null, and the decoder refuses a null cpuUsage.
    // Encoding has to fail instead of producing a file that cannot be read back.
    minimal.cpuUsage = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(minimal.encode()) << "JSON cannot hold infinity";
}

TEST(WidgetSharedDataPlaceholder, HoldsTheNoDataValues) {
    const WidgetSharedData& p = WidgetSharedData::placeholder();
    EXPECT_EQ(p.thermalState, "\u2014");
    EXPECT_EQ(p.batteryHealth, "unknown");
    EXPECT_FALSE(p.hasBattery);
    EXPECT_FALSE(p.isCharging);
    EXPECT_EQ(p.lastUpdated, at("0001-01-01T00:00:00Z"));
    // Together with the line above, this pins distantPast() to the first instant of year 1, the
    // date carried by a record without data.
    EXPECT_EQ(p.lastUpdated, foundation::distantPast());
    EXPECT_EQ(p.averagePeriodLabel(), "");
    EXPECT_EQ(p.cpuUsage, 0);
    EXPECT_FALSE(p.sampleCount);
}

class WidgetSharedDataLoad : public ::testing::Test {
protected:
    testing::WidgetEnvironment env;
    // Builds the expected first log line at run time, because the path depends on the test's
    // temporary folder.
    std::string pathLine(bool exists) const {
        return "Widget load: path=" + env.snapshotPath().string() + " exists=" + (exists ? "true" : "false");
    }
};

TEST_F(WidgetSharedDataLoad, ReadsTheFileInTheApplicationSupportFolder) {
    env.writeSnapshot(fullSnapshotJSON().dump());
    WidgetSharedData d = WidgetSharedData::load();
    EXPECT_EQ(d.cpuUsage, 23.5);
    EXPECT_THAT(env.log().messages(), ElementsAre(pathLine(true)));
    auto entries = env.log().entries();
    EXPECT_EQ(entries[0].subsystem, "com.tessary.widgets");
    EXPECT_EQ(entries[0].category, "WidgetData");
    EXPECT_EQ(entries[0].level, log::Level::Info);
}

TEST_F(WidgetSharedDataLoad, MissingFileGivesThePlaceholderAndSaysWhy) {
    EXPECT_EQ(WidgetSharedData::load(), WidgetSharedData::placeholder());
    // The path line comes first and the reason second; ElementsAre checks the order and that
    // nothing else was logged.
    EXPECT_THAT(env.log().messages(), ElementsAre(pathLine(false), "Widget load: could not read file"));
    EXPECT_EQ(env.log().entries()[1].level, log::Level::Error);
}

TEST_F(WidgetSharedDataLoad, UndecodableFileLogsItsByteCount) {
    Json file = fullSnapshotJSON();
    // Well-formed JSON with a date form the decoder refuses, so reading succeeds and decoding is
    // the step that fails.
    file["lastUpdated"] = "2026-03-14T09:26:53.250Z";
    std::string bytes = file.dump();
    env.writeSnapshot(bytes);
    EXPECT_EQ(WidgetSharedData::load(), WidgetSharedData::placeholder());
    EXPECT_THAT(env.log().messages(), ElementsAre(pathLine(true), "Widget load: JSON decode failed, size=" +
                                                                      std::to_string(bytes.size())));
}

TEST_F(WidgetSharedDataLoad, WhatIsNoSmallRegularFileCannotBeRead) {
    const auto folder = [&] { std::filesystem::create_directories(env.snapshotPath()); };
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a load that simply opened the path would hang.
    const auto fifo = [&] { ASSERT_EQ(0, ::mkfifo(env.snapshotPath().c_str(), 0600)); };
    // The link leads to a device that never reaches its end, so reading until end of file would
    // not finish.
    const auto zeros = [&] { std::filesystem::create_symlink("/dev/zero", env.snapshotPath()); };
    // A decodable snapshot padded past the bound.
    const auto oversized = [&] {
        // Trailing spaces are legal JSON, so the size is the only ground for refusing this file.
        env.writeSnapshot(fullSnapshotJSON().dump() + std::string(kMaxSnapshotBytes, ' '));
    };
    // Each lambda has its own type; wrapping them in std::function lets one list hold all four.
    for (const auto& plant : {std::function<void()>(folder), std::function<void()>(fifo),
                              std::function<void()>(zeros), std::function<void()>(oversized)}) {
        // Clears what the previous turn planted. Otherwise writeSnapshot would block on a leftover
        // FIFO or write through the link into the device. For a link, remove_all deletes the link
        // and not its target.
        std::filesystem::remove_all(env.snapshotPath());
        env.log().clear();
        plant();
        EXPECT_EQ(WidgetSharedData::load(), WidgetSharedData::placeholder());
        EXPECT_THAT(env.log().messages(), ElementsAre(pathLine(true), "Widget load: could not read file"));
    }
    std::filesystem::remove_all(env.snapshotPath());
    // Pads the file to exactly kMaxSnapshotBytes, which must still load: the bound itself is
    // allowed.
    env.writeSnapshot(fullSnapshotJSON().dump() +
                      std::string(kMaxSnapshotBytes - fullSnapshotJSON().dump().size(), ' '));
    EXPECT_EQ(WidgetSharedData::load().cpuUsage, 23.5);
}

TEST_F(WidgetSharedDataLoad, ReadsTheFileAgainAtEveryCall) {
    env.writeSnapshot(fullSnapshotJSON().dump());
    EXPECT_EQ(WidgetSharedData::load().cpuUsage, 23.5);
    Json changed = fullSnapshotJSON();
    changed["cpuUsage"] = 77.0;
    env.writeSnapshot(changed.dump());
    // A cached first result would still say 23.5 here.
    EXPECT_EQ(WidgetSharedData::load().cpuUsage, 77.0);
}

TEST(AveragePeriodLabel, CountsFiveSecondSamplesInWholeMinutes) {
    struct Case {
        std::optional<std::int64_t> samples;
        const char* label;
    };
    // Twelve samples make a minute, and part minutes are dropped: 23 samples are 115 seconds, so
    // 1m, and 24 are 120, so 2m. A single sample is 5 seconds and is raised to 1m, while zero,
    // negative and absent counts give no label.
    const Case cases[] = {
        {std::nullopt, ""},
        {0, ""},
        {-4, ""},
        {1, "Avg 1m"},
        {12, "Avg 1m"},
        {23, "Avg 1m"},
        {24, "Avg 2m"},
        {36, "Avg 3m"},
        {720, "Avg 60m"},
        // × 5 would overflow: the minutes are still exact.
        {std::numeric_limits<std::int64_t>::max(), "Avg 768614336404564650m"},
    };
    for (const Case& c : cases) {
        WidgetSharedData d = testing::sampleRecord();
        d.sampleCount = c.samples;
        EXPECT_EQ(d.averagePeriodLabel(), c.label) << (c.samples ? *c.samples : -999);
    }
}

TEST(WidgetFormattedTemp, FollowsTheTemperatureUnitDefault) {
    testing::WidgetEnvironment env;
    EXPECT_EQ(widgetFormattedTemp(45.678, 1), "45.7\u00b0C") << "no defaults file";
    EXPECT_EQ(widgetFormattedTemp(45.678, 0), "46\u00b0C");
    // 45.678 × 1.8 + 32 is 114.2204, shown as 114.2. The value is looked up again on every call,
    // so a rewritten defaults file takes effect at once.
    env.writeDefaults("<key>temperatureUnit</key><integer>1</integer>");
    EXPECT_EQ(widgetFormattedTemp(45.678, 1), "114.2\u00b0F");
    // -40 is the same on both scales, so the unit letter alone tells which one was used.
    EXPECT_EQ(widgetFormattedTemp(-40, 0), "-40\u00b0F");
    // A number other than 1 gives Celsius, as does a defaults file without the key further down.
    env.writeDefaults("<key>temperatureUnit</key><integer>2</integer>");
    EXPECT_EQ(widgetFormattedTemp(45.678, 1), "45.7\u00b0C");
    env.writeDefaults("<key>temperatureUnit</key><string>1</string>");
    EXPECT_EQ(widgetFormattedTemp(45.678, 1), "114.2\u00b0F") << "read as an integer, like the platform";
    env.writeDefaults("<key>otherKey</key><integer>1</integer>");
    EXPECT_EQ(widgetFormattedTemp(45.678, 2), "45.68\u00b0C");
}

TEST(WidgetFormattedTemp, ExtremeInputsStayTexts) {
    testing::WidgetEnvironment env;
    // A negative number of decimals counts as zero.
    EXPECT_EQ(widgetFormattedTemp(45.678, -3), "46\u00b0C");
    EXPECT_EQ(widgetFormattedTemp(1e300, 0).size(), 301u + 3u);  // 301 digits, then "°C" (3 bytes)
}

TEST(WidgetFormattedBytesPerSec, RendersWholeBytesIn1024BasedUnits) {
    struct Case {
        double rate;
        const char* text;
    };
    // Fractions of a byte are dropped, so 1023.9 stays 1,023 bytes. KB shows no decimals, so 1536
    // (1.5 KB) reads 2 KB, while 1572864 reads 1.5 MB. Converting NaN or a huge double to an
    // integer is undefined in C++, so NaN counts as zero and the rest stop at the 64-bit limits,
    // about 8 EB either way.
    const Case cases[] = {
        {0, "Zero KB/s"},
        {1, "1 byte/s"},
        {1023.9, "1,023 bytes/s"},
        {1024, "1 KB/s"},
        {1536, "2 KB/s"},
        {1048576, "1 MB/s"},
        {1572864, "1.5 MB/s"},
        {1288490188.8, "1.2 GB/s"},
        {-2048, "-2 KB/s"},
        {std::nan(""), "Zero KB/s"},
        {std::numeric_limits<double>::infinity(), "8 EB/s"},
        {1e300, "8 EB/s"},
        {-std::numeric_limits<double>::infinity(), "-8 EB/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(widgetFormattedBytesPerSec(c.rate), c.text) << c.rate;
}

TEST(WidgetTimeAgo, MinutesUnderAnHourThenHoursWithoutLimit) {
    const foundation::Date now = at("2026-03-14T12:00:00Z");
    struct Case {
        std::chrono::seconds ago;
        const char* text;
    };
    // Units are cut, not rounded: 3599 seconds are 59m and 5400 are 1h. A time in the future reads
    // "just now", and hours never turn into days.
    const Case cases[] = {
        {-3600s, "just now"}, {0s, "just now"},  {59s, "just now"}, {60s, "1m ago"},  {61s, "1m ago"},
        {3599s, "59m ago"},   {3600s, "1h ago"}, {5400s, "1h ago"}, {48h, "48h ago"},
    };
    for (const Case& c : cases) EXPECT_EQ(widgetTimeAgo(now - c.ago, now), c.text) << c.ago.count();
    // One microsecond short of a minute; rounding to seconds first would give "1m ago".
    EXPECT_EQ(widgetTimeAgo(now - std::chrono::microseconds(59'999'999), now), "just now");
    // 739,688 days and 12 hours. A 64-bit count of nanoseconds spans only about 292 years, so the
    // difference must be taken in a coarser unit.
    EXPECT_EQ(widgetTimeAgo(foundation::distantPast(), now), "17752524h ago");
}

}  // namespace
}  // namespace tessary::widgets
