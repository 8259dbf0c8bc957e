#include "mcp/StdioLoop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/net/LineReader.hpp"

namespace tessary::mcp {

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::string_view kLineFeed = "\n";

bool isSpaceSeparator(char32_t c) {
    // Tab plus Unicode general category Zs, which has been this fixed set for many versions.
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence; nothing on anything else. Overlong forms, encoded
// surrogates and values above U+10FFFF are malformed, so a line made of them is content and
// not blank. The accepted ranges are those of the Unicode standard's well-formed byte table.
std::optional<char32_t> nextCodePoint(std::string_view& bytes) {
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byteAt(0);
    if (lead < 0x80) {
        bytes.remove_prefix(1);
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The range the second byte must lie in; it narrows for the leads that could otherwise
    // start an overlong form, a surrogate or a value past U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byteAt(i);
        if (next < low || next > high) return std::nullopt;
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
    }
    bytes.remove_prefix(length);
    return value;
}

class LineWriter {
public:
    LineWriter(int out, const LineHandler& handle) : out_(out), handle_(handle) {}

    // False once the output is gone.
    bool answer(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (isBlankLine(line)) return true;
        return send(handle_(line));
    }

    bool answerOversized() {
        // An empty text is not JSON: the handler answers it like any other unreadable line.
        return send(handle_(std::string_view()));
    }

private:
    bool send(const std::optional<std::string>& reply) {
        if (!reply) return true;
        // Two writes, as the protocol's reference client expects them: the reply, then its end.
        return writeAll(out_, *reply) && writeAll(out_, kLineFeed);
    }

    int out_;
    const LineHandler& handle_;
};

}  // namespace

bool isBlankLine(std::string_view line) {
    while (!line.empty()) {
        auto c = nextCodePoint(line);
        if (!c || !isSpaceSeparator(*c)) return false;
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool writeLog(int fd, std::string_view message) {
    std::string line;
    line.reserve(kLogPrefix.size() + message.size() + 1);
    line += kLogPrefix;
    line += message;
    line += '\n';
    return writeAll(fd, line);
}

void runLoop(int in, int out, const LineHandler& handle, std::size_t maxLineBytes) {
    using End = net::LineReader::End;
    LineWriter writer(out, handle);
    // Standard input is a pipe, a terminal or a file; a line past the limit is never held whole.
    net::LineReader reader(maxLineBytes,
                           net::LineReader::Options{kReadChunkBytes, net::LineReader::Source::Stream,
                                                    net::LineReader::Overlong::Drop});
    for (;;) {
        net::LineReader::Line line = reader.next(in);
        switch (line.end) {
            case End::LineFeed:
                if (!writer.answer(line.text)) return;
                break;
            case End::TooLong:
                if (!writer.answerOversized()) return;
                break;
            case End::Closed:
            case End::Failed:  // a read error ends the input too
                // The last line needs no line feed.
                if (!line.text.empty()) writer.answer(line.text);
                return;
        }
    }
}

}  // namespace tessary::mcp
