// The program's entry point: the one place that picks the GTK backend.

#include "main/app.h"
#include "main/build_config.h"
#include "platform/gtk/gtk_backend.h"

int main() {
    tovra::platform::gtk::BackendOptions options;
    options.ca_file = tovra::build_config::CA_FILE;
    // The servers the pages talk to: the site itself, and the API that the
    // site calls.
    options.origins = {tovra::build_config::SITE_URL, tovra::build_config::API_BASE};
    auto backend = tovra::platform::gtk::make_gtk_backend(std::move(options));
    tovra::run_app(*backend);
}
