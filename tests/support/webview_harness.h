#pragma once

// A real WebKitGTK web view in a GTK window, for testing the app's page
// scripts as WebKit runs them. It works on WebKitGTK directly rather than
// through the platform layer, so a fault shows up in the page script under
// test and not in the layer. Tests need a display: run them under
// `xvfb-run -a`.
//
// Every wait takes a deadline and ends with a failure that says what it was
// waiting for, so a broken page never hangs a test.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tovra::test {

using std::chrono::milliseconds;

struct WebViewOptions {
    int width = 800;
    int height = 600;
    // Run at document start in the top frame only, before the page's own
    // scripts, as the app's init script is.
    std::string user_script;
    // The scheme that serve_directory() and serve() answer; registered as
    // secure, as the app's own scheme is.
    std::string scheme = "tovra-app";
    // Ask pages for the dark appearance (prefers-color-scheme: dark).
    bool dark = false;
};

class WebViewHarness {
  public:
    static Result<std::unique_ptr<WebViewHarness>> create(WebViewOptions options = {});
    ~WebViewHarness();
    WebViewHarness(const WebViewHarness&) = delete;
    WebViewHarness& operator=(const WebViewHarness&) = delete;

    // Answers scheme requests with the files under `folder`.
    void serve_directory(std::string folder);
    // Answers scheme requests for `path` (starting with "/") with `body`;
    // takes precedence over the folder.
    void serve(std::string path, std::string body, std::string content_type = "text/html");
    // An address on the custom scheme, e.g. url("/index.html").
    std::string url(std::string_view path) const;

    // Starts loading; does not wait. Use wait_for() for what the test needs.
    void load(const std::string& uri);

    // Evaluates an expression in the page's main world and returns its value
    // as JSON text ("null" for undefined), or the exception as an error.
    Result<std::string> eval(std::string_view js, milliseconds deadline = milliseconds(5000));
    // Runs `body` as the body of an async function (it may `await` and must
    // `return` its value) and returns the settled value as JSON text.
    Result<std::string> call_async(std::string_view body,
                                   milliseconds deadline = milliseconds(10000));
    // As eval() and call_async(), with the value parsed, ready for a test to
    // compare with what it expects.
    Result<nlohmann::json> eval_json(std::string_view js,
                                     milliseconds deadline = milliseconds(5000));
    Result<nlohmann::json> call_async_json(std::string_view body,
                                           milliseconds deadline = milliseconds(10000));
    // Evaluates `js_condition` until it is true, iterating the main loop in
    // between; fails at the deadline with the condition and the last value.
    Result<void> wait_for(std::string_view js_condition, milliseconds deadline);
    // Iterates the main loop until `done()` is true; fails at the deadline.
    Result<void> wait_until(const std::function<bool()>& done, milliseconds deadline,
                            std::string_view what);

    // The view's current address.
    std::string uri() const;
    // Every address the main frame was asked to navigate to, in order: loads
    // from load() and navigations of the page's own, before any request.
    const std::vector<std::string>& navigations() const { return m_navigations; }
    // Every address whose load finished (WEBKIT_LOAD_FINISHED).
    const std::vector<std::string>& finished_loads() const { return m_finished; }
    // Requests the custom scheme received, by path.
    const std::vector<std::string>& scheme_requests() const { return m_scheme_requests; }

    WebKitWebView* view() const { return m_view; }

  private:
    explicit WebViewHarness(WebViewOptions options);
    void answer(void* request);

    struct Served {
        std::string body;
        std::string content_type;
    };

    WebViewOptions m_options;
    WebKitWebContext* m_context = nullptr;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::string m_folder;
    std::map<std::string, Served, std::less<>> m_served;
    std::vector<std::string> m_navigations;
    std::vector<std::string> m_finished;
    std::vector<std::string> m_scheme_requests;
};

// Sends a key press and release through GTK to the focused widget of the
// widget's window, as the keyboard would (`keyval` as the keyboard reports
// it: upper case with Shift; `modifiers` a GdkModifierType). False when no
// key of the keyboard makes `keyval`, or the window is not realised.
bool send_key(GtkWidget* widget, unsigned keyval, unsigned modifiers = 0);

} // namespace tovra::test
