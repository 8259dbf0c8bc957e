/*
 * Checks how MachineFanSource fills a FanSet, from a simulated SMC when that reports fans and
 * otherwise from the hwmon callback it was given. The simulated SMCs come from shipped profiles,
 * so the expected limits here must follow the data in those profiles. The result shows which side
 * was used: two controllable fans, or the callback's single fan together with a reason.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/fans/FanSource.hpp"
#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SimulatedSMC.hpp"

namespace tessary::app {
namespace {

std::shared_ptr<smc::SimulatedSMC> simulated(const char* profile) {
    auto loaded = smc::loadShippedProfile(profile);
    EXPECT_TRUE(loaded) << loaded.error;
    return std::make_shared<smc::SimulatedSMC>(*loaded.profile);
}

std::vector<FanReading> hwmonFans() {
    return {{5, "cpu_fan", 800.0, std::nullopt, std::nullopt, std::nullopt}};
}

TEST(FanSource, ReadsTheSMCFansOfEachProfile) {
    struct Case {
        const char* profile;
        double min0, max0, min1, max1;
    };
    // The value -1 means that the limits are not compared for that profile; they must still be
    // present.
    const Case cases[] = {{"apple-silicon", 1200, 6000, 1300, 6400},
                          {"intel", 2000, 6156, 2000, 5700},
                          {"no-mode-key", -1, -1, -1, -1}};
    for (const auto& c : cases) {
        auto smc = simulated(c.profile);
        MachineFanSource source(smc, hwmonFans);
        FanSet set = source.readFans();
        ASSERT_TRUE(set.controllable) << c.profile;
        ASSERT_EQ(set.fans.size(), 2u) << c.profile;
        EXPECT_EQ(set.fans[1].id, 1);
        EXPECT_EQ(set.fans[1].name, "Fan 1");
        ASSERT_TRUE(set.fans[0].rpm && set.fans[0].minRpm && set.fans[0].maxRpm);
        // value_or(true) makes a missing flag fail as well, so the mode must be known and
        // automatic.
        EXPECT_FALSE(set.fans[0].manual.value_or(true)) << c.profile;
        if (c.min0 >= 0) {
            EXPECT_EQ(*set.fans[0].minRpm, c.min0) << c.profile;
            EXPECT_EQ(*set.fans[0].maxRpm, c.max0) << c.profile;
            EXPECT_EQ(*set.fans[1].minRpm, c.min1) << c.profile;
            EXPECT_EQ(*set.fans[1].maxRpm, c.max1) << c.profile;
        }
    }
}

TEST(FanSource, ModeKeyTellsManualFans) {
    auto smc = simulated("apple-silicon");
    const std::uint8_t manual[] = {1};
    // Only fan 1 is switched, so fan 0 shows that the flag is read per fan.
    ASSERT_EQ(smc->writeKey("F1md", manual), smc::kReturnSuccess);
    MachineFanSource source(smc, hwmonFans);
    FanSet set = source.readFans();
    ASSERT_EQ(set.fans.size(), 2u);
    EXPECT_EQ(set.fans[0].manual, false);
    EXPECT_EQ(set.fans[1].manual, true);
}

TEST(FanSource, FallsBackToHwmonWithoutSMCFans) {
    auto fanless = simulated("fanless");
    auto absent = simulated("apple-silicon");
    // This same profile gives two fans when its service is present, so the absence alone causes
    // the fallback.
    absent->setServiceAbsent(true);
    const std::pair<std::shared_ptr<smc::SMCTransport>, const char*> cases[] = {
        {fanless, "the SMC reports no fans"},
        {absent, "does not answer"},
        {nullptr, "no SMC driver is loaded here"}};
    for (const auto& [transport, why] : cases) {
        MachineFanSource source(transport, hwmonFans);
        FanSet set = source.readFans();
        EXPECT_FALSE(set.controllable);
        EXPECT_NE(set.whyNotControllable.find(why), std::string::npos) << set.whyNotControllable;
        ASSERT_EQ(set.fans.size(), 1u);
        EXPECT_EQ(set.fans[0].name, "cpu_fan");
    }
}

}  // namespace
}  // namespace tessary::app
