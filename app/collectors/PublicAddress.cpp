/*
 * Fetches a short text from a web URL and keeps the address found in it, so that a caller polling
 * often need not wait for the network. PublicAddress::current drives the work: it collects a
 * finished ask, has parseAddressReply read the body, and starts the next ask when one is due. By
 * default the ask is curlGet, which puts the URL through publicAddressUrlProblem before any
 * transfer. A worker hands its result over through a future alone; the members have no lock, so
 * calls to current must not overlap.
 */
#include "app/collectors/PublicAddress.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "app/collectors/SourceFiles.hpp"
#include "platform/base/Version.hpp"

namespace tessary::app {

namespace {

constexpr std::size_t kMaxReply = 16 * 1024;
constexpr long kMaxRedirects = 3;
constexpr const char kAllowedProtocols[] = "http,https";
constexpr const char kUserAgent[] = "Tessary";

constexpr const char kProblemNotWeb[] = "it must be an http:// or https:// URL";
constexpr const char kProblemCredentials[] = "it must not carry a user name or password";
constexpr const char kProblemBlank[] = "it must not contain blanks or control characters";
constexpr const char kProblemMalformed[] = "it is not a well-formed URL with a host";

const log::Logger& logger() {
    static const log::Logger instance(kAppBundleIdentifier, "network");
    return instance;
}

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Whether `url` has `part`; libcurl hands parts out as strings the caller frees.
bool hasPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return false;
    const bool present = text[0] != '\0';
    curl_free(text);
    return present;
}

// The global set-up must be done once, before the first handle, and asks for an old and a new URL
// can reach this on two threads together.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
    std::string body;
    bool tooLong = false;
};

// libcurl delivers the body piece by piece. With 16000 bytes held, a piece of 400 would make
// 16400, above 16384, so none of it is kept and the transfer ends in an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const std::size_t bytes = size * count;
    if (reply->body.size() + bytes > kMaxReply) {
        reply->tooLong = true;
        return 0;  // stops the transfer
    }
    reply->body.append(data, bytes);
    return bytes;
}

std::optional<std::string> curlGet(const std::string& url, std::chrono::milliseconds limit) {
    if (auto problem = publicAddressUrlProblem(url)) {
        logger().info("public address URL %{public}s is refused: %{public}s", url.c_str(), problem->c_str());
        return std::nullopt;
    }
    initialiseCurlOnce();
    std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
    if (!easy) return std::nullopt;
    Reply reply;
    std::unique_ptr<curl_slist, CurlListFree> headers(curl_slist_append(nullptr, "Accept: text/plain"));
    CURL* e = easy.get();
    // The whole ask, name resolution included, within `limit`; no signals (a worker thread).
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A reply that declares a greater length is refused before its body arrives; collect does the
    // counting when no length is declared.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReply));
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // libcurl keeps the pointer and not a copy, so headers has to live until the transfer ends, as
    // does reply below.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    const CURLcode done = curl_easy_perform(e);
    if (done != CURLE_OK) {
        logger().debug("public address: %{public}s: %{public}s", url.c_str(),
                       reply.tooLong ? "the reply is too long" : curl_easy_strerror(done));
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Redirects have been followed by now, so this is the status of the last answer.
    if (status != 200) {
        logger().debug("public address: %{public}s answered status %{public}ld", url.c_str(), status);
        return std::nullopt;
    }
    return reply.body;
}

}  // namespace

std::optional<std::string> publicAddressUrlProblem(const std::string& url) {
    for (char c : url) {
        // The cast keeps bytes above 0x7f from being negative where char is signed, so UTF-8
        // letters pass this test.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::string(kProblemBlank);
    }
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return std::string(kProblemNotWeb);
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        !hasPart(parsed.get(), CURLUPART_HOST))
        return std::string(kProblemMalformed);
    if (hasPart(parsed.get(), CURLUPART_USER) || hasPart(parsed.get(), CURLUPART_PASSWORD) ||
        hasPart(parsed.get(), CURLUPART_OPTIONS))
        return std::string(kProblemCredentials);
    return std::nullopt;
}

HttpGet curlHttpGet() { return curlGet; }

std::optional<std::string> parseAddressReply(const std::string& body) {
    std::string text = trimmedText(body);
    // INET6_ADDRSTRLEN counts the closing zero, so text of that length or more cannot be an
    // address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    unsigned char binary[sizeof(in6_addr)];
    char canonical[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), binary) == 1) {
        return std::string(::inet_ntop(AF_INET, binary, canonical, sizeof canonical));
    }
    if (::inet_pton(AF_INET6, text.c_str(), binary) == 1) {
        // Writing the binary form back gives one spelling per address: 2001:0DB8:0:0:0:0:0:1
        // becomes 2001:db8::1.
        return std::string(::inet_ntop(AF_INET6, binary, canonical, sizeof canonical));
    }
    return std::nullopt;
}

PublicAddress::PublicAddress(const Clock& clock, HttpGet get, Run run)
    : clock_(clock), get_(std::move(get)), run_(run) {}

PublicAddress::~PublicAddress() {
    if (inFlight_.valid()) inFlight_.wait();
    for (auto& old : abandoned_) old.wait();
}

std::optional<std::string> PublicAddress::current(const std::string& url) {
    // Running asks stay in the list: destroying the future of an unfinished std::async task would
    // block here until the task ended.
    std::erase_if(abandoned_, [](const auto& old) {
        return old.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (url != url_) {
        // An answer for the old URL is not wanted; it is left to finish on its own.
        if (inFlight_.valid()) abandoned_.push_back(std::move(inFlight_));
        inFlight_ = {};
        url_ = url;
        // The old address and ask time go with the old URL, so a new one is asked in this same
        // call and not after the rest of the interval.
        address_.reset();
        askedAt_.reset();
    }
    if (url_.empty()) return std::nullopt;
    // The zero wait just looks whether the ask has ended. get() then leaves the future invalid,
    // which lets the next ask start below.
    if (inFlight_.valid() && inFlight_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        auto body = inFlight_.get();
        if (body) {
            address_ = parseAddressReply(*body);
            if (!address_)
                logger().info("public address URL %{public}s did not answer with an address", url_.c_str());
        } else {
            address_.reset();
        }
    }
    auto now = clock_.now();
    // The interval runs from the start of an ask, whatever its outcome: one begun at 12:00:00 that
    // fails at 12:00:03 is followed by the next at 12:10:00 at the earliest.
    if (!inFlight_.valid() && (!askedAt_ || now - *askedAt_ >= kInterval)) {
        // Set before the ask runs, so that the inline call to current below finds nothing due and
        // goes no deeper.
        askedAt_ = now;
        // The task owns copies of the callable and the URL, so a later change of url_ does not
        // reach the worker.
        auto task = [get = get_, url = url_] {
            return get(url, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
        };
        if (run_ == Run::Inline) {
            std::promise<std::optional<std::string>> done;
            done.set_value(task());
            inFlight_ = done.get_future();
            return current(url);  // takes the answer just made
        }
        inFlight_ = std::async(std::launch::async, task);
    }
    // During a refresh this is still the previous address.
    return address_;
}

}  // namespace tessary::app
