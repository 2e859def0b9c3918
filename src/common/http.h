#pragma once

// A blocking HTTP client on libcurl, shared between threads. TLS is always
// verified, against the system's CAs and, when the build names one, an extra
// CA bundle. Header values marked sensitive (Authorization) never appear in
// an error text.

#include "common/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::http {

struct Header {
    std::string name;
    std::string value;
};

// The value of the first header of that name (compared without case), if
// any.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;

    // The first header of that name (compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

enum class Redirects {
    // A redirect answer is the answer: a redirect could carry a bearer token
    // to another host.
    Refuse,
    // Followed, to https addresses only.
    FollowHttpsOnly,
};

struct ClientOptions {
    // Bounds a whole request. Zero: no bound on the whole transfer.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    // Bounds the wait for the answer's whole head (however it trickles in)
    // and, separately, every silence between bytes of the body. Zero: none
    // beyond `timeout`. Waiting costs no wake-ups: the transfer sleeps on its
    // sockets for the time that is left.
    std::chrono::milliseconds silence_timeout{0};
    Redirects redirects = Redirects::Refuse;
    // Only https addresses may be asked.
    bool https_only = false;
    // An extra CA bundle (PEM) trusted beside the system's; empty for none.
    std::string ca_file;
    std::string user_agent;
};

// libcurl is loaded at the first transfer. A program that is putting its
// first window on screen holds that load back: the dynamic loader works under
// one lock for the whole process, and while libcurl and its dozen libraries
// load (some 12 ms) every library, thread and TLS block the window needs
// waits on it. Once the program lets go, or after `bound` at the latest, the
// held transfers go ahead. Safe on any thread; holding again after letting go
// changes nothing.
void hold_library_load(std::chrono::milliseconds bound);
void release_library_load();
// Whether a transfer of this process has loaded it already (a hold then
// changes nothing).
bool library_loaded();

// The status as the number, a blank and its standard reason phrase, or the
// number and "<unknown status code>".
std::string status_text(long status);

class Client {
  public:
    static Result<Client> create(ClientOptions options);

    // Sends the request and reads the whole answer.
    Result<Response> send(const Request& request) const;

    // Sends the request and hands the body over as it arrives. `on_status` is
    // called once the answer's head is read; returning false ends the
    // transfer there. `on_body` gets each piece; returning false ends it.
    // The result is the status once the body ended (or was ended by a
    // callback), or the transfer's error.
    Result<long> stream(const Request& request, const std::function<bool(long)>& on_status,
                        const std::function<bool(std::string_view)>& on_body) const;

    // The same, with the answer's header fields handed over with its status,
    // for a caller that judges the head (a Content-Length, say) before any
    // body byte.
    using HeadCallback = std::function<bool(long status, const std::vector<Header>& headers)>;
    Result<long> stream_with_head(const Request& request, const HeadCallback& on_head,
                                  const std::function<bool(std::string_view)>& on_body) const;

    const ClientOptions& options() const;

  private:
    struct Shared;
    Result<long> perform(const Request& request, const HeadCallback& on_status,
                         const std::function<bool(std::string_view)>& on_body,
                         std::vector<Header>* headers_out) const;
    explicit Client(std::shared_ptr<const Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<const Shared> m_shared;
};

} // namespace tovra::http
