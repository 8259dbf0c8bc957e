#pragma once

#include <fnmatch.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/TempDir.hpp"

namespace tessary::testing {

/// A private, writable copy of one of the sysfs trees in tests/fixtures/smc-sysfs/, removed
/// with the object. Git keeps no write bits, so the modes come from the tree's NAME.modes file:
/// every file is made 0444 first, then each "MODE GLOB" line applies in order.
class SysfsFixture {
public:
    explicit SysfsFixture(std::string_view name) {
        const auto source = std::filesystem::path(TESSARY_SOURCE_DIR) / "tests/fixtures/smc-sysfs";
        root_ = dir_.path() / "sys";
        std::error_code error;
        std::filesystem::copy(
            source / name, root_,
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
        ok_ = !error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, error))
            if (entry.is_regular_file()) ::chmod(entry.path().c_str(), 0444);
        std::ifstream modes(source / (std::string(name) + ".modes"));
        for (std::string line; std::getline(modes, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string mode, pattern;
            fields >> mode >> pattern;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, error)) {
                const auto relative = entry.path().lexically_relative(root_).string();
                if (entry.is_regular_file() &&
                    ::fnmatch(pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0)
                    ::chmod(entry.path().c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8)));
            }
        }
    }

    bool ok() const { return ok_; }
    /// The sysfs root to hand to a transport (TESSARY_SYSFS_ROOT).
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

    /// An attribute's text without surrounding whitespace.
    std::string value(std::string_view relative) const {
        std::ifstream in(path(relative));
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        text.erase(0, text.find_first_not_of(" \n"));
        text.erase(text.find_last_not_of(" \n") + 1);
        return text;
    }

    /// Changes an attribute as the driver would (a sensor moving), keeping its mode.
    void set(std::string_view relative, std::string_view text) const {
        const auto file = path(relative);
        struct stat info {};
        ::stat(file.c_str(), &info);
        ::chmod(file.c_str(), 0644);
        std::ofstream(file, std::ios::trunc) << text << "\n";
        ::chmod(file.c_str(), info.st_mode & 07777);
    }

private:
    TempDir dir_;
    std::filesystem::path root_;
    bool ok_ = false;
};

}  // namespace tessary::testing
