#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/collectors/KeptSources.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

using testing::ManualClock;

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A changing file is read afresh every time through its kept descriptor; what is fixed for a
// layout (a label, a folder's names) is read again only once the layout is found again.
TEST(KeptSources, ChangingFilesAreReadEveryTimeFixedOnesOncePerLayout) {
    testing::TempDir dir;
    const auto chip = dir.path() / "hwmon0";
    write(chip / "temp1_input", "41000\n");
    write(chip / "temp1_label", "Package id 0\n");
    ManualClock clock;
    KeptSources files(clock);
    files.beginSample();
    EXPECT_EQ(files.readInteger((chip / "temp1_input").string()), 41000);
    EXPECT_EQ(files.fixedLine((chip / "temp1_label").string()), "Package id 0");
    EXPECT_EQ(files.list(chip.string()).size(), 2u);

    write(chip / "temp1_input", "52500\n");
    write(chip / "temp1_label", "Core 0\n");
    write(chip / "temp2_input", "1\n");
    clock.advance(KeptSources::kRescanEvery - std::chrono::seconds(1));
    files.beginSample();
    EXPECT_EQ(files.readNumber((chip / "temp1_input").string()), 52500.0);
    EXPECT_EQ(files.fixedLine((chip / "temp1_label").string()), "Package id 0") << "fixed for the layout";
    EXPECT_EQ(files.list(chip.string()).size(), 2u);
    EXPECT_EQ(files.layouts(), 1u);

    clock.advance(std::chrono::seconds(1));
    files.beginSample();
    EXPECT_EQ(files.layouts(), 2u);
    EXPECT_EQ(files.fixedLine((chip / "temp1_label").string()), "Core 0");
    EXPECT_EQ(files.list(chip.string()).size(), 3u);
}

// Hardware that lacks a file (cpufreq in a VM) costs no lookup each sample: a missing file is
// looked for again at the next rescan, when whatever brought it would be found too.
TEST(KeptSources, AMissingFileIsLookedForAgainAtTheNextRescanAndAFolderIsNotAFile) {
    testing::TempDir dir;
    ManualClock clock;
    KeptSources files(clock);
    files.beginSample();
    const auto path = (dir.path() / "energy_uj").string();
    EXPECT_FALSE(files.read(path));
    write(path, "123\n");
    files.beginSample();
    EXPECT_FALSE(files.read(path));
    clock.advance(KeptSources::kRescanEvery);
    files.beginSample();
    EXPECT_EQ(files.readInteger(path), 123);
    EXPECT_FALSE(files.read(dir.path().string()));
    EXPECT_EQ(firstLine("  12 \nrest"), "12");
}

}  // namespace
}  // namespace tessary::app
