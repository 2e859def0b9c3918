#pragma once

// The extra CA file of the GTK backend: server certificates are verified
// against it, and the app's own https origins whose servers it vouches for
// are trusted in the web context before the app's pages load. Private to the
// backend.
//
// WebKit asks nobody when a sub-resource or a `fetch` meets a certificate
// that the system does not trust: the request just fails. Only a main-frame
// load reports the failure (load-failed-with-tls-errors), where the window
// consults verify(). So each https origin's server is checked ahead: a
// connection of our own takes its certificate, and a chain that verifies
// against the extra CA for that host and port is allowed for the host in the
// web context. TLS errors are never ignored: on that host WebKit accepts the
// very certificate allowed and no other.

#include "platform/gtk/gobject_ptr.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovra::platform::gtk {

class ExtraCa {
  public:
    // `origins` are the addresses whose servers the app's pages use; only
    // the https ones are checked.
    ExtraCa(std::string ca_file, std::vector<std::string> origins);
    // Stops the checks still running or planned.
    ~ExtraCa();
    ExtraCa(const ExtraCa&) = delete;
    ExtraCa& operator=(const ExtraCa&) = delete;

    // Main thread only, below.

    // Whether the chain of `certificate` verifies against the extra CA for
    // the server `host`:`port`; false when there is no CA file.
    bool verify(GTlsCertificate* certificate, const std::string& host, uint16_t port);

    // Starts checking the https origins, without blocking, and allows each
    // one that verifies in `context`. An origin that cannot be reached is
    // checked again later (sooner when the network changes), so that a start
    // without a connection recovers. Nothing happens without a CA file or an
    // https origin, or on a second call.
    void check_origins(WebKitWebContext* context);

    // Runs `load` once the first check of every origin has ended, or when
    // they have taken too long; at once when none is running. Loads run in
    // the order they were given.
    void after_first_checks(std::function<void()> load);

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

} // namespace tovra::platform::gtk
