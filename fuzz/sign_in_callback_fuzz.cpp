// Fuzzes the reader of the sign-in callback URL, which the web-authentication
// session hands over from whatever page the provider's sign-in ended on.
// Tokens it reads are never empty, are UTF-8 text (they go into a message
// for the page), come from a "tovra://auth/callback" URL, and read back the
// same from a callback built from them.

#include "check.h"
#include "common/text.h"
#include "common/url.h"
#include "mac_login/callback.h"

#include <cstdint>
#include <string>
#include <string_view>

using tovra::fuzz::check;
using tovra::url::EncodeSet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto tokens = tovra::mac_login::read_callback(input);
    if (!tokens)
        return 0;
    check(!tokens->access_token.empty() && !tokens->refresh_token.empty());
    check(tovra::is_valid_utf8(tokens->access_token) &&
          tovra::is_valid_utf8(tokens->refresh_token));

    const auto url = tovra::url::parse(input);
    check(url.ok() && url->scheme() == "tovra" && url->host() == "auth" &&
          url->pathname() == "/callback");

    std::string built =
        "tovra://auth/callback?accessToken=" +
        tovra::url::percent_encode(tokens->access_token, EncodeSet::Component) +
        "&refreshToken=" + tovra::url::percent_encode(tokens->refresh_token, EncodeSet::Component);
    if (tokens->is_new_user)
        built += "&isNewUser=true";
    const auto again = tovra::mac_login::read_callback(built);
    check(again && again->access_token == tokens->access_token &&
          again->refresh_token == tokens->refresh_token &&
          again->is_new_user == tokens->is_new_user);
    return 0;
}
