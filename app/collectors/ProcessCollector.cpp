/*
 * Measures the CPU and memory use of processes and turns it into a sorted, limited list, by
 * process or by application. snapshot() parses the stat files, measure() pairs two snapshots by
 * pid and start time to get CPU percentages, and present() groups, sorts and cuts the result
 * before it reads users and command lines. The per-process reads go through readOf(), which gives
 * nothing until openProc() has succeeded; each snapshot tries that again. snapshot() moves the
 * position of the shared directory stream, so two must not overlap, while present() needs only the
 * atomic descriptor and the locked name cache.
 */
#include "app/collectors/ProcessCollector.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/base/Text.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

namespace {

// No machine holds more: the most physical memory 64-bit Linux can address (52 bits).
constexpr std::uint64_t kMaxResidentBytes = std::uint64_t{1} << 52;

// The largest buffer offered to getpwuid_r: far beyond any real passwd entry.
constexpr std::size_t kMaxPasswdEntryBytes = 1024 * 1024;

// The per-process flag (stat's 9th field) the kernel sets on its own threads (PF_KTHREAD).
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// The most of a command line read: more than kMaxCommandLineCharacters of any text.
constexpr std::size_t kMaxCommandLineBytes = 4 * kMaxCommandLineCharacters;

// systemd escapes "-" and other bytes in unit names as \xNN.
std::string unescapeUnit(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape takes four characters, so "a\x2db" becomes "a-b": i moves by 3 here and by 1
        // in the loop. One cut short by the end of the text, or refused by hexByte, is copied as
        // it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            if (auto byte = hexByte(text.substr(i + 2, 2))) {
                out += static_cast<char>(*byte);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool allDigits(std::string_view text) {
    // all_of holds for an empty range, so empty text is refused first; otherwise a name ending in
    // "-" would seem to carry a numeric suffix.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The instance part systemd or the launcher appends: a number or a long hex id.
bool isRandomSuffix(std::string_view text) {
    if (allDigits(text)) return true;
    // Sixteen characters is the least for a hex id, so a short word that happens to use only a to
    // f, such as "cafe", stays part of the application's name.
    return text.size() >= 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Walks the cgroup text line by line and returns the name from the first line that yields one.
// "app-gnome-org.gnome.Terminal-4242.scope" loses "app-", then "-4242", then "gnome-", and leaves
// "org.gnome.Terminal".
std::optional<std::string> applicationOfCgroup(const std::string& cgroup) {
    // The unified hierarchy's line is "0::/user.slice/.../app.slice/UNIT[/...]".
    std::size_t pos = 0;
    while (pos < cgroup.size()) {
        auto end = cgroup.find('\n', pos);
        std::string line = cgroup.substr(pos, (end == std::string::npos ? cgroup.size() : end) - pos);
        pos = end == std::string::npos ? cgroup.size() : end + 1;
        auto at = line.find("/app.slice/");
        if (line.rfind("0::", 0) != 0 || at == std::string::npos) continue;
        // 11 is the length of "/app.slice/". What follows is cut at the next slash, so cgroups
        // nested below the unit do not matter.
        std::string unit = line.substr(at + 11);
        unit = unit.substr(0, unit.find('/'));
        std::string base;
        for (std::string_view suffix : {".scope", ".service", ".slice"}) {
            if (unit.size() > suffix.size() &&
                unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0)
                base = unit.substr(0, unit.size() - suffix.size());
        }
        // Reached with an empty base when the unit has none of the three suffixes or is nothing
        // but a suffix. Past this point the unit is longer than six characters, which keeps the
        // size() - 6 below from wrapping.
        if (base.empty()) continue;
        // A slice counts as an application only when its name starts with "app-"; other slices are
        // passed over.
        if (unit.compare(unit.size() - 6, 6, ".slice") == 0 && base.rfind("app-", 0) != 0) continue;
        if (base.rfind("app-", 0) != 0) return unescapeUnit(base.substr(0, base.find('@')));
        // app[-LAUNCHER]-APPID[@RANDOM].service or app[-LAUNCHER]-APPID-RANDOM.scope
        base = base.substr(4);
        base = base.substr(0, base.find('@'));
        // The last dash separates the random part only if isRandomSuffix agrees:
        // "org.example.Tool-4242" is cut, "text-editor" is kept whole.
        auto lastDash = base.rfind('-');
        if (lastDash != std::string::npos && isRandomSuffix(std::string_view(base).substr(lastDash + 1)))
            base = base.substr(0, lastDash);
        static const char* kLaunchers[] = {"gnome-",    "kde-",  "flatpak-", "snap-", "xfce-",
                                           "cinnamon-", "mate-", "lxqt-",    "dbus-"};
        for (const char* launcher : kLaunchers) {
            std::string_view prefix(launcher);
            // At most one launcher prefix is removed, and only when something remains after it, so
            // an application called just "gnome-" keeps its name.
            if (base.size() > prefix.size() && base.compare(0, prefix.size(), prefix) == 0) {
                base = base.substr(prefix.size());
                break;
            }
        }
        // Unescaping comes last on purpose: a dash belonging to the application id is still
        // written \x2d during the cuts above, so it cannot be taken for a separator.
        if (!base.empty()) return unescapeUnit(base);
    }
    return std::nullopt;
}

// Looks in the cache under the lock, releases it for the passwd lookup, and locks again to store.
// Two threads may therefore look up the same uid at once. The digits kept after a failed lookup
// are cached too, so that uid is not tried again.
std::string UserNames::nameOf(unsigned uid) const {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto known = names_.find(uid); known != names_.end()) return known->second;
    }
    std::string name = std::to_string(uid);
    // sysconf gives -1 when the system sets no size, hence the fallback of 16384 bytes. Doubling
    // from there reaches kMaxPasswdEntryBytes after six steps; an entry still too long leaves the
    // uid in digits.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // The size is only a hint: an entry longer than it asks for a larger buffer (ERANGE).
    while ((error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < kMaxPasswdEntryBytes)
        buffer.resize(buffer.size() * 2);
    if (error == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
        name = readableName(found->pw_name);
    std::lock_guard<std::mutex> guard(mutex_);
    // try_emplace keeps a name another thread stored meanwhile, so both callers return the same
    // one.
    return names_.try_emplace(uid, std::move(name)).first->second;
}

// The tick rate and the page size are raised to at least 1 because both are used as divisors.
// Failing to open /proc here is not final, as snapshot() tries again.
ProcessCollector::ProcessCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper)
    : roots_(std::move(roots)),
      clock_(clock),
      sleeper_(sleeper),
      log_("processes"),
      ticksPerSecond_(std::max(1L, ::sysconf(_SC_CLK_TCK))),
      pageSize_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))) {
    openProc();
}

