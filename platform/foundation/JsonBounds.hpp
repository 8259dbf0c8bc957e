#pragma once

#include <cstddef>

namespace tessary::foundation {

/// The bounds every JSON text from outside is read within, on both sides of the agent socket.

/// Nesting deeper than this is refused: writers and destructors recurse, and no message of
/// these protocols comes anywhere near it. The same bound as Foundation's JSON reader.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// A text with more values than this (every number, text, boolean, null, array and object
/// counts, members' names do not) is refused while it is read, before any tree grows: the tree
/// of a line of small values costs far more memory than the line, and no message of these
/// protocols comes anywhere near this many values.
inline constexpr std::size_t kMaxJsonValues = 100'000;

}  // namespace tessary::foundation
