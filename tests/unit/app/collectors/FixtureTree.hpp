/*
 * Builds a temporary directory with a proc and a sys folder, fills each from a named fixture, and
 * hands out both paths as the roots a collector reads from. A test passes roots() to its
 * collector, then rewrites or removes single files before the next sample. Writes and removals go
 * to the copy, so the checked-in fixtures stay as they are.
 */
#pragma once

// A writable copy of a fixture tree from tests/fixtures, so a test can move counters on
// between two samples.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/collectors/SourceRoots.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::testing {

class FixtureTree {
public:
    /// Copies tests/fixtures/<procfs> and tests/fixtures/<sysfs> (either may be empty).
    FixtureTree(const std::string& procfs, const std::string& sysfs) {
        namespace fs = std::filesystem;
        fs::path fixtures = fs::path(TESSARY_SOURCE_DIR) / "tests" / "fixtures";
        // Both folders are made even for an empty fixture name, so the roots then name existing
        // empty directories rather than missing paths.
        fs::create_directories(dir_.path() / "proc");
        fs::create_directories(dir_.path() / "sys");
        if (!procfs.empty()) fs::copy(fixtures / procfs, dir_.path() / "proc", fs::copy_options::recursive);
        if (!sysfs.empty()) fs::copy(fixtures / sysfs, dir_.path() / "sys", fs::copy_options::recursive);
    }
    app::SourceRoots roots() const {
        return {(dir_.path() / "proc").string(), (dir_.path() / "sys").string()};
    }
    void writeProc(const std::string& relative, const std::string& text) const {
        write(dir_.path() / "proc" / relative, text);
    }
    void writeSys(const std::string& relative, const std::string& text) const {
        write(dir_.path() / "sys" / relative, text);
    }
    void removeProc(const std::string& relative) const {
        std::filesystem::remove_all(dir_.path() / "proc" / relative);
    }
    void removeSys(const std::string& relative) const {
        std::filesystem::remove_all(dir_.path() / "sys" / relative);
    }

private:
    // Returns void because ASSERT_TRUE needs that; a failure ends only this function, and the
    // calling test goes on.
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    }
    TempDir dir_;
};

}  // namespace tessary::testing
