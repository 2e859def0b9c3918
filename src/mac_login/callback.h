#pragma once

// The callback URL a native sign-in ends with, and the tokens it carries. It
// comes from the web-authentication session, so from whatever page the
// provider's sign-in reached: it is outside input and read with care.

#include "common/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra::mac_login {

inline constexpr const char* CALLBACK_SCHEME = "tovra";

// The decoded value of the first query pair named `key`; absent when there
// is none or its value is empty.
std::optional<std::string> query_value(const url::Url& url, std::string_view key);

// The tokens of a sign-in callback.
struct SignInTokens {
    std::string access_token;
    std::string refresh_token;
    bool is_new_user = false;
};

// The tokens of "tovra://auth/callback?accessToken=…&refreshToken=…", or
// nothing for any other URL.
std::optional<SignInTokens> read_callback(std::string_view callback_url);

} // namespace tovra::mac_login
