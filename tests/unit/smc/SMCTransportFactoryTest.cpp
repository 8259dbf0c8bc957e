// The choice of SMC transport from TESSARY_SMC_TRANSPORT, TESSARY_SYSFS_ROOT and
// TESSARY_SMC_SIM_SOCKET.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/smc/SMCTransportFactory.hpp"
#include "tests/support/SysfsFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::smc {
namespace {

using tessary::testing::ScopedEnv;
using tessary::testing::SysfsFixture;

// Each row gives a mode, a driver tree and an optional socket, and expects both the kind chosen
// and whether it can open. The two are independent: a mode that names a driver keeps that kind
// even on a tree where it cannot open.
TEST(SMCTransportFactoryTest, ModeTreeAndSimulatorSocketDecide) {
    SysfsFixture intel("intel-two-fans");
    SysfsFixture on("apple-silicon-fan-control-on");
    SysfsFixture neither("neither");
    SysfsFixture pc("pc-two-chips");
    const std::optional<std::string> socket = "/tmp/sim.sock";
    const std::optional<std::string> noSocket;
    struct Case {
        const char* mode;
        // A reference, so the fixtures above must outlive the table.
        const SysfsFixture& tree;
        std::optional<std::string> socket;
        SMCTransportKind kind;
        bool opens;
    };
    // In automatic mode a driver found in the tree wins over the simulator, even with a socket
    // set. The simulator comes next if there is a socket, and None is left when there is neither.
    // Mode names are case-sensitive: "AppleSMC" is not "applesmc" and selects None, although the
    // tree would suit it.
    const Case cases[] = {
        {"auto", intel, socket, SMCTransportKind::AppleSMC, true},
        {"", intel, noSocket, SMCTransportKind::AppleSMC, true},
        {"auto", on, socket, SMCTransportKind::MacSMC, true},
        {"auto", neither, socket, SMCTransportKind::Simulator, false},
        {"auto", neither, noSocket, SMCTransportKind::None, false},
        {"sim", intel, noSocket, SMCTransportKind::Simulator, false},
        {"applesmc", on, socket, SMCTransportKind::AppleSMC, false},
        {"macsmc", intel, noSocket, SMCTransportKind::MacSMC, false},
        {"macsmc", on, noSocket, SMCTransportKind::MacSMC, true},
        {"AppleSMC", intel, socket, SMCTransportKind::None, false},
        {"auto", pc, socket, SMCTransportKind::Hwmon, true},
        {"hwmon", pc, noSocket, SMCTransportKind::Hwmon, true},
        {"hwmon", neither, noSocket, SMCTransportKind::Hwmon, false},
        {"hwmon", on, noSocket, SMCTransportKind::Hwmon, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " on " + c.tree.root().string());
        auto choice = chooseSMCTransport({c.mode, c.tree.root(), c.socket});
        EXPECT_EQ(choice.kind, c.kind);
        // A transport object exists even for kind None, so callers can call open() without a null
        // check and simply get no handle.
        ASSERT_NE(choice.transport, nullptr);
        // rfind with position 0 matches only at the start, so this tests a prefix. The text after
        // the bracket is left open.
        EXPECT_EQ(
            choice.description.rfind("SMC transport: " + std::string(smcTransportName(c.kind)) + " (", 0), 0u)
            << choice.description;
        // Nothing listens on the simulator socket here, so only the driver trees open.
        auto handle = choice.transport->open();
        EXPECT_EQ(handle.has_value(), c.opens);
        if (handle) choice.transport->close(*handle);
    }
}

// A mistyped mode must not fall back to automatic choice. It is flagged, and the message lists the
// accepted words so the user can correct it.
TEST(SMCTransportFactoryTest, AnUnknownModeIsReportedAndLeavesNoSMC) {
    auto choice = chooseSMCTransport({"simulator", "/nonexistent", std::nullopt});
    EXPECT_TRUE(choice.misconfigured);
    EXPECT_EQ(choice.kind, SMCTransportKind::None);
    EXPECT_NE(choice.description.find(
                  "TESSARY_SMC_TRANSPORT=\"simulator\" is not one of sim, applesmc, macsmc, hwmon, auto"),
              std::string::npos);
    // The transport may be called in this state too; it just never yields a handle.
    EXPECT_FALSE(choice.transport->open());
}

// A variable that is set but empty counts as not set: the mode becomes "auto" and the socket stays
// absent instead of becoming an empty path.
TEST(SMCTransportFactoryTest, TheEnvironmentIsReadWithEmptyMeaningUnset) {
    SysfsFixture on("apple-silicon-fan-control-on");
    ScopedEnv mode(kTransportVariable, "");
    ScopedEnv root(kSysfsRootVariable, on.root().c_str());
    ScopedEnv socket(kSimulatorSocketVariable, "");
    auto settings = smcTransportSettingsFromEnvironment();
    EXPECT_EQ(settings.mode, "auto");
    EXPECT_EQ(settings.sysfsRoot, on.root());
    EXPECT_FALSE(settings.simulatorSocket);
    // This call reads the environment again, so it relies on the scoped variables above still
    // being in place. Automatic mode on this tree gives MacSMC, as in the table of the first test.
    EXPECT_EQ(makeSMCTransportFromEnvironment().kind, SMCTransportKind::MacSMC);
}

}  // namespace
}  // namespace tessary::smc
