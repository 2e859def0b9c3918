#include "mac_login/completion.h"

#include "common/string_literal.h"
#include "mac_login/scripts.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace tovra::mac_login {

namespace {

constexpr const char* kCancelled = "Login was cancelled.";
constexpr const char* kFailed = "Login failed. Please try again or use your email.";
constexpr const char* kNotFinished = "Login did not finish. Please try again or use your email.";
constexpr const char* kPageChanged = "The Tovra page changed during login. Please try again.";

bool page_is_on_site(const platform::Window& window, const url::Url& start_url) {
    auto shown = window.url();
    if (!shown)
        return false;
    auto parsed = url::parse(*shown);
    return parsed && url::same_origin(*parsed, start_url);
}

} // namespace

std::string update_tokens_message(const SignInTokens& tokens, SignInProvider provider) {
    // nlohmann::json keeps object keys sorted by their bytes.
    nlohmann::json message{{"payload",
                            {{"accessToken", tokens.access_token},
                             {"isNewUser", tokens.is_new_user},
                             {"method", provider_word(provider)},
                             {"refreshToken", tokens.refresh_token}}},
                           {"type", "updateTokens"}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string login_completion_script(const url::Url& start_url, const std::string& message,
                                    std::optional<std::string_view> api_address) {
    const std::string origin = string_literal(start_url.origin().serialize());
    const std::string_view api = api_address.value_or(api_base());
    const std::array<std::pair<std::string_view, std::string_view>, 3> fills = {{
        {"__SITE_ORIGIN__", origin},
        {"__UPDATE_TOKENS_MESSAGE__", message},
        {"__API_BASE__", api},
    }};
    // One pass over the script: text that was filled in is never searched
    // again, so a token that reads like a placeholder stays a token.
    std::string_view script = LOGIN_COMPLETION_SCRIPT;
    std::string out;
    out.reserve(script.size() + message.size() + 2 * origin.size() + api.size());
    size_t at = 0;
    while (at < script.size()) {
        size_t next = script.find("__", at);
        if (next == std::string_view::npos) {
            out.append(script.substr(at));
            break;
        }
        out.append(script.substr(at, next - at));
        bool filled = false;
        for (const auto& [placeholder, value] : fills) {
            if (script.substr(next, placeholder.size()) == placeholder) {
                out.append(value);
                at = next + placeholder.size();
                filled = true;
                break;
            }
        }
        if (!filled) {
            out.append("__");
            at = next + 2;
        }
    }
    return out;
}

void finish_native_sign_in(WebAuthOutcome outcome) {
    const platform::Application& app = outcome.app;
    // From here on a new sign-in can start, whatever became of this one.
    take_active_sign_in();

    if (!outcome.callback_url) {
        show_login_error(app, outcome.cancelled ? kCancelled : kFailed);
        return;
    }
    auto tokens = read_callback(*outcome.callback_url);
    if (!tokens) {
        show_login_error(app, kNotFinished);
        return;
    }

    auto window = app.get_window(MAIN_WINDOW_LABEL);
    if (!window)
        return;
    if (!page_is_on_site(*window, outcome.start_url)) {
        show_login_error(app, kPageChanged);
        return;
    }
    std::string message = update_tokens_message(*tokens, outcome.provider);
    if (!window->eval(login_completion_script(outcome.start_url, message))) {
        show_login_error(app, kPageChanged);
        return;
    }
    (void)window->set_focus();
}

} // namespace tovra::mac_login
