#pragma once

// Starts the local stand-in of the maker's servers (tests/support/standin/)
// for one test and stops it again. The stand-in is a separate Python process
// so that tests talk to it over real sockets, exactly as the app would talk
// to the maker's servers.

#include "common/result.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tovra::test {

struct StandInOptions {
    // The site's port; 0 lets the stand-in pick a free one.
    int site_port = 0;
    std::string host = "127.0.0.1";
    // When set, every role serves https instead, with a certificate for
    // `host` issued at start by the CA in this folder: its ca.pem and ca.key,
    // made there when it holds none. The folder is the caller's.
    std::string tls_dir;
    // Further command line arguments, for roles that have no field here yet.
    std::vector<std::string> extra_args;
    // How long the stand-in may take to say it is listening.
    std::chrono::milliseconds ready_timeout{15000};
};

struct HttpReply {
    long status = 0;
    std::string body;
};

class StandIn {
  public:
    static Result<StandIn> start(StandInOptions options = {});

    StandIn(StandIn&& other) noexcept;
    StandIn& operator=(StandIn&& other) noexcept;
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn();

    // The base address of the site, without a trailing slash.
    std::string site_url() const { return url("site"); }
    // The base address of a role, or an empty text if it is not running.
    std::string url(std::string_view role) const;
    // The CA that an https stand-in's certificates chain to; empty for http.
    const std::string& ca_file() const { return m_ca_file; }

    // Sends a request to a role's own port, typically to its /__control/
    // routes. Fails on transport errors only; the status is in the reply.
    Result<HttpReply> request(std::string_view method, std::string_view path,
                              std::string_view body = {}, std::string_view role = "site") const;

    // The requests a role received, oldest first, optionally only those for
    // one path. Each is an object with method, path, target, headers, body.
    Result<nlohmann::json> requests(std::string_view path = {},
                                    std::string_view role = "site") const;
    // Forgets the recorded requests and every role's state.
    Result<void> reset() const;
    // Sets the plan of the site's gate /__gate/<name>: a comma-separated list
    // of "open", "hang" and "drop", one per request, the last one repeating.
    Result<void> set_gate(std::string_view name, std::string_view plan) const;

    // Stops the process; the destructor does it too.
    void stop();

  private:
    StandIn() = default;

    pid_t m_pid = -1;
    int m_stdout = -1;
    std::map<std::string, std::string, std::less<>> m_urls;
    std::string m_ca_file;
};

// A loopback TCP port that nothing listens on right now, for addresses that
// must be unreachable (connection refused).
Result<int> closed_port();

} // namespace tovra::test
