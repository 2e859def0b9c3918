// The program's entry point: the one place that picks the GTK backend.

#include "main/app.h"
#include "platform/gtk/gtk_backend.h"

int main() {
    auto backend =
        tovra::platform::gtk::make_gtk_backend(tovra::platform::gtk::BackendOptions{TOVRA_CA_FILE});
    tovra::run_app(*backend);
}
