// The web context's downloads, each handed to the hook of the window whose
// view started it.

#include "platform/gtk/gtk_app.h"

#include "common/log.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::platform::gtk {

namespace {

// One download on its way, owned by the WebKitDownload it belongs to.
struct DownloadTrack {
    DownloadHook hook;
    std::string url;
    std::string download_dir;
    // The hook was asked for a destination.
    bool asked = false;
    bool failed = false;
    // The empty file made to claim the destination, while it is ours.
    std::string claimed;
    dev_t claimed_device = 0;
    ino_t claimed_inode = 0;
};

// How often the hook is asked again when the name it chose is taken before
// the file is made: only a name that something keeps taking runs out.
constexpr int kMaxDestinationChoices = 100;

// Creates the destination exclusively, so that a download never replaces a
// file that exists, nor writes through a link planted there (a dangling one
// included). WebKit then moves the finished file over this empty one.
// Answers 0, or the errno of the create.
//
// WebKit's own exclusive mode is not enough: when its exclusive create finds
// the name taken, it fails the download and then deletes the file it found.
int claim_destination(DownloadTrack& track, const std::string& destination) {
    std::string folder = destination.substr(0, destination.rfind('/'));
    if (!folder.empty())
        g_mkdir_with_parents(folder.c_str(), 0755);
    int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno;
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        track.claimed = destination;
        track.claimed_device = status.st_dev;
        track.claimed_inode = status.st_ino;
    }
    close(fd);
    return 0;
}

// Removes the claimed file after a failure, but only while it is still the
// empty file this download made.
void release_claim(DownloadTrack& track) {
    if (track.claimed.empty())
        return;
    struct stat status {};
    if (lstat(track.claimed.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_dev == track.claimed_device && status.st_ino == track.claimed_inode &&
        status.st_size == 0)
        g_unlink(track.claimed.c_str());
    track.claimed.clear();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* track = static_cast<DownloadTrack*>(data);
    track->asked = true;
    DownloadEvent event;
    event.kind = DownloadEventKind::Requested;
    event.url = track->url;
    event.destination = suggested ? suggested : "";
    if (!track->hook(event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string destination;
    for (int choice = 1;; ++choice) {
        destination = event.destination;
        if (destination.find('/') == std::string::npos)
            destination = track->download_dir + "/" + destination;
        int error = claim_destination(*track, destination);
        if (error == 0)
            break;
        // A name taken since it was chosen (a file or a link put there) is
        // never written through: the hook chooses again, and it sees the
        // name taken now. Anything else fails the download, which is then
        // reported like any failed download.
        DownloadEvent again;
        again.kind = DownloadEventKind::Requested;
        again.url = track->url;
        again.destination = suggested ? suggested : "";
        again.taken = event.destination;
        if (error != EEXIST || choice == kMaxDestinationChoices || !track->hook(again) ||
            again.destination == event.destination) {
            report("tovra", "download not saved: cannot create " + destination + ": " +
                                std::strerror(error));
            webkit_download_cancel(download);
            return TRUE;
        }
        event = std::move(again);
    }
    // The only file WebKit may replace is the empty one claimed above.
    webkit_download_set_allow_overwrite(download, TRUE);
    g_autoptr(GFile) file = g_file_new_for_path(destination.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    webkit_download_set_destination(download, uri);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    // "failed" comes before "finished"; a cancel is a failure too.
    auto* track = static_cast<DownloadTrack*>(data);
    track->failed = true;
    release_claim(*track);
}

void on_download_finished(WebKitDownload*, gpointer data) {
    auto* track = static_cast<DownloadTrack*>(data);
    DownloadEvent event;
    event.kind = DownloadEventKind::Finished;
    event.url = track->url;
    event.success = !track->failed;
    // A connection that failed before any answer never reaches the choice
    // of a destination.
    event.had_destination = track->asked;
    track->hook(event);
}

} // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    // The web context reports the downloads of all its views; each belongs
    // to the hook of the window whose view started it.
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto window = view ? app->window_of_view(view) : nullptr;
    if (!window || !window->settings().on_download) {
        webkit_download_cancel(download);
        return;
    }
    auto* track = new DownloadTrack;
    track->hook = window->settings().on_download;
    WebKitURIRequest* request = webkit_download_get_request(download);
    track->url = request ? webkit_uri_request_get_uri(request) : "";
    auto downloads = app->download_dir();
    track->download_dir = downloads ? downloads.value() : ".";
    g_object_set_data_full(G_OBJECT(download), "tovra-download", track,
                           [](gpointer p) { delete static_cast<DownloadTrack*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), track);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), track);
}

} // namespace tovra::platform::gtk
