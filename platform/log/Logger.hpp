#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/log/LogFormat.hpp"

namespace tessary::log {

enum class Level { Debug, Info, Error };

/// Text of a level as it appears in stderr lines ("debug", "info", "error").
const char* levelName(Level level);

/// One formatted log message.
struct Entry {
    std::string subsystem;
    std::string category;
    Level level = Level::Info;
    std::string message;
};

/// Where formatted messages go. Implementations must be safe to call from any thread.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Entry& entry) = 0;
};

/// One line per message on stderr: "subsystem[category] level: message", for messages at
/// `lowest` and above. TESSARY_LOG_LEVEL=debug shows debug messages too, =error errors only.
class StderrSink final : public Sink {
public:
    explicit StderrSink(Level lowest);
    void write(const Entry& entry) override;

private:
    Level lowest_;
    std::mutex writeMutex_;  // keeps concurrent lines whole
};

/// The systemd journal, with the fields SUBSYSTEM, CATEGORY and PRIORITY.
class JournalSink final : public Sink {
public:
    void write(const Entry& entry) override;
};

/// Keeps every message in memory, for tests.
class CaptureSink final : public Sink {
public:
    void write(const Entry& entry) override;
    std::vector<Entry> entries() const;
    /// Just the message texts, oldest first.
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

/// The sink the environment asks for: the journal when the process runs under systemd
/// (JOURNAL_STREAM set), otherwise stderr.
std::shared_ptr<Sink> environmentSink();

/// Replaces the process-wide sink; nullptr restores environmentSink().
void setSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> currentSink();

/// Installs a sink for the lifetime of the object, then restores the previous one.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> previous_;
};

/// `text` with every control character (below 0x20, and 0x7F) written as an escape: \n, \r,
/// \t, or \xNN. Other bytes, UTF-8 included, pass unchanged.
std::string escapeControlCharacters(std::string_view text);

/// Expands a printf-style format that may carry unified-logging annotations:
/// "%{public}s" formats as "%s", "%{private}ld" as "%ld", and "%{bool}d" or
/// "%{bool,public}d" print the int argument as true or false. The text of every %s argument
/// has its control characters escaped, so a value from outside (a curve name, a path) cannot
/// break a message into lines or forge one; the format itself is written as it is.
std::string formatMessage(const char* format, va_list args);
std::string formatMessagef(const char* format, ...);

/// A logging handle with a subsystem and a category, as the unified logging system has.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    // The format is checked against the arguments when the call compiles (FormatString).
    template <class... Args>
    void debug(FormatString<std::type_identity_t<Args>...> format, Args... args) const {
        logf(Level::Debug, format.c_str(), args...);
    }
    template <class... Args>
    void info(FormatString<std::type_identity_t<Args>...> format, Args... args) const {
        logf(Level::Info, format.c_str(), args...);
    }
    template <class... Args>
    void error(FormatString<std::type_identity_t<Args>...> format, Args... args) const {
        logf(Level::Error, format.c_str(), args...);
    }
    void logv(Level level, const char* format, va_list args) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    void logf(Level level, const char* format, ...) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace tessary::log
