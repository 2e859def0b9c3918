// The web-process half of the GTK backend. WebKit loads it into every web
// process of the application's web context.
//
// Pages that the UI process names as a window's own (page_protocol.h) get,
// in their top frame and at the start of every document, the bridge and
// then the window's initialization script. Every other page (a pop-up,
// whatever its opener) and every sub-frame gets nothing. A bridge call
// travels to the UI process as a user message of its page, so the UI
// process knows the view that sent it, with the address of the document
// that made it; the UI process checks it and answers.

#include "platform/gtk/page_extension/bridge.h"
#include "platform/gtk/page_protocol.h"

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace protocol = tovra::platform::gtk::page_protocol;
using tovra::platform::gtk::page_extension::BRIDGE_SCRIPT;

struct Page {
    std::string script;
    // Counts the documents of the page's top frame, so that a sender kept
    // from an earlier document is known for what it is.
    uint64_t document = 0;
    // The page's top frame, once it has had a document; cleared by GLib
    // when the frame goes.
    WebKitFrame* frame = nullptr;
};

// One per web process, for as long as the process lives.
struct Extension {
    WebKitWebExtension* extension = nullptr;
    std::map<guint64, Page> pages;
};

Extension* g_extension = nullptr;

// What one document's native sender needs to know.
struct Sender {
    guint64 page_id = 0;
    uint64_t document = 0;
};

// A call on its way to the UI process: the promise's settle functions.
struct PendingCall {
    JSCValue* resolve;
    JSCValue* reject;
    ~PendingCall() {
        g_object_unref(resolve);
        g_object_unref(reject);
    }
};

void report_exception(JSCContext* context, const char* what) {
    JSCException* exception = jsc_context_get_exception(context);
    if (!exception)
        return;
    g_autofree char* report = jsc_exception_report(exception);
    g_printerr("%s: %s\n", what, report ? report : "an exception");
    jsc_context_clear_exception(context);
}

void call_with(JSCValue* function, JSCValue* argument) {
    g_autoptr(JSCValue) ignored =
        jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    report_exception(jsc_value_get_context(function), "bridge");
}

void reject_with(JSCValue* reject, const char* text) {
    g_autoptr(JSCValue) reason = jsc_value_new_string(jsc_value_get_context(reject), text);
    call_with(reject, reason);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    g_autoptr(GError) error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        reject_with(call->reject, error ? error->message : "the application did not answer");
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        reject_with(call->reject, "the application's answer is malformed");
    } else {
        gboolean ok = FALSE;
        const char* text = nullptr;
        g_variant_get(parameters, "(b&s)", &ok, &text);
        if (ok) {
            JSCContext* context = jsc_value_get_context(call->resolve);
            g_autoptr(JSCValue) value = jsc_value_new_from_json(context, text);
            jsc_context_clear_exception(context);
            if (!value)
                value = jsc_value_new_null(context);
            call_with(call->resolve, value);
        } else {
            reject_with(call->reject, text);
        }
    }
    g_object_unref(reply);
}

// The native sender behind invoke(): `message` is the call as JSON text.
void post(const char* message, JSCValue* resolve, JSCValue* reject, gpointer data) {
    const auto* sender = static_cast<const Sender*>(data);
    auto page_entry = g_extension->pages.find(sender->page_id);
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension->extension, sender->page_id);
    if (page_entry == g_extension->pages.end() || !page || !page_entry->second.frame ||
        page_entry->second.document != sender->document) {
        reject_with(reject, "the document that made this call is gone");
        return;
    }
    // The document's own address: the top frame's committed document, not
    // an address the frame is still on its way to.
    const char* address = webkit_frame_get_uri(page_entry->second.frame);
    WebKitUserMessage* call = webkit_user_message_new(
        protocol::kInvoke, g_variant_new("(ss)", message ? message : "", address ? address : ""));
    auto* pending =
        new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(page, call, nullptr, on_reply, pending);
}

void install_bridge(JSCContext* context, guint64 page_id, uint64_t document) {
    g_autoptr(JSCValue) maker = jsc_context_evaluate_with_source_uri(
        context, BRIDGE_SCRIPT.data(), static_cast<gssize>(BRIDGE_SCRIPT.size()),
        "tovra-app://localhost/bridge.js", 1);
    if (!maker || !jsc_value_is_function(maker)) {
        report_exception(context, "bridge");
        return;
    }
    g_autoptr(JSCValue) sender = jsc_value_new_function(
        context, nullptr, G_CALLBACK(post), new Sender{page_id, document},
        [](gpointer data) { delete static_cast<Sender*>(data); }, G_TYPE_NONE, 3, G_TYPE_STRING,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    call_with(maker, sender);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame))
        return;
    guint64 page_id = webkit_web_page_get_id(web_page);
    auto entry = g_extension->pages.find(page_id);
    if (entry == g_extension->pages.end())
        return;
    Page& page = entry->second;
    ++page.document;
    if (page.frame != frame) {
        if (page.frame)
            g_object_remove_weak_pointer(G_OBJECT(page.frame),
                                         reinterpret_cast<gpointer*>(&page.frame));
        page.frame = frame;
        g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&page.frame));
    }
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    install_bridge(context, page_id, page.document);
    if (page.script.empty())
        return;
    g_autoptr(JSCValue) ignored = jsc_context_evaluate_with_source_uri(
        context, page.script.data(), static_cast<gssize>(page.script.size()),
        "tovra-app://localhost/init.js", 1);
    report_exception(context, "page scripts");
}

gboolean on_page_message(WebKitWebPage* web_page, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != protocol::kPageScripts)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
        return FALSE;
    g_extension->pages[webkit_web_page_get_id(web_page)].script =
        g_variant_get_string(parameters, nullptr);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
    g_signal_connect(web_page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                               const GVariant* user_data) {
    g_extension = new Extension{extension, {}};
    // The GVariant API takes a non-const pointer for reading.
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::kInitDataType))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        guint64 page_id = 0;
        const char* script = nullptr;
        while (g_variant_iter_next(&iter, "{t&s}", &page_id, &script))
            g_extension->pages[page_id].script = script;
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
