/*
 * Starts a program with its three standard streams on pipes and lets a test talk to it line by
 * line. The constructor forks and executes; after that write feeds the child, and the line readers
 * take from a buffer per stream that outlives each call. A session normally ends with closeInput,
 * then wait for the status, then rest for leftover output. If wait never succeeded, the destructor
 * kills and reaps the child.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.hpp"

namespace tessary::testing {

/// A program started with pipes on its three standard streams, as an MCP client starts a
/// server. Reads wait for data with a bounded poll, never for a fixed time.
class ChildProcess {
public:
    // If a pipe can't be made, pid_ stays -1 and started() is false. A program that can't be
    // executed still counts as started and ends with status 127.
    ChildProcess(const std::string& program,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                 const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int in[2], out[2], err[2];
        // Close-on-exec keeps these descriptors out of other children, where a copy of the input's
        // write end would hold back end of file. The dup2 copies don't carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const auto& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends were closed just above; if the parent kept a write end, its reads would
        // never see end of file.
        stdin_.reset(in[1]);
        stdout_.reset(out[0]);
        stderr_.reset(err[0]);
    }
    ~ChildProcess() {
        // Once wait has stored a status the pid may belong to another process, so it must not be
        // signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Loops because a pipe may accept only part of the bytes, and blocks while the pipe is full.
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void closeInput() { stdin_.reset(); }

    /// The next line of standard output (without its line feed), or nothing after `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return readLineFrom(stdout_, outBuffer_, limit);
    }
    std::optional<std::string> readErrorLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return readLineFrom(stderr_, errBuffer_, limit);
    }

    /// Everything left on a stream until the program closes it.
    std::string rest(bool fromStderr) {
        std::string& buffer = fromStderr ? errBuffer_ : outBuffer_;
        const UniqueFd& fd = fromStderr ? stderr_ : stdout_;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) buffer.append(chunk, n);
        return std::exchange(buffer, std::string());
    }

    /// Exit status once the program has ended.
    std::optional<int> wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        // Death by a signal is reported as 128 plus its number, so SIGKILL, 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    static std::optional<std::string> readLineFrom(const UniqueFd& fd, std::string& buffer,
                                                   std::chrono::milliseconds limit) {
        // Fixed once, so output that trickles in can't extend the limit.
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                // One read may bring several lines: from "a\nb" this call returns "a" and "b"
                // stays for the next.
                buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            // At end of file an unfinished line is not returned but stays in the buffer, where
            // rest picks it up.
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    UniqueFd stdin_, stdout_, stderr_;
    std::string outBuffer_, errBuffer_;
};

}  // namespace tessary::testing
