#pragma once

// The end of a native sign-in: the outcome checked, the callback's tokens
// handed to the site's page in the main window.

#include "common/url.h"
#include "mac_login/callback.h"
#include "mac_login/sign_in.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra::mac_login {

// Main thread: ends the running sign-in and hands its tokens to the page, or
// tells the user why it cannot.
void finish_native_sign_in(WebAuthOutcome outcome);

// The message for the page, as compact JSON with its keys in byte order.
std::string update_tokens_message(const SignInTokens& tokens, SignInProvider provider);

// The page script that merges the guest profile (at the compiled-in account
// API, or at `api_address` when given) and posts the message.
std::string login_completion_script(const url::Url& start_url, const std::string& message,
                                    std::optional<std::string_view> api_address = std::nullopt);

} // namespace tovra::mac_login
