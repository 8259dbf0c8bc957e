#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/base/Result.hpp"

namespace tessary::foundation {

/// Reads a whole regular file of at most `maxBytes` bytes. Anything else is an error, never a
/// wait: a folder, FIFO, socket or device (opened without blocking and refused by its type,
/// also behind a symbolic link), and a file that is or grows larger than the bound (TooLarge).
/// The error's message starts with the path: "<path>: <reason>".
Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace tessary::foundation
