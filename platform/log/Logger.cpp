/*
 * Turns printf-style log calls into entries and hands each one to a single process-wide sink. A
 * logger formats its text first, through formatMessage, then asks currentSink for the destination
 * and writes the finished entry there. The sink is shared state behind one mutex and is picked
 * from the environment on first use unless setSink has installed one. Sinks that write to stderr
 * or keep entries in memory take their own lock in write, so threads can log at the same time. The
 * format parser must read letters and arguments in the same order as format_check::check, which
 * vets the formats at compile time.
 */
#include "platform/log/Logger.hpp"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace tessary::log {

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Error:
            return "error";
    }
    // Reached only by a value outside the enumerators; it is labelled info so the caller still
    // gets a valid string.
    return "info";
}

StderrSink::StderrSink(Level lowest) : lowest_(lowest) {}

void StderrSink::write(const Entry& entry) {
    // The comparison depends on Level's numeric values rising with severity: with lowest_ at
    // Error, Debug and Info entries are dropped here.
    if (static_cast<int>(entry.level) < static_cast<int>(lowest_)) return;
    // The whole line, newline included, is built before the lock is taken and goes out in one
    // fwrite, so threads sharing this sink can't mix their lines and hold the lock only for the
    // output.
    std::string line =
        entry.subsystem + "[" + entry.category + "] " + levelName(entry.level) + ": " + entry.message + "\n";
    std::lock_guard<std::mutex> guard(writeMutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void JournalSink::write(const Entry& entry) {
    int priority = LOG_INFO;
    if (entry.level == Level::Debug) priority = LOG_DEBUG;
    if (entry.level == Level::Error) priority = LOG_ERR;
    // Each field is a format followed by its value. The message goes through "%s" so that a
    // percent sign in it is not read as another conversion, and the closing nullptr ends the
    // variable argument list.
    sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d", priority, "SUBSYSTEM=%s",
                    entry.subsystem.c_str(), "CATEGORY=%s", entry.category.c_str(), nullptr);
}

void CaptureSink::write(const Entry& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
}

std::vector<Entry> CaptureSink::entries() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads keep
    // logging.
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.message);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
}

// systemd sets JOURNAL_STREAM for services whose output is connected to the journal, so a
// non-empty value selects the journal sink, and TESSARY_LOG_LEVEL is then not consulted. Otherwise
// the level must be exactly "debug" or "error" to have an effect; unset or any other text leaves
// Info.
std::shared_ptr<Sink> environmentSink() {
    const char* journal = std::getenv("JOURNAL_STREAM");
    if (journal != nullptr && *journal != '\0') return std::make_shared<JournalSink>();
    const char* level = std::getenv("TESSARY_LOG_LEVEL");
    Level lowest = Level::Info;
    if (level != nullptr && std::strcmp(level, "debug") == 0) lowest = Level::Debug;
    if (level != nullptr && std::strcmp(level, "error") == 0) lowest = Level::Error;
    return std::make_shared<StderrSink>(lowest);
}

namespace {
std::mutex& sinkMutex() {
    // A function-local static is built on first use, so code that logs during static
    // initialisation finds the mutex ready.
    static std::mutex m;
    return m;
}
// Process-wide sink; guarded by sinkMutex().
std::shared_ptr<Sink>& sinkSlot() {
    static std::shared_ptr<Sink> sink;
    return sink;
}
}  // namespace

void setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> guard(sinkMutex());
    sinkSlot() = std::move(sink);
}

// Never returns null: an empty slot, at first use or after setSink(nullptr), is filled from the
// environment. The returned shared_ptr keeps the sink alive for a write in progress even if
// another thread replaces it meanwhile.
std::shared_ptr<Sink> currentSink() {
    std::lock_guard<std::mutex> guard(sinkMutex());
    if (!sinkSlot()) sinkSlot() = environmentSink();
    return sinkSlot();
}

// The old sink is fetched before the new one is installed, and the destructor puts it back. Nested
// scopes must therefore end in reverse order, or an outer scope's sink would be restored too late.
ScopedSink::ScopedSink(std::shared_ptr<Sink> sink) : previous_(currentSink()) { setSink(std::move(sink)); }

