#pragma once

// The real platform backend: GTK 3, WebKitGTK 4.1 and GIO. Only the
// executable's entry point and the backend's own tests pick it.

#include "platform/builder.h"

#include <memory>
#include <string>
#include <vector>

namespace tovra::platform::gtk {

struct BackendOptions {
    // An extra CA bundle (PEM) whose certificates the web view trusts for
    // servers; empty for none.
    std::string ca_file;
    // The folder that holds the backend's web-process extension; empty for
    // the bundle's own, Contents/PlugIns/WebExtensions beside the
    // executable's Contents/MacOS.
    std::string web_extensions_dir;
    // The addresses of the servers that the app's pages use (the site, the
    // API). With a CA file, each https one whose certificate chain verifies
    // against it is trusted for all the pages' requests, sub-resources and
    // `fetch` included: a window's first load waits briefly for those checks.
    std::vector<std::string> origins;
};

std::unique_ptr<Backend> make_gtk_backend(BackendOptions options = {});

} // namespace tovra::platform::gtk
