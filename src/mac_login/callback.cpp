#include "mac_login/callback.h"

#include <utility>

namespace tovra::mac_login {

std::optional<std::string> query_value(const url::Url& url, std::string_view key) {
    for (auto& [name, value] : url::parse_form_urlencoded(url.query().value_or(""))) {
        if (name == key)
            return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    }
    return std::nullopt;
}

std::optional<SignInTokens> read_callback(std::string_view callback_url) {
    auto callback = url::parse(callback_url);
    if (!callback)
        return std::nullopt;
    // The parser lowers the scheme; the host of a "tovra" URL stays as
    // written, so "AUTH" is not "auth".
    if (callback->scheme() != CALLBACK_SCHEME || callback->host() != "auth" ||
        callback->pathname() != "/callback")
        return std::nullopt;
    auto access = query_value(*callback, "accessToken");
    if (!access)
        return std::nullopt;
    auto refresh = query_value(*callback, "refreshToken");
    if (!refresh)
        return std::nullopt;
    return SignInTokens{std::move(*access), std::move(*refresh),
                        query_value(*callback, "isNewUser") == "true"};
}

} // namespace tovra::mac_login
