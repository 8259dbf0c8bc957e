/*
 * Runs the on-disk JSON record of manually driven fans against a real temporary folder: what
 * adding and removing write, what reading gives back, and which texts and paths are refused. The
 * fixture binds its record to the "applesmc" transport, so entries under "sim" act as foreign
 * ones. Results are checked in up to three places: the file itself, the entries read() returns for
 * every transport, and the fan set load() and fans() give for this transport alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper/ManualFanRecord.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ManualFanRecordTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Must stay below dir: members are initialised in order of declaration, and the record takes
    // its path from the folder.
    ManualFanRecord record{dir.path(), "applesmc"};
};

TEST_F(ManualFanRecordTest, KeepsTheFansTakenAndGoesWhenNoneIsLeft) {
    ASSERT_TRUE(record.add(1));
    ASSERT_TRUE(record.add(0));
    EXPECT_EQ(contents(record.file()),
              "{\"fans\":[{\"fan\":0,\"transport\":\"applesmc\"},{\"fan\":1,\"transport\":\"applesmc\"}]}\n");
    struct stat info {};
    ASSERT_EQ(::stat(record.file().c_str(), &info), 0);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so just owner read
    // and write passes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Recorded already: the file is not written again (same inode, as a rename would change it).
    const auto inode = info.st_ino;
    ASSERT_TRUE(record.add(1));
    ASSERT_EQ(::stat(record.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);

    // Fan 7 was never added; asking to remove it along with fan 0 still succeeds.
    ASSERT_TRUE(record.remove({0, 7}));
    EXPECT_EQ(record.fans(), (std::set<std::int64_t>{1}));
    ASSERT_TRUE(record.remove({1}));
    EXPECT_FALSE(fs::exists(record.file()));
    // With the folder present, a missing file reads as an empty list and not as an error.
    auto read = record.read();
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
    // Nothing but the record itself was left behind (no temporary files).
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(ManualFanRecordTest, KeepsWhatAnotherTransportRecorded) {
    std::ofstream(record.file())
        << R"({"fans":[{"fan":0,"transport":"sim"},{"fan":1,"transport":"applesmc"}]})";
    auto loaded = record.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, (std::set<std::int64_t>{1}));
    // Fan 0 is named in the request, yet only the "applesmc" entry goes, and the file stays
    // because an entry is left.
    ASSERT_TRUE(record.remove({0, 1}));  // fan 0 of "sim" is not ours to forget
    auto left = record.read();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (std::vector<RecordedFan>{{0, "sim"}}));
}

TEST_F(ManualFanRecordTest, WhatCannotBeReadIsAnErrorNeverAnEmptyRecord) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"fans\":[{\"fan\":0,"},
        {"an array", "[]"},
        {"no fans", "{}"},
        {"fans not an array", R"({"fans":{"fan":0}})"},
        {"an entry without a transport", R"({"fans":[{"fan":0}]})"},
        {"a fan as text", R"({"fans":[{"fan":"0","transport":"sim"}]})"},
        {"a fractional fan", R"({"fans":[{"fan":0.5,"transport":"sim"}]})"},
        {"a negative fan", R"({"fans":[{"fan":-1,"transport":"sim"}]})"},
        {"a fan past the loops", R"({"fans":[{"fan":10,"transport":"sim"}]})"},
        {"an empty transport", R"({"fans":[{"fan":0,"transport":""}]})"},
        {"too large", R"({"fans":[],"pad":")" + std::string(ManualFanRecord::kMaxFileBytes, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // read() runs. The "too large" text is well-formed JSON whose padding alone is
        // kMaxFileBytes long.
        std::ofstream(record.file(), std::ios::trunc) << c.text;
        auto read = record.read();
        EXPECT_FALSE(read) << c.what;
        auto loaded = record.load();
        EXPECT_FALSE(loaded) << c.what;
        EXPECT_TRUE(record.fans().empty()) << c.what;
    }
    // A link is not followed, even to a good record.
    fs::remove(record.file());
    std::ofstream(dir.path() / "elsewhere.json") << R"({"fans":[]})";
    fs::create_symlink(dir.path() / "elsewhere.json", record.file());
    EXPECT_FALSE(record.read());
}

TEST(ManualFanRecordFolderTest, AMissingFolderIsUnknownAndCannotBeWritten) {
    testing::TempDir dir;
    ManualFanRecord record(dir.path() / "gone", "sim");
    auto read = record.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::NotFound);
    // Memory follows the file: a fan that could not be recorded is not recorded.
    EXPECT_FALSE(record.add(0));
    EXPECT_TRUE(record.fans().empty());
}

}  // namespace
}  // namespace tessary
