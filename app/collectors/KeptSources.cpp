#include "app/collectors/KeptSources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app/collectors/SourceFiles.hpp"

namespace tessary::app {

namespace {

constexpr std::size_t kMaxKeptFileBytes = 1 << 20;
constexpr std::size_t kFirstBufferBytes = 16384;

bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view firstLine(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && isLineBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isLineBlank(text.back())) text.remove_suffix(1);
    return text;
}

KeptSources::KeptSources(const Clock& clock) : clock_(clock) { buffer_.resize(kFirstBufferBytes); }

void KeptSources::beginSample() {
    const auto now = clock_.now();
    if (discoveredAt_ && !stale_ && now - *discoveredAt_ < kRescanEvery) return;
    kept_.clear();
    fixed_.clear();
    listings_.clear();
    stale_ = false;
    discoveredAt_ = now;
    ++layouts_;
}

std::optional<std::string_view> KeptSources::read(const std::string& path) {
    auto it = kept_.find(path);
    if (it == kept_.end()) {
        // Non-blocking and regular files only: a FIFO or a device standing where a kernel file
        // should be would otherwise hold the sampler for as long as no writer comes.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        it = kept_.emplace(path, std::move(fd)).first;
    }
    std::size_t total = 0;
    for (;;) {
        if (total == buffer_.size()) {
            if (buffer_.size() >= kMaxKeptFileBytes) break;
            buffer_.resize(buffer_.size() * 2);
        }
        ssize_t n = ::pread(it->second.get(), buffer_.data() + total, buffer_.size() - total,
                            static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Gone with its device: dropped now, and the layout is found again next sample.
            kept_.erase(it);
            stale_ = true;
            return std::nullopt;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer_.data(), total);
}

std::optional<std::int64_t> KeptSources::readInteger(const std::string& path) {
    auto text = read(path);
    if (!text) return std::nullopt;
    return parseInteger(firstLine(*text));
}

std::optional<double> KeptSources::readNumber(const std::string& path) {
    auto text = read(path);
    if (!text) return std::nullopt;
    return parseNumber(firstLine(*text));
}

const std::optional<std::string>& KeptSources::fixedLine(const std::string& path) {
    auto it = fixed_.find(path);
    if (it == fixed_.end()) it = fixed_.emplace(path, readLine(path)).first;
    return it->second;
}

const std::vector<std::string>& KeptSources::list(const std::string& path) {
    auto it = listings_.find(path);
    if (it == listings_.end()) it = listings_.emplace(path, listFolder(path)).first;
    return it->second;
}

}  // namespace tessary::app
