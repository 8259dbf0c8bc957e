// The kernel-driver transport called from several threads at once, as the helper's connection
// queues and its curve queue do.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/smc/AppleSMCSysfsTransport.hpp"
#include "tests/support/SysfsFixture.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"
#include "tests/unit/smc/SysfsFakes.hpp"

namespace tessary::smc {
namespace {

using testing::KeyCursorAttributes;
using testing::makeRequest;
using testing::valueBytes;

TEST(SysfsSMCConcurrencyTest, ReadersOfTheKeyCursorAndOfSensorsNeverSeeEachOthersValues) {
    tessary::testing::SysfsFixture tree("intel-two-fans");
    // The values differ per key, so a read that lands on another thread's cursor position gives a
    // visibly wrong byte.
    auto cursor = std::make_shared<KeyCursorAttributes>(std::vector<KeyCursorAttributes::Key>{
        {"AAAA", "ui8 ", std::string("\x01", 1)},
        {"BBBB", "ui8 ", std::string("\x02", 1)},
        {"CCCC", "ui8 ", std::string("\x03", 1)},
    });
    AppleSMCSysfsTransport transport(tree.root(), cursor);
    auto handle = transport.open();
    ASSERT_TRUE(handle);

    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    // Counts mismatches in an atomic that is checked after the joins; a wrong code and a wrong
    // value count alike.
    auto reader = [&](const char* key, std::vector<std::uint8_t> expected) {
        for (int i = 0; i < kRounds; ++i) {
            Record output{};
            if (transport.call(*handle, kSMCSelector, makeRequest(key, kCommandReadBytes), output) !=
                    kReturnSuccess ||
                valueBytes(output, expected.size()) != expected)
                ++wrong;
        }
    };
    std::vector<std::thread> threads;
    // AAAA and CCCC compete for the fake's one cursor, at positions 0 and 2. The two readers after
    // them use ordinary attribute files, so cursor traffic is mixed with other reads.
    threads.emplace_back(reader, "AAAA", std::vector<std::uint8_t>{1});
    threads.emplace_back(reader, "CCCC", std::vector<std::uint8_t>{3});
    // sp78 has eight fraction bits: 0x3440 is 13376, and 13376 / 256 is 52.25 degrees.
    threads.emplace_back(reader, "TC0P", std::vector<std::uint8_t>{0x34, 0x40});
    threads.emplace_back(reader, "F1Mx", std::vector<std::uint8_t>{0x59, 0x10});  // 5700 RPM
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Three keys give three name reads, however many of the 800 calls needed the list.
    EXPECT_EQ(cursor->nameReads(), 3);  // the key list was walked once
}

}  // namespace
}  // namespace tessary::smc
