#pragma once

// Downloads of the main window: a free name in the Downloads folder for each
// one, and, when it ends, the desktop's signal, a record under a fresh
// identifier and word to the user, through the page or a notification.

#include "platform/application.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovra::download {

// A requested download that has not finished yet.
struct PendingDownload {
    std::string url;
    std::filesystem::path destination;
};

inline constexpr size_t MAX_PENDING_DOWNLOADS = 50;

// Requested downloads, oldest first, under a mutex of their own.
class PendingDownloads {
  public:
    // Drops the oldest record first when more than MAX_PENDING_DOWNLOADS are
    // held.
    void append(PendingDownload download);
    // Points the newest record of `url` that goes to `from` at `to` instead
    // (a download whose chosen name was taken before its file was made);
    // appends a record when there is none.
    void redirect(const std::string& url, const std::filesystem::path& from,
                  std::filesystem::path to);
    // Takes out the first record for `url`, or else the oldest one.
    std::optional<PendingDownload> take(const std::string& url);
    size_t size() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<PendingDownload> m_records;
};

// What became of one finished download.
struct FinishedDownload {
    std::filesystem::path path;
    bool ok = false;
};

inline constexpr size_t MAX_DOWNLOAD_IDS = 200;

// Download identifier -> result, under a mutex of its own. Entries are never
// removed one by one: an insert that finds more than MAX_DOWNLOAD_IDS
// entries clears the map first.
class DownloadIds {
  public:
    void insert(const std::string& id, FinishedDownload download);
    std::optional<FinishedDownload> find(const std::string& id) const;
    size_t size() const;

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, FinishedDownload> m_entries;
};

// The process's tables. Never destroyed: detached threads may outlive main().
extern PendingDownloads& PENDING_DOWNLOADS;
extern DownloadIds& DOWNLOAD_IDS;

// The first path in `folder` that nothing exists at (a symbolic link, even
// a dangling one, counts as something), made from the last
// component of `proposed`: "report.pdf", then "report (1).pdf", … A
// component that is no ordinary name, or not UTF-8, becomes "download". A
// name longer than a download's file name may be (DOWNLOAD_NAME_MAX) has its
// stem shortened, on a character boundary, so that it keeps its extension
// and counter.
std::filesystem::path unique_download_path(const std::filesystem::path& folder,
                                           const std::filesystem::path& proposed);

// The main window's download hook. Main thread; always answers true.
bool handle_download(const platform::Application& app, platform::DownloadEvent& event);

// The script that hands a finished download to the page (compact JSON of
// the id, the file name and the outcome).
std::string download_done_script(const std::string& id, const std::string& name, bool ok);

// Shows the notification of a finished download; nothing for an unknown id.
void notify_download_done(const platform::Application& app, const std::string& id);

// Shows the file in the file manager.
void reveal_download(const platform::Application& app, const std::filesystem::path& path);

} // namespace tovra::download
