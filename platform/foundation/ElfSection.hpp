#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::foundation {

/// The bytes of the section called `name` in the ELF file at `path` (64- or 32-bit, either
/// byte order), or nothing when the file cannot be read, is not ELF, has no such section or
/// its headers point outside the file. Used for the property lists embedded in programs, the
/// way Mach-O programs carry a __TEXT,__info_plist section.
std::optional<std::string> readElfSection(const std::filesystem::path& path, std::string_view name);

/// The same lookup over an ELF image already in memory.
std::optional<std::string> elfSection(std::string_view image, std::string_view name);

}  // namespace tessary::foundation