ScopedSink::~ScopedSink() { setSink(std::move(previous_)); }

namespace {

enum class Length { None, HH, H, L, LL, J, Z, T, BigL };

void appendFormatted(std::string& out, const char* conversion, ...) {
    va_list args;
    va_start(args, conversion);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass for long output needs its own copy, taken
    // beforehand.
    va_copy(copy, args);
    char small[128];
    int n = std::vsnprintf(small, sizeof small, conversion, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    // n leaves out the terminating NUL: 127 characters still fit in small, while 128 need the
    // second pass with a 129-byte buffer.
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
    } else {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), conversion, copy);
        out.append(big.data(), static_cast<std::size_t>(n));
    }
    va_end(copy);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the unsigned cast, bytes from 0x80 up could compare as negative and be escaped;
        // with it they pass through, which keeps UTF-8 text intact. Only 0x00 to 0x1F and 0x7F are
        // rewritten, for example 0x1B as \x1b.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0x0F]);
                break;
            }
        }
    }
    return out;
}

// Walks the format once, rebuilding each conversion without its annotation and letting vsnprintf
// print it with the one argument it needs. A null format gives an empty string. Reading goes
// through a copy of the list, so the caller still owns argsIn and must end it.
std::string formatMessage(const char* format, va_list argsIn) {
    std::string out;
    if (format == nullptr) return out;
    va_list args;
    va_copy(args, argsIn);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        // Marks the percent sign so that a conversion that can't be completed or recognised can be
        // copied out as written.
        const char* start = p++;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        bool asBool = false;
        if (*p == '{') {
            const char* close = std::strchr(p, '}');
            if (close == nullptr) {  // not an annotation after all: keep the text
                out.append(start);
                break;
            }
            std::string annotation(p + 1, close);
            // Matches "bool" alone or first in a comma-separated list, such as "bool,public".
            // Other annotations are dropped and the value prints by its conversion letter.
            asBool = annotation == "bool" || annotation.rfind("bool,", 0) == 0;
            p = close + 1;
        }
        // Rebuild the plain printf conversion without the annotation.
        std::string conversion = "%";
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) conversion.push_back(*p++);
        int starWidth = 0;
        bool hasStarWidth = false;
        bool hasStarPrecision = false;
        int starPrecision = 0;
        if (*p == '*') {
            hasStarWidth = true;
            // A star's int comes before the value in the argument list, so it must be read now.
            // The star stays in the rebuilt conversion and emit passes the number again: "%*d"
            // with 5 and 42 gives 42 padded to five columns.
            starWidth = va_arg(args, int);
            conversion.push_back(*p++);
        } else {
            while (*p >= '0' && *p <= '9') conversion.push_back(*p++);
        }
        if (*p == '.') {
            conversion.push_back(*p++);
            if (*p == '*') {
                hasStarPrecision = true;
                starPrecision = va_arg(args, int);
                conversion.push_back(*p++);
            } else {
                while (*p >= '0' && *p <= '9') conversion.push_back(*p++);
            }
        }
        Length length = Length::None;
        // The two-letter lengths are tested first; otherwise "%lld" would be taken as length l
        // with a second l as its conversion letter.
        if (p[0] == 'h' && p[1] == 'h') {
            length = Length::HH;
            conversion += "hh";
            p += 2;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = Length::LL;
            conversion += "ll";
            p += 2;
        } else if (*p == 'h') {
            length = Length::H;
            conversion.push_back(*p++);
        } else if (*p == 'l') {
            length = Length::L;
            conversion.push_back(*p++);
        } else if (*p == 'j') {
            length = Length::J;
            conversion.push_back(*p++);
        } else if (*p == 'z') {
            length = Length::Z;
            conversion.push_back(*p++);
        } else if (*p == 't') {
            length = Length::T;
            conversion.push_back(*p++);
        } else if (*p == 'L') {
            length = Length::BigL;
            conversion.push_back(*p++);
        }
        char conv = *p;
        if (conv == '\0') {
            out.append(start);
            break;
        }
        ++p;
        conversion.push_back(conv);

        // The value travels through variable arguments again, so its type must match the length
        // modifier kept in conversion; the casts at the calls below see to that.
        auto emit = [&](auto value) {
            if (hasStarWidth && hasStarPrecision)
                appendFormatted(out, conversion.c_str(), starWidth, starPrecision, value);
            else if (hasStarWidth)
                appendFormatted(out, conversion.c_str(), starWidth, value);
            else if (hasStarPrecision)
                appendFormatted(out, conversion.c_str(), starPrecision, value);
            else
                appendFormatted(out, conversion.c_str(), value);
        };

        using format_check::Conversion;
        switch (format_check::classifyConversion(conv)) {
            case Conversion::Integer: {
                long long value = 0;
                bool isUnsigned = conv != 'd' && conv != 'i';
                switch (length) {
                    case Length::L:
                        value = isUnsigned ? static_cast<long long>(va_arg(args, unsigned long))
                                           : va_arg(args, long);
                        break;
                    case Length::LL:
                        value = static_cast<long long>(va_arg(args, long long));
                        break;
                    case Length::J:
                        value = static_cast<long long>(va_arg(args, std::intmax_t));
                        break;
                    case Length::Z:
                        value = static_cast<long long>(va_arg(args, std::size_t));
                        break;
                    case Length::T:
                        value = static_cast<long long>(va_arg(args, std::ptrdiff_t));
                        break;
                    default:
                        // Arguments narrower than int arrive promoted, so h and hh are read as int
                        // too and vsnprintf does the narrowing. For "%u", 4294967295 is held as
                        // that number, becomes -1 when cast to int below, and prints as 4294967295
                        // again because the bits are unchanged.
                        value = isUnsigned ? static_cast<long long>(va_arg(args, unsigned int))
                                           : va_arg(args, int);
                        break;
                }
                // Tested after the argument has been read, so the next conversion starts at the
                // right one. Width and flags don't apply to the words.
                if (asBool) {
                    out += value != 0 ? "true" : "false";
                    break;
                }
                switch (length) {
                    case Length::L:
                        emit(static_cast<long>(value));
                        break;
                    case Length::LL:
                        emit(value);
                        break;
                    case Length::J:
                        emit(static_cast<std::intmax_t>(value));
                        break;
                    case Length::Z:
                        emit(static_cast<std::size_t>(value));
                        break;
                    case Length::T:
                        emit(static_cast<std::ptrdiff_t>(value));
                        break;
                    default:
                        emit(static_cast<int>(value));
                        break;
                }
                break;
            }
            case Conversion::Floating:
                if (length == Length::BigL)
                    emit(va_arg(args, long double));
                else
                    emit(va_arg(args, double));
                break;
            case Conversion::String: {
                const char* s = va_arg(args, const char*);
                // The escaped temporary lives until emit returns, so its c_str() stays valid for
                // the call. A precision counts escaped characters: "%.3s" on a, newline, b prints
                // a\n.
                emit(s != nullptr ? escapeControlCharacters(s).c_str() : "(null)");
                break;
            }
            case Conversion::Pointer:
                emit(va_arg(args, void*));
                break;
            // The letter n lands here too, so it never reaches vsnprintf. No value is taken from
            // the list, though a star before the letter has already consumed its int.
            case Conversion::Unknown:
                // Unknown conversion: keep the text as written rather than guess at arguments.
                out.append(start, p);
                break;
        }
    }
    va_end(args);
    return out;
}

std::string formatMessagef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = formatMessage(format, args);
    va_end(args);
    return s;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::logv(Level level, const char* format, va_list args) const {
    // The text is formatted before any sink looks at the level, so an entry that StderrSink drops
    // still costs its formatting.
    Entry entry{subsystem_, category_, level, formatMessage(format, args)};
    currentSink()->write(entry);
}

void Logger::logf(Level level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    logv(level, format, args);
    va_end(args);
}

}  // namespace tessary::log
