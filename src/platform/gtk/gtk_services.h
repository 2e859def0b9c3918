#pragma once

// The GTK backend's services for the application: dialogs, the opener, the
// download-finished signal and sign-in windows, and the website-data store
// its web contexts share. Private to the backend.

#include "platform/application.h"
#include "platform/gtk/gobject_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovra::platform::gtk {

class GtkApp;

class GtkDialogs final : public Dialogs {
  public:
    explicit GtkDialogs(GtkApp& app) : m_app(app) {}
    void show_message(MessageDialog dialog, std::function<void(bool)> on_answer) override;
    // Main thread: the dialogs on screen, oldest first.
    std::vector<GtkWidget*>& open_dialogs() { return m_open; }

  private:
    GtkApp& m_app;
    std::vector<GtkWidget*> m_open;
};

// A website-data manager that keeps its data, cache and cookies under
// `base` ("data", "cache", "cookies.sqlite"), readable by their owner only,
// with cookies that outlive the process. TLS errors fail the load, so that
// the extra CA file can be consulted.
GObjectPtr<WebKitWebsiteDataManager> make_private_data_manager(const std::string& base);

// The web context's "download-started" handler: the download goes to the
// hook of the window whose view started it (`app` is the GtkApp).
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer app);

class GtkOpener final : public Opener {
  public:
    Result<void> open_url(const std::string& url) override;
    void reveal_item(const std::string& path, std::function<void(Result<void>)> on_done) override;
};

// Adds finished downloads to the desktop's recently-used list.
class GtkDownloadSignal final : public DownloadSignal {
  public:
    void post_finished(const std::string& path) override;
};

// Sign-in windows over the application's windows (gtk_web_auth.cpp).
class GtkWebAuth final : public WebAuthService {
  public:
    explicit GtkWebAuth(GtkApp& app) : m_app(app) {}
    std::shared_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                           WebAuthCompletion on_complete) override;

    // Main thread: the web context that non-ephemeral sessions share, with
    // a persistent store of its own apart from the windows'; made on first
    // use, null when it cannot be made.
    WebKitWebContext* persistent_context();

  private:
    GtkApp& m_app;
    GObjectPtr<WebKitWebContext> m_persistent_context;
};

} // namespace tovra::platform::gtk
