/*
 * Lists the current user's processes that run the main executable of a given application bundle,
 * by scanning a /proc-style directory. For a numeric entry owned by the user, the possible program
 * paths are collected and traced to their enclosing bundle, and the pid counts when identifier and
 * executable both match. A process may vanish during the scan; its entry then fails stat or yields
 * no candidates and is passed over.
 */
#include "platform/foundation/RunningApplications.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>

#include "platform/foundation/Bundle.hpp"

namespace tessary::foundation {

namespace {

constexpr std::size_t kMaxCmdlineBytes = 64 * 1024;
constexpr int kInterpretedWords = 2;

std::optional<pid_t> parsePid(const std::string& name) {
    pid_t pid = 0;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, pid);
    // The whole name must be a positive number: 4312 passes, while self, 12a and -5 give nothing.
    if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

std::vector<std::filesystem::path> programCandidates(const std::filesystem::path& processDir) {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(processDir / "exe", ec);
    // If the link cannot be read, the command line is still tried.
    if (!ec && exe.is_absolute()) candidates.push_back(exe);
    std::ifstream in(processDir / "cmdline", std::ios::binary);
    std::string words;
    words.resize(kMaxCmdlineBytes);
    in.read(words.data(), static_cast<std::streamsize>(words.size()));
    // gcount is 0 when the file could not be opened, which leaves no words.
    words.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    // Words are separated by NUL bytes. With /usr/bin/python3 followed by
    // /opt/X.app/Contents/MacOS/X, both become candidates. A relative word is not added but still
    // uses up one of the two places.
    for (int i = 0; i < kInterpretedWords && start < words.size(); ++i) {
        std::size_t end = words.find('\0', start);
        if (end == std::string::npos) end = words.size();
        std::filesystem::path word(words.substr(start, end - start));
        if (word.is_absolute()) candidates.push_back(word.lexically_normal());
        start = end + 1;
    }
    return candidates;
}

}  // namespace

std::vector<pid_t> runningApplications(const std::string& bundleIdentifier,
                                       const std::filesystem::path& procRoot) {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    // One query reads each bundle's Info.plist once, however many processes run from it.
    std::map<std::filesystem::path, Bundle> bundles;
    std::error_code ec;
    // Incrementing with an error code ends the scan instead of throwing, and the processes found
    // so far are returned.
    for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = parsePid(it->path().filename().string());
        if (!pid || *pid == self) continue;
        struct stat owner {};
        if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
        for (const auto& program : programCandidates(it->path())) {
            auto app = enclosingAppBundle(program);
            if (!app) continue;
            auto known = bundles.find(*app);
            if (known == bundles.end()) known = bundles.emplace(*app, Bundle::atURL(*app)).first;
            const Bundle& bundle = known->second;
            if (bundle.bundleIdentifier() == bundleIdentifier && bundle.executableURL() == program) {
                found.push_back(*pid);
                // Going on could list the pid twice, since the exe link and the first word often
                // name the same file.
                break;
            }
        }
    }
    return found;
}

}  // namespace tessary::foundation
