#pragma once

// The machine's public address, asked of a URL the user names. Asked at most every ten minutes,
// each ask limited to three seconds, and never on the sampler's own time: the ask runs on a
// worker thread and current() returns the last answer.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Time.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

/// The body of a GET (status 200 only), or empty on any failure or after `limit`.
using HttpGet =
    std::function<std::optional<std::string>(const std::string& url, std::chrono::milliseconds limit)>;
/// http:// and https:// through libcurl (the system's proxies and certificate store): the whole
/// ask, name resolution included, within `limit`; at most 16 KiB of reply; at most 3 redirects,
/// to http or https only. A URL publicAddressUrlProblem refuses is not asked (logged).
HttpGet curlHttpGet();
/// Why `url` cannot be the public-address URL, or nothing when it can: it must be http:// or
/// https:// with a host, carry no user name or password, and hold no blanks or control
/// characters. For the settings to check the URL when it is written, as the collector does when
/// it asks.
std::optional<std::string> publicAddressUrlProblem(const std::string& url);
/// An address as text when `body` (trimmed) is exactly one IPv4 or IPv6 address.
std::optional<std::string> parseAddressReply(const std::string& body);

class PublicAddress {
public:
    static constexpr auto kInterval = std::chrono::minutes(10);
    static constexpr auto kLimit = std::chrono::seconds(3);
    enum class Run { OnWorker, Inline };

    PublicAddress(const Clock& clock, HttpGet get = curlHttpGet(), Run run = Run::OnWorker);
    /// Waits for asks in flight (each bounded by its time limit once its name is resolved).
    ~PublicAddress();
    PublicAddress(const PublicAddress&) = delete;
    PublicAddress& operator=(const PublicAddress&) = delete;

    /// The last answer for `url`; starts a new ask when one is due. An empty url forgets the
    /// answer and asks nothing.
    std::optional<std::string> current(const std::string& url);

private:
    const Clock& clock_;
    HttpGet get_;
    Run run_;
    std::string url_;
    std::optional<std::string> address_;
    std::optional<Clock::TimePoint> askedAt_;
    std::future<std::optional<std::string>> inFlight_;
    std::vector<std::future<std::optional<std::string>>> abandoned_;  // asks for a URL since changed
};

}  // namespace tessary::app
