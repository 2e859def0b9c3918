/*
 * Shows message dialogs, opens addresses and files with the desktop's handlers, and records
 * finished downloads. A dialog is built in a task posted to the application; its response and
 * destroy signals share one answer record, which reports the first of them. Revealing a file is a
 * chain of asynchronous steps: the session bus, a file manager's ShowItems and, if either fails,
 * the default handler for the containing folder. One heap-allocated request travels down that
 * chain, and the step that ends it reports the result.
 */
#include "platform/gtk/gtk_app.h"

#include "common/thread.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

namespace tovra::platform::gtk {

namespace {

// The answer of one dialog on screen, owned by the dialog's signal closure.
struct DialogAnswer {
    // Weak, so a dialog on screen does not keep the application alive. Once the application is
    // gone the list is left alone, but the callback still runs.
    std::weak_ptr<GtkApp> app;
    std::function<void(bool)> on_answer;
    bool answered = false;

    // Both signals of a dialog end here, and the first call wins. Pressing OK delivers true; the
    // handler then destroys the dialog, whose destroy signal delivers false and is dropped by
    // `answered`.
    void deliver(GtkWidget* dialog, bool answer) {
        if (answered)
            return;
        answered = true;
        if (auto owner = app.lock()) {
            auto& open = owner->gtk_dialogs().open_dialogs();
            std::erase(open, dialog);
        }
        if (on_answer)
            spawn_detached([callback = std::move(on_answer), answer] { callback(answer); });
    }
};

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<DialogAnswer*>(data)->deliver(GTK_WIDGET(dialog), response == GTK_RESPONSE_OK);
    // Must come last: destroying the dialog runs on_dialog_destroy and releases the closure that
    // owns `data`.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_dialog_destroy(GtkWidget* dialog, gpointer data) {
    // Gone without an answer (its parent window closed): that is a no.
    static_cast<DialogAnswer*>(data)->deliver(dialog, false);
}

} // namespace

void GtkDialogs::show_message(MessageDialog message, std::function<void(bool)> on_answer) {
    // The posted task holds a strong reference, so the application outlives the wait. This needs
    // an application owned by a shared_ptr.
    auto app = m_app.shared_from_this();
    app->post([app, message = std::move(message), on_answer = std::move(on_answer)]() mutable {
        GtkWindow* parent = nullptr;
        if (message.parent_label) {
            if (auto window = app->get_window(*message.parent_label)) {
                auto& impl = static_cast<GtkWin&>(window->impl());
                // A label without a window, or a window already destroyed, gives a dialog without
                // a parent rather than an error.
                if (!impl.destroyed())
                    parent = impl.toplevel();
            }
        }
        bool custom = message.buttons.kind == MessageButtons::Kind::OkCancelCustom;
        // The text goes in as an argument, not as the format, so "50% done" is shown as written.
        GtkWidget* dialog = gtk_message_dialog_new(
            parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(message.kind),
            custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", message.message.c_str());
        if (custom) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons.cancel_label.c_str(),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons.ok_label.c_str(),
                                  GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
        // Shared by both handlers. Only the destroy connection carries the deleter, since that
        // signal comes last; a deleter on both would free the record twice.
        auto* answer = new DialogAnswer{app, std::move(on_answer), false};
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), answer, nullptr,
                              GConnectFlags(0));
        g_signal_connect_data(
            dialog, "destroy", G_CALLBACK(on_dialog_destroy), answer,
            [](gpointer p, GClosure*) { delete static_cast<DialogAnswer*>(p); }, GConnectFlags(0));
        app->gtk_dialogs().open_dialogs().push_back(dialog);
        // Shown without waiting: the answer arrives through the response.
        gtk_widget_show(dialog);
    });
}

Result<void> GtkOpener::open_url(const std::string& url) {
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return make_error(error ? error->message : "no handler opened " + url);
    return {};
}

namespace {

// One request to show a file, carried through the asynchronous calls.
struct RevealCall {
    std::string path;
    std::string uri;
    std::function<void(Result<void>)> on_done;
    // Why the file manager could not be used, kept so that a failed fallback can report both
    // causes.
    std::string bus_error;
};

void on_folder_opened(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back the ownership that release() gave to the callback data, so the request is freed
    // on either return.
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        call->on_done({});
        return;
    }
    call->on_done(make_error("cannot reveal " + call->path + ": " + call->bus_error + "; " +
                             (error ? error->message : "no handler for the folder")));
}

// No file manager that selects items: open the folder that holds the file.
void open_containing_folder(std::unique_ptr<RevealCall> call) {
    g_autoptr(GFile) file = g_file_new_for_path(call->path.c_str());
    g_autoptr(GFile) folder = g_file_get_parent(file);
    // The root folder has no parent, so nothing is left to open and the bus failure alone is
    // reported.
    if (!folder) {
        call->on_done(make_error("cannot reveal " + call->path + ": " + call->bus_error));
        return;
    }
    g_autofree gchar* folder_uri = g_file_get_uri(folder);
    g_app_info_launch_default_for_uri_async(folder_uri, nullptr, nullptr, on_folder_opened,
                                            call.release());
}

void on_items_shown(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        call->on_done({});
        return;
    }
    call->bus_error = error ? error->message : "no file manager answered";
    open_containing_folder(std::move(call));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
    if (!bus) {
        call->bus_error = error ? error->message : "no session bus";
        open_containing_folder(std::move(call));
        return;
    }
    GVariantBuilder items;
    // ShowItems takes an array of URIs and a string, hence "(ass)" below. g_variant_new consumes
    // the builder, so it needs no clearing.
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", call->uri.c_str());
    // The file manager may have to be started first: the default timeout.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, on_items_shown, call.release());
}

} // namespace

void GtkOpener::reveal_item(const std::string& path, std::function<void(Result<void>)> on_done) {
    std::error_code error;
    // The file must exist, and links are followed, so a link reveals its target in the target's
    // folder. A failure here is reported before this method returns; later outcomes arrive from a
    // callback.
    auto canonical = std::filesystem::canonical(path, error);
    if (error) {
        on_done(make_error("cannot resolve " + path + ": " + error.message()));
        return;
    }
    auto call = std::make_unique<RevealCall>();
    call->path = canonical.string();
    g_autoptr(GFile) file = g_file_new_for_path(call->path.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    call->uri = uri;
    call->on_done = std::move(on_done);
    // Asked without waiting: the main thread stays free while a file manager
    // starts.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, call.release());
}

void GtkDownloadSignal::post_finished(const std::string& path) {
    // The list's file lives in the user's data folder, which the recent
    // manager does not make when it is missing.
    g_mkdir_with_parents(g_get_user_data_dir(), 0700);
    // The recent manager takes a URI, not a path; GFile does the escaping, such as a space to %20.
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
}

} // namespace tovra::platform::gtk
