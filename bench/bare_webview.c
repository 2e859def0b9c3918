/* The yardstick for the start-up benchmark: the least a WebKitGTK program
 * does to show one page in one window of the app's size. */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_destroy(GtkWidget *widget, gpointer data) {
    (void)widget;
    (void)data;
    gtk_main_quit();
}

int main(int argc, char **argv) {
    if (argc < 2) {
        g_printerr("usage: bare_webview URL [USER-SCRIPT]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    /* gtk_init has already taken out the options it knows, so argc counts only what is left. */
    if (argc > 2) {
        gchar *script = NULL;
        if (g_file_get_contents(argv[2], &script, NULL, NULL)) {
            /* The two NULL lists set no URL limits, so the script runs in the top frame of
               whatever page loads. */
            WebKitUserScript *user = webkit_user_script_new(
                script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
            webkit_user_content_manager_add_script(content, user);
            /* The manager keeps its own reference and the script its own copy of the source, so
               both can be released here. */
            webkit_user_script_unref(user);
            g_free(script);
        }
    }
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    /* Without this handler, closing the window would leave gtk_main running and the process alive. */
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
    /* This only starts the load; it proceeds once gtk_main runs. */
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
