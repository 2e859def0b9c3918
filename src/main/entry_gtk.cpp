// The program's entry point: the one place that picks the GTK backend.

#include "main/app.h"
#include "platform/gtk/gtk_backend.h"

int main() {
    tovra::platform::gtk::BackendOptions options;
    options.ca_file = TOVRA_CA_FILE;
    auto backend = tovra::platform::gtk::make_gtk_backend(options);
    tovra::run_app(*backend);
}
