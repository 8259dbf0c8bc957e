#include <gtest/gtest.h>

#include <fstream>

#include "app/service/InstanceLock.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// `tessary session start` asks whether a service runs before it starts a session that only a
// running service would record: a lock it cannot look at must never pass for a running one.
TEST(InstanceLock, IsHeldTellsARunningServiceFromALockThatCannotBeTaken) {
    tessary::testing::TempDir dir;
    const auto folder = dir.path() / "Tessary";
    const auto lock = folder / "Tessary.lock";
    const auto elsewhere = dir.path() / "elsewhere.lock";
    std::ofstream(elsewhere) << "not ours\n";

    EXPECT_EQ(InstanceLock::isHeld(lock).value(), false);  // no folder, no file: nothing running
    EXPECT_FALSE(std::filesystem::exists(folder));         // and nothing made by asking
    {
        auto held = InstanceLock::acquire(lock);
        ASSERT_TRUE(held.ok()) << held.error().message;
        EXPECT_EQ(InstanceLock::isHeld(lock).value(), true);
    }
    EXPECT_EQ(InstanceLock::isHeld(lock).value(), false);  // let go with its holder

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { std::filesystem::create_symlink(elsewhere, lock); }, "is a symbolic link"},
        {"a dangling symbolic link", [&] { std::filesystem::create_symlink(dir.path() / "none", lock); },
         "is a symbolic link"},
        {"a folder", [&] { std::filesystem::create_directory(lock); }, "is not a regular file"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(lock);
        c.make();
        auto held = InstanceLock::isHeld(lock);
        ASSERT_FALSE(held.ok()) << c.what;
        EXPECT_NE(held.error().message.find(c.message), std::string::npos) << held.error().message;
        // The service refuses it the same way, and leaves the link's target alone.
        EXPECT_FALSE(InstanceLock::acquire(lock).ok()) << c.what;
    }
    std::ifstream in(elsewhere);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "not ours\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

TEST(InstanceLock, AFolderThatIsALinkIsRefused) {
    tessary::testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "Tessary");
    auto held = InstanceLock::acquire(dir.path() / "Tessary" / "Tessary.lock");
    ASSERT_FALSE(held.ok());
    EXPECT_NE(held.error().message.find("not a folder"), std::string::npos) << held.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "real" / "Tessary.lock"));
}

}  // namespace
}  // namespace tessary::app
