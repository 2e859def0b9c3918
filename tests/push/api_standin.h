#pragma once

// The stand-in push API (tests/support/standin/roles/api.py) for one test:
// its plans, its stream queue and the requests it recorded.

#include "push_fixture.h"
#include "standin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::push::test {

class ApiStandIn {
  public:
    ApiStandIn() {
        tovra::test::StandInOptions options;
        options.extra_args = {"--api-port", "0"};
        auto started = tovra::test::StandIn::start(options);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        m_standin.emplace(std::move(started.value()));
    }

    bool running() const { return m_standin.has_value(); }
    std::string url() const { return m_standin->url("api"); }

    // How a route ("register", "sign-out", "stream", "opened") answers, one
    // entry a request, the last repeating: "500,200", "hang", "drop".
    void plan(std::string_view route, std::string_view plan) const {
        control("/__control/api/plan/" + std::string(route) + "?plan=" + std::string(plan));
    }

    // Queues what the next 2xx streams write: bytes, a pause, an end, a reset.
    void send(std::string_view bytes) const { control("/__control/api/stream/send", bytes); }
    void pause(int ms) const { control("/__control/api/stream/pause?ms=" + std::to_string(ms)); }
    void end() const { control("/__control/api/stream/end"); }
    void reset_connection() const { control("/__control/api/stream/reset"); }

    // The recorded requests for the path, oldest first, of one method if
    // given.
    nlohmann::json requests(std::string_view path, std::string_view method = {}) const {
        auto all = m_standin->requests(path, "api");
        EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error().message);
        if (!all)
            return nlohmann::json::array();
        nlohmann::json picked = nlohmann::json::array();
        for (const auto& request : *all) {
            if (method.empty() || request["method"] == method)
                picked.push_back(request);
        }
        return picked;
    }

  private:
    void control(const std::string& target, std::string_view body = {}) const {
        auto reply = m_standin->request("POST", target, body, "api");
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        ASSERT_EQ(reply->status, 200) << target << ": " << reply->body;
    }

    std::optional<tovra::test::StandIn> m_standin;
};

// A recorded request's header, its name compared without case.
inline std::optional<std::string> header_of(const nlohmann::json& request, std::string_view name) {
    auto same = [&](const std::string& other) {
        if (other.size() != name.size())
            return false;
        for (size_t i = 0; i < name.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(other[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                return false;
        }
        return true;
    };
    for (const auto& [key, value] : request["headers"].items()) {
        if (same(key))
            return value.get<std::string>();
    }
    return std::nullopt;
}

// An address where nothing listens.
inline std::string unreachable_api() {
    auto port = tovra::test::closed_port();
    EXPECT_TRUE(port.ok());
    return "http://127.0.0.1:" + std::to_string(port.ok() ? *port : 9);
}

} // namespace tovra::push::test
