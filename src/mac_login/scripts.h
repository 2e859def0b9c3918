#pragma once

// The page script of a finished sign-in, embedded from login_completion.js
// at build time.

#include <string_view>

namespace tovra::mac_login {

extern const std::string_view LOGIN_COMPLETION_SCRIPT;

} // namespace tovra::mac_login
