#include "platform/gtk/gtk_testing.h"

#include "platform/gtk/gtk_app.h"

#include <memory>

namespace tovra::platform::gtk::testing {

namespace {

GtkApp& gtk_app_of(const Application& app) {
    return static_cast<GtkApp&>(app.impl());
}
GtkWin& gtk_win_of(const Window& window) {
    return static_cast<GtkWin&>(window.impl());
}

struct ScriptResult {
    bool done = false;
    std::optional<Result<std::string>> result;
};

void on_script_done(GObject* view, GAsyncResult* async, gpointer data) {
    std::unique_ptr<std::shared_ptr<ScriptResult>> slot(
        static_cast<std::shared_ptr<ScriptResult>*>(data));
    auto& state = **slot;
    state.done = true;
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
    if (!value) {
        state.result.emplace(make_error(error ? error->message : "the script failed"));
        return;
    }
    g_autofree gchar* json = jsc_value_to_json(value, 0);
    state.result.emplace(std::string(json ? json : "null"));
}

} // namespace

int run_until_exit(const Application& app, RunEventHandler on_event) {
    return gtk_app_of(app).run_loop(std::move(on_event), true);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

Result<std::string> run_script(const Window& window, const std::string& body,
                               std::chrono::milliseconds deadline) {
    auto& win = gtk_win_of(window);
    if (win.destroyed())
        return make_error("the window is closed");
    return run_script_in_view(win.view(), body, deadline);
}

Result<std::string> run_script_in_view(WebKitWebView* view, const std::string& body,
                                       std::chrono::milliseconds deadline) {
    // The view stays alive until the answer is in, even if its window goes.
    g_object_ref(view);
    auto state = std::make_shared<ScriptResult>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        on_script_done, new std::shared_ptr<ScriptResult>(state));
    bool finished = pump_until([&] { return state->done; }, deadline);
    g_object_unref(view);
    if (!finished)
        return make_error("the script did not finish in time");
    return std::move(*state->result);
}

bool wait_for_load(const Window& window, std::chrono::milliseconds deadline) {
    auto& win = gtk_win_of(window);
    return pump_until(
        [&] {
            return win.destroyed() ||
                   (!webkit_web_view_is_loading(win.view()) && webkit_web_view_get_uri(win.view()));
        },
        deadline);
}

namespace {

// The first button under `widget` (its internal children included) with the
// style class "close".
GtkWidget* find_close_button(GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget) &&
        gtk_style_context_has_class(gtk_widget_get_style_context(widget), "close"))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer out) {
            auto* result = static_cast<GtkWidget**>(out);
            if (!*result)
                *result = find_close_button(child);
        },
        &found);
    return found;
}

} // namespace

Result<WindowFacts> window_facts(const Window& window) {
    auto& win = gtk_win_of(window);
    if (win.destroyed())
        return make_error("the window is closed");
    WindowFacts facts;
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(win.view()), &allocation);
    facts.content =
        Size{static_cast<double>(allocation.width), static_cast<double>(allocation.height)};
    const char* title = gtk_window_get_title(win.toplevel());
    facts.title = title ? title : "";
    facts.mapped = gtk_widget_get_mapped(GTK_WIDGET(win.toplevel()));
    GtkWidget* titlebar = gtk_window_get_titlebar(win.toplevel());
    facts.header_bar_is_titlebar =
        titlebar && titlebar == win.header_bar() && GTK_IS_HEADER_BAR(titlebar);
    if (facts.header_bar_is_titlebar) {
        GtkHeaderBar* bar = GTK_HEADER_BAR(titlebar);
        const char* bar_title = gtk_header_bar_get_title(bar);
        const char* subtitle = gtk_header_bar_get_subtitle(bar);
        GtkWidget* custom = gtk_header_bar_get_custom_title(bar);
        bool custom_empty = custom && GTK_IS_CONTAINER(custom);
        if (custom_empty) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(custom));
            custom_empty = children == nullptr;
            g_list_free(children);
        }
        facts.header_bar_shows_no_text =
            (!bar_title || !*bar_title) && (!subtitle || !*subtitle) && custom_empty;
        GtkWidget* close = find_close_button(titlebar);
        GtkWidget* image = close ? gtk_bin_get_child(GTK_BIN(close)) : nullptr;
        if (image && GTK_IS_IMAGE(image) &&
            gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
            const gchar* icon = nullptr;
            gtk_image_get_icon_name(GTK_IMAGE(image), &icon, nullptr);
            facts.close_icon = icon ? icon : "";
        }
    }
    facts.title_bar_color = win.title_bar_color();
    facts.has_menu_bar = false;
    GList* children =
        gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(win.toplevel()))));
    for (GList* child = children; child; child = child->next)
        facts.has_menu_bar = facts.has_menu_bar || GTK_IS_MENU_BAR(child->data);
    g_list_free(children);
    return facts;
}

bool click_title_bar_close(const Window& window) {
    auto& win = gtk_win_of(window);
    if (win.destroyed() || !win.header_bar())
        return false;
    GtkWidget* close = find_close_button(win.header_bar());
    if (!close)
        return false;
    gtk_button_clicked(GTK_BUTTON(close));
    return true;
}

GObject* window_style(const Window& window) {
    return G_OBJECT(gtk_win_of(window).window_css());
}

void resize_toplevel(const Window& window, int width, int height) {
    auto& win = gtk_win_of(window);
    if (!win.destroyed())
        gtk_window_resize(win.toplevel(), width, height);
}

GtkWidget* toplevel(const Window& window) {
    auto& win = gtk_win_of(window);
    return win.destroyed() ? nullptr : GTK_WIDGET(win.toplevel());
}

void request_close(const Window& window) {
    gtk_win_of(window).request_close();
}

void save_window_states(const Application& app) {
    gtk_app_of(app).save_window_states();
}

bool activate_menu_item(const Application& app, const std::string& id) {
    return gtk_app_of(app).activate_menu_item(id);
}

bool activate_standard_item(const Application& app, StandardItem item) {
    return gtk_app_of(app).activate_standard_item(item);
}

size_t open_dialog_count(const Application& app) {
    return gtk_app_of(app).gtk_dialogs().open_dialogs().size();
}

bool answer_dialog(const Application& app, bool first) {
    auto& open = gtk_app_of(app).gtk_dialogs().open_dialogs();
    if (open.empty())
        return false;
    gtk_dialog_response(GTK_DIALOG(open.front()), first ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return true;
}

} // namespace tovra::platform::gtk::testing
