/*
 * Checks that names supplied by the machine are fit to show on a terminal or in a list. The first
 * two tests call readableName directly, for bad characters and for length. The last one plants
 * escape sequences in a fixture tree and reads them back through MachineCollector, once as a
 * process name and once as a sensor label, to show that the cleaning is applied on the way to the
 * readings.
 */
#include <gtest/gtest.h>

#include "app/collectors/MachineCollector.hpp"
#include "app/model/Readings.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;
using testing::RecordingSleeper;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ReadableName, ControlCharactersAndBrokenUtf8BecomeQuestionMarks) {
    struct Case {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"\x1b]0;PWNED\a\x1b[31m", "?]0;PWNED??[31m"},  // title and colour escapes
        {"tab\there\nnewline\r", "tab?here?newline?"},  // C0
        {"del\x7f", "del?"},                            // DEL
        {"csi\xc2\x9b"
         "31m",
         "csi?31m"},  // C1 CSI, encoded as UTF-8
        {"evil\xe2\x80\xae"
         "txt.exe",
         "evil?txt.exe"},                           // right-to-left override
        {"bad\xff\xfe", "bad??"},                   // not UTF-8
        {"over\xc0\xaf", "over??"},                 // overlong '/'
        {"cut\xe2\x98", "cut??"},                   // a sequence cut short
        {"surrogate\xed\xa0\x80", "surrogate???"},  // UTF-16 surrogate
        {"Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x94\xa5", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x94\xa5"},
        {"Web Content", "Web Content"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(readableName(c.raw), c.shown) << c.raw;
}

TEST(ReadableName, LongNamesAreCutAtTheDocumentedLengthWithAMark) {
    // Twice as many bytes as characters, so a limit counted in bytes would cut this name although
    // it fits.
    const std::string fits = repeated("\xc3\xa9", kMaxNameCharacters);  // é, two bytes each
    EXPECT_EQ(readableName(fits), fits);
    const std::string longer = fits + "x";
    // One character too many costs two: the last place goes to the ellipsis, so the result has
    // exactly kMaxNameCharacters characters.
    EXPECT_EQ(readableName(longer), repeated("\xc3\xa9", kMaxNameCharacters - 1) + "\xe2\x80\xa6");
    // The + 3 is the ellipsis, one character but three bytes in UTF-8, and size() counts bytes.
    EXPECT_EQ(readableName(repeated("a", 10000)).size(), kMaxNameCharacters - 1 + 3);
}

// Lets the measuring interval pass on the manual clock without real waiting, and leaves the tree
// as it is.
class ClockSleeper final : public Sleeper {
public:
    explicit ClockSleeper(ManualClock& clock) : clock_(clock) {}
    void sleepFor(std::chrono::microseconds duration) override { clock_.advance(duration); }

private:
    ManualClock& clock_;
};

// Every name the machine supplies reaches the readings made safe: processes other users name,
// sensor labels, interfaces, volumes.
TEST(ReadableName, NamesFromTheMachineAreMadeReadable) {
    FixtureTree tree("procfs-processes", "sysfs-laptop");
    const std::string evil = "\x1b]0;PWNED\a\x1b[31m";
    tree.writeProc("100/stat", "100 (" + evil +
                                   ") S 1 100 100 0 -1 4194304 100 0 0 0 1000 200 0 0 20 0 1 0 5000 1000000 "
                                   "250 18446744073709551615\n");
    // With the command line empty, the name shown is the one in the stat line, which holds the
    // escapes.
    tree.writeProc("100/cmdline", std::string(""));
    tree.writeSys("class/hwmon/hwmon0/temp1_label", "Package\x1b[2J id 0\n");
    ManualClock clock;
    ClockSleeper sleeper(clock);
    MachineCollector machine(tree.roots(), clock, sleeper, {"", false});

    // The counters do not move during the interval, so the process is looked up by pid and not by
    // its rank.
    auto top = machine.topProcesses(ProcessSort::Memory, 25, false, std::chrono::seconds(1));
    auto firefox = std::find_if(top.begin(), top.end(), [](const ProcessReading& p) { return p.pid == 100; });
    ASSERT_NE(firefox, top.end());
    EXPECT_EQ(firefox->name, "?]0;PWNED??[31m");

    auto r = machine.sample();
    ASSERT_FALSE(r.thermal.sensors.empty());
    EXPECT_EQ(r.thermal.sensors[0].label, "Package?[2J id 0");
}

}  // namespace
}  // namespace tessary::app
