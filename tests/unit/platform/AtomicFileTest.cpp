/*
 * Exercises the file helpers against real folders in a temporary directory. Each test prepares a
 * starting state, calls one helper, then looks at content, mode bits or the number of entries
 * left. The entry counts matter as much as the results, because a temporary file left beside the
 * target would raise them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/AtomicFile.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::foundation {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// `lstat` reports on a link itself, not its target. The mask drops the file type but keeps the
// set-id and sticky bits. If the call fails, the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AtomicFileTest, ReplacesTheFileWholeWithTheModeAskedForAndLeavesNoTemporary) {
    testing::TempDir dir;
    const auto file = dir.path() / "state.json";
    // The old text is longer, so writing over it without truncating would leave a visible tail.
    std::ofstream(file) << "old contents that are longer than the new ones";
    ASSERT_TRUE(writeFileAtomically(file, "new", 0640));
    EXPECT_EQ(contentsOf(file), "new");
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    testing::TempDir dir;
    const auto missingFolder = dir.path() / "gone" / "state.json";
    EXPECT_FALSE(writeFileAtomically(missingFolder, "x"));
    // A target that is a folder cannot be replaced by a file: the rename fails.
    fs::create_directory(dir.path() / "folder");
    auto refused = writeFileAtomically(dir.path() / "folder", "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot rename"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
    // The one entry is `folder`: no temporary remains, and the failed write did not create `gone`.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, RemovingDurablyCountsAMissingFileAsRemoved) {
    testing::TempDir dir;
    const auto file = dir.path() / "record";
    std::ofstream(file) << "x";
    EXPECT_TRUE(removeFileDurably(file));
    EXPECT_FALSE(fs::exists(file));
    // The second call finds nothing to remove and must still succeed, so a removal can be
    // repeated.
    EXPECT_TRUE(removeFileDurably(file));
}

TEST(AtomicFileTest, PrivateFolderIsMadeNarrowedAndNeverFollowedThroughALink) {
    testing::TempDir dir;
    const auto made = dir.path() / "state";
    ASSERT_TRUE(ensurePrivateFolder(made));
    EXPECT_EQ(modeOf(made), 0700u);

    const auto wide = dir.path() / "wide";
    fs::create_directory(wide);
    // Set explicitly because the umask may narrow what `create_directory` makes.
    fs::permissions(wide, fs::perms::all);
    ASSERT_TRUE(ensurePrivateFolder(wide));
    EXPECT_EQ(modeOf(wide), 0700u);

    const auto target = dir.path() / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms::all);
    const auto link = dir.path() / "link";
    fs::create_directory_symlink(target, link);
    EXPECT_FALSE(ensurePrivateFolder(link));
    EXPECT_EQ(modeOf(target), 0777u) << "the link's target must not be touched";

    const auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(ensurePrivateFolder(file));
}

}  // namespace
}  // namespace tessary::foundation
