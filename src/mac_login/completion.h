#pragma once

// The end of a native sign-in: the outcome checked, the callback's tokens
// handed to the site's page in the main window.

#include "common/url.h"
#include "mac_login/sign_in.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra::mac_login {

// Main thread: ends the running sign-in and hands its tokens to the page, or
// tells the user why it cannot.
void finish_native_sign_in(WebAuthOutcome outcome);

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

// The message for the page, as compact JSON with its keys in byte order.
std::string update_tokens_message(const SignInTokens& tokens, SignInProvider provider);

// The page script that merges the guest profile (at the compiled-in account
// API, or at `api_address` when given) and posts the message.
std::string login_completion_script(const url::Url& start_url, const std::string& message,
                                    std::optional<std::string_view> api_address = std::nullopt);

} // namespace tovra::mac_login
