#include "app/collectors/KeptSources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iterator>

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
    if (!discoveredAt_) {
        discoveredAt_ = now;
        ++layouts_;
        return;
    }
    if (!stale_ && now - *discoveredAt_ < kRescanEvery) return;
    stale_ = false;
    discoveredAt_ = now;
    absent_.clear();  // what a device or driver has brought since is found now
    // Every folder listed is listed again; where its names changed (a chip, a disk or an
    // interface came or went), what was kept and read beneath it is forgotten and found anew.
    // Elsewhere the descriptors and the fixed attributes stand.
    bool changed = false;
    for (auto& [folder, names] : listings_) {
        auto fresh = listFolder(folder);
        if (fresh == names) continue;
        names = std::move(fresh);
        changed = true;
        const std::string prefix = folder + "/";
        auto beneath = [&](const std::string& path) { return path.compare(0, prefix.size(), prefix) == 0; };
        for (auto it = kept_.begin(); it != kept_.end();)
            it = beneath(it->first) ? kept_.erase(it) : std::next(it);
        for (auto it = fixed_.begin(); it != fixed_.end();)
            it = beneath(it->first) ? fixed_.erase(it) : std::next(it);
    }
    if (changed) ++layouts_;
}

std::optional<std::string_view> KeptSources::read(const std::string& path) {
    auto it = kept_.find(path);
    if (it == kept_.end()) {
        if (absent_.count(path) != 0) return std::nullopt;
        // Non-blocking and regular files only: a FIFO or a device standing where a kernel file
        // should be would otherwise hold the sampler for as long as no writer comes.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            absent_.insert(path);
            return std::nullopt;
        }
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
            // Gone with its device: dropped now, and the folders are listed again next sample.
            kept_.erase(it);
            stale_ = true;
            return std::nullopt;
        }
        if (n == 0) break;
        const bool filled = static_cast<std::size_t>(n) == buffer_.size() - total;
        total += static_cast<std::size_t>(n);
        // The kernel hands over a sysfs attribute or a proc table whole when there is room for
        // it, so a read that leaves room is the end: no second call to learn so.
        if (!filled) break;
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