ProcessCollector::~ProcessCollector() {
    // closedir also closes the descriptor under the stream, so procFd_ must not be closed
    // separately.
    if (proc_ != nullptr) ::closedir(proc_);
}

bool ProcessCollector::openProc() {
    if (proc_ != nullptr) return true;
    int fd = ::open(roots_.procfs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    proc_ = ::fdopendir(fd);
    // fdopendir takes over the descriptor only on success; after a failure it is still ours to
    // close.
    if (proc_ == nullptr) {
        ::close(fd);
        return false;
    }
    // Stored last, so a reader on another thread sees either -1 or a descriptor whose directory
    // stream is in place.
    procFd_ = fd;
    return true;
}

// Builds "PID/file" in a fixed buffer, opens it relative to the kept descriptor and reads until
// the end of the file or a full buffer. The result is not null-terminated, and a count equal to
// size may mean the file was longer. An error midway discards what was read.
std::optional<std::size_t> ProcessCollector::readOf(int pid, const char* file, char* buffer,
                                                    std::size_t size) const {
    const int procFd = procFd_.load();
    if (procFd < 0) return std::nullopt;
    char path[32];
    auto [end, ec] = std::to_chars(path, path + 16, pid);
    if (ec != std::errc()) return std::nullopt;
    *end++ = '/';
    std::size_t length = std::strlen(file);
    // The room left must exceed the name's length, since the terminating null is copied too. For
    // pid 4242, "4242/" takes 5 of the 32 bytes and leaves 27.
    if (static_cast<std::size_t>(path + sizeof path - end) <= length) return std::nullopt;
    std::memcpy(end, file, length + 1);
    // Non-blocking: a FIFO planted where a process's file belongs is never waited on.
    UniqueFd fd(::openat(procFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::size_t total = 0;
    // One read may return less than was asked for, so only a return of 0 counts as the end.
    while (total < size) {
        ssize_t n = ::read(fd.get(), buffer + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// Lists the kept directory afresh and parses one stat file per numeric entry. A process that
// vanishes between the listing and the read is skipped, and an unreachable /proc gives an empty
// list.
std::vector<ProcessCollector::Snapshot> ProcessCollector::snapshot() {
    std::vector<Snapshot> processes;
    if (!openProc()) {
        log_.missing(roots_.procfs);
        return processes;
    }
    ::rewinddir(proc_);
    char buffer[4096];
    while (dirent* entry = ::readdir(proc_)) {
        std::string_view name(entry->d_name);
        if (!allDigits(name)) continue;
        int pid = 0;
        auto [nameEnd, nameError] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (nameError != std::errc() || nameEnd != name.data() + name.size() || pid <= 0) continue;
        auto length = readOf(pid, "stat", buffer, sizeof buffer);
        if (!length) continue;  // gone, or not ours to read
        std::string_view stat(buffer, *length);
        // A process name may itself hold spaces and parentheses, so it runs from the first "(" to
        // the last ")": "12 (a) b) S 1" names the process "a) b".
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
        // After "pid (comm) ": state(1st) ppid ... flags(7th) ... utime(12th) stime(13th) ...
        // starttime(20th) vsize(21st) rss(22nd, in pages).
        std::uint64_t fields[22] = {};
        // Indexes are one below the positions named above: flags are at 6, utime and stime at 11
        // and 12, starttime at 19 and rss at 21.
        bool present[22] = {};
        char state = 0;
        const char* at = stat.data() + close + 1;
        const char* last = stat.data() + stat.size();
        for (int field = 0; field < 22; ++field) {
            while (at < last && (*at == ' ' || *at == '\n')) ++at;
            const char* wordEnd = at;
            while (wordEnd < last && *wordEnd != ' ' && *wordEnd != '\n') ++wordEnd;
            if (wordEnd == at) break;
            if (field == 0) {
                if (wordEnd - at == 1) state = *at;
            } else {
                // A negative number such as "-1" does not parse as unsigned; it only leaves that
                // field marked absent, and the loop goes on.
                auto [parsedEnd, ec] = std::from_chars(at, wordEnd, fields[field]);
                present[field] = ec == std::errc() && parsedEnd == wordEnd;
            }
            at = wordEnd;
        }
        // Without CPU ticks and a start time the process cannot be compared between snapshots.
        // Flags and resident size may be absent.
        if (!present[11] || !present[12] || !present[19]) continue;
        Snapshot snap;
        snap.pid = pid;
        snap.name.assign(stat.substr(open + 1, close - open - 1));
        snap.cpuTicks = fields[11] + fields[12];
        snap.startTime = fields[19];
        snap.state = state;
        snap.kernelThread = present[6] && (fields[6] & kKernelThreadFlag) != 0;
        // More than any machine can hold is no reading (it would wrap to a small one).
        if (present[21] && fields[21] <= kMaxResidentBytes / pageSize_)
            snap.memoryBytes = fields[21] * pageSize_;
        processes.push_back(std::move(snap));
    }
    // measure() walks two snapshots side by side and relies on this order.
    std::sort(processes.begin(), processes.end(),
              [](const Snapshot& a, const Snapshot& b) { return a.pid < b.pid; });
    return processes;
}

// The cgroup decides first; a process outside an application unit is grouped by its whole name, so
// processes of the same program still come together.
std::string ProcessCollector::groupOf(int pid, const std::string& name) const {
    char buffer[4096];
    if (auto length = readOf(pid, "cgroup", buffer, sizeof buffer)) {
        if (auto app = applicationOfCgroup(std::string(buffer, *length))) return *app;
    }
    return wholeNameOf(pid, name);
}

std::string ProcessCollector::wholeNameOf(int pid, const std::string& name) const {
    // The kernel cuts comm at 15 bytes; the command line's first word has the whole name.
    if (name.size() < 15) return name;
    char buffer[4096];
    auto length = readOf(pid, "cmdline", buffer, sizeof buffer);
    if (!length || *length == 0) return name;
    std::string_view first(buffer, *length);
    first = first.substr(0, first.find('\0'));
    auto slash = first.rfind('/');
    std::string_view base = first.substr(slash == std::string_view::npos ? 0 : slash + 1);
    // The command line is believed only if it extends the kernel's name: "gnome-terminal-" becomes
    // "gnome-terminal-server", while a script run by an interpreter keeps its own name.
    if (base.substr(0, name.size()) == name) return std::string(base);
    return name;
}

std::string ProcessCollector::userOf(int pid) const {
    // "Uid:\treal\teffective\tsaved\tfilesystem": the effective one decides what it may do.
    char buffer[4096];
    auto length = readOf(pid, "status", buffer, sizeof buffer);
    if (!length) return {};
    std::string_view status(buffer, *length);
    // The leading newline ties the match to the start of a line. It is also counted in the 5
    // characters skipped below.
    auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return {};
    auto end = status.find('\n', at + 1);
    const auto fields =
        splitWhitespace(status.substr(at + 5, end == std::string_view::npos ? end : end - at - 5));
    if (fields.size() < 2) return {};
    unsigned uid = 0;
    auto [parsedEnd, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), uid);
    if (ec != std::errc() || parsedEnd != fields[1].data() + fields[1].size()) return {};
    return users_.nameOf(uid);
}

std::string ProcessCollector::commandLineOf(int pid) const {
    char buffer[kMaxCommandLineBytes];
    auto length = readOf(pid, "cmdline", buffer, sizeof buffer);
    if (!length || *length == 0) return {};
    std::string_view raw(buffer, *length);
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    std::string joined(raw);
    // The nulls between arguments become spaces. Those at the end were removed first, so they
    // leave no trailing blanks.
    std::replace(joined.begin(), joined.end(), '\0', ' ');
    // The ellipsis is three bytes in UTF-8, which is why the check below compares the last three:
    // a line already ending in one gets no second.
    std::string line = readableText(joined, kMaxCommandLineCharacters);
    // Read to the brim: there was more than the buffer held, so say it was cut.
    if (*length == sizeof buffer && line.size() >= 3 && line.compare(line.size() - 3, 3, "\u2026") != 0)
        line += "\u2026";
    return line;
}

ProcessMeasurement ProcessCollector::measure(std::chrono::milliseconds interval) {
    auto first = snapshot();
    // The clock is read after each snapshot, so the time measured covers the wait and the second
    // listing, much as the ticks of each process do.
    auto startedAt = clock_.now();
    sleeper_.sleepFor(std::chrono::duration_cast<std::chrono::microseconds>(interval));
    auto second = snapshot();
    double seconds = std::chrono::duration<double>(clock_.now() - startedAt).count();
    // A clock that did not advance gives way to the requested interval, and a zero interval to one
    // second, so the division below is never by zero.
    if (seconds <= 0) seconds = std::chrono::duration<double>(interval).count();
    if (seconds <= 0) seconds = 1;

    ProcessMeasurement measurement;
    measurement.processes.reserve(second.size());
    // Both lists are sorted by pid, so this iterator only moves forward and the pairing takes a
    // single pass.
    auto before = first.begin();
    for (auto& now : second) {
        while (before != first.end() && before->pid < now.pid) ++before;
        // A process that started during the interval (or a reused pid) has no measure yet.
        if (before == first.end() || before->pid != now.pid || before->startTime != now.startTime) continue;
        // The ticks are unsigned: a count that went down would wrap to a huge one, so it is taken
        // as 0.
        auto ticks = now.cpuTicks >= before->cpuTicks ? now.cpuTicks - before->cpuTicks : 0;
        // With 100 ticks per second, 150 ticks over 2 seconds are 1.5 CPU seconds, or 75 percent.
        // A process busy on several cores can exceed 100.
        measurement.processes.push_back(
            {now.pid, std::move(now.name),
             static_cast<double>(ticks) / static_cast<double>(ticksPerSecond_) / seconds * 100.0,
             now.memoryBytes, now.state, now.kernelThread});
    }
    return measurement;
}

// Works on a copy of the measurement, so one measurement can be presented several ways. The /proc
// files are read now, after measuring; a process that has ended since keeps its figures but has no
// user or command line.
std::vector<ProcessReading> ProcessCollector::present(const ProcessMeasurement& measurement,
                                                      bool sortByMemory, int limit, bool groupByApp) const {
    limit = std::max(1, limit);
    std::vector<ProcessReading> list;
    list.reserve(measurement.processes.size());
    for (const auto& entry : measurement.processes) {
        ProcessReading reading;
        reading.pid = entry.pid;
        reading.name = entry.name;
        reading.cpuPercent = entry.cpuPercent;
        reading.memoryBytes = entry.memoryBytes;
        if (entry.state != 0) reading.state.assign(1, entry.state);
        reading.kernelThread = entry.kernelThread;
        list.push_back(std::move(reading));
    }

    if (groupByApp) {
        // The kernel's threads and the programs group apart: a program may call itself
        // "kworker/0:0", but it does not become a kernel thread for that.
        using GroupKey = std::pair<bool, std::string>;
        std::map<GroupKey, ProcessReading> groups;
        // memory of the member whose pid the group shows
        std::map<GroupKey, std::optional<std::uint64_t>> largest;
        for (const auto& reading : list) {
            const GroupKey key{reading.kernelThread, groupOf(reading.pid, reading.name)};
            auto [it, inserted] = groups.try_emplace(key, reading);
            if (inserted) {
                it->second.name = key.second;
                largest[key] = reading.memoryBytes;
                continue;
            }
            it->second.cpuPercent += reading.cpuPercent;
            // The group holds what its members are known to hold.
            if (reading.memoryBytes)
                it->second.memoryBytes = it->second.memoryBytes.value_or(0) + *reading.memoryBytes;
            it->second.processCount += 1;
            // An empty optional compares below any value, so a member of known size replaces one
            // of unknown size, and a tie keeps the earlier member. Members of 10 MiB, unknown and
            // 30 MiB give a group of 40 MiB shown under the third one's pid.
            if (reading.memoryBytes > largest[key]) {
                // Shown as that member: its state, user and command line go with its pid.
                largest[key] = reading.memoryBytes;
                it->second.pid = reading.pid;
                it->second.state = reading.state;
            }
        }
        list.clear();
        for (auto& [key, reading] : groups) list.push_back(std::move(reading));
    }

    // The pid settles ties, so equal entries keep a fixed order although partial_sort is not
    // stable. Unknown memory sorts after known memory.
    auto byCpu = [](const ProcessReading& a, const ProcessReading& b) {
        if (a.cpuPercent != b.cpuPercent) return a.cpuPercent > b.cpuPercent;
        if (a.memoryBytes != b.memoryBytes) return a.memoryBytes > b.memoryBytes;
        return a.pid < b.pid;
    };
    auto byMemory = [](const ProcessReading& a, const ProcessReading& b) {
        if (a.memoryBytes != b.memoryBytes) return a.memoryBytes > b.memoryBytes;
        if (a.cpuPercent != b.cpuPercent) return a.cpuPercent > b.cpuPercent;
        return a.pid < b.pid;
    };
    auto shown = std::min(list.size(), static_cast<std::size_t>(limit));
    if (sortByMemory)
        std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(shown), list.end(),
                          byMemory);
    else
        std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(shown), list.end(), byCpu);
    // Cutting the list before the loop limits the user and command line reads to the entries
    // shown.
    list.resize(shown);
    for (auto& reading : list) {
        // Groups already got their name from groupOf(), and replacing it here would lose the
        // application's name.
        if (!groupByApp) reading.name = wholeNameOf(reading.pid, reading.name);
        // A group is shown as its largest member: its user and command line are that one's.
        reading.user = userOf(reading.pid);
        if (!reading.kernelThread) reading.commandLine = commandLineOf(reading.pid);
    }
    return list;
}

// Blocks the calling thread for the whole interval, and falls under the same rule of one
// measurement at a time as measure().
std::vector<ProcessReading> ProcessCollector::top(bool sortByMemory, int limit, bool groupByApp,
                                                  std::chrono::milliseconds interval) {
    return present(measure(interval), sortByMemory, limit, groupByApp);
}

}  // namespace tessary::app
