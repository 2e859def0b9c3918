#include "download/downloads.h"

#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "common/url.h"
#include "notify/notifications.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace tovra::download {

namespace fs = std::filesystem;

PendingDownloads& PENDING_DOWNLOADS = *new PendingDownloads;
DownloadIds& DOWNLOAD_IDS = *new DownloadIds;

void PendingDownloads::append(PendingDownload download) {
    std::lock_guard lock(m_mutex);
    if (m_records.size() > MAX_PENDING_DOWNLOADS)
        m_records.erase(m_records.begin());
    m_records.push_back(std::move(download));
}

void PendingDownloads::redirect(const std::string& url, const fs::path& from, fs::path to) {
    std::lock_guard lock(m_mutex);
    auto it =
        std::find_if(m_records.rbegin(), m_records.rend(), [&](const PendingDownload& record) {
            return record.url == url && record.destination == from;
        });
    if (it != m_records.rend()) {
        it->destination = std::move(to);
        return;
    }
    if (m_records.size() > MAX_PENDING_DOWNLOADS)
        m_records.erase(m_records.begin());
    m_records.push_back({url, std::move(to)});
}

std::optional<PendingDownload> PendingDownloads::take(const std::string& url) {
    std::lock_guard lock(m_mutex);
    if (m_records.empty())
        return std::nullopt;
    auto it = std::find_if(m_records.begin(), m_records.end(),
                           [&](const PendingDownload& record) { return record.url == url; });
    if (it == m_records.end())
        it = m_records.begin();
    PendingDownload taken = std::move(*it);
    m_records.erase(it);
    return taken;
}

size_t PendingDownloads::size() const {
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

void DownloadIds::insert(const std::string& id, FinishedDownload download) {
    std::lock_guard lock(m_mutex);
    if (m_entries.size() > MAX_DOWNLOAD_IDS)
        m_entries.clear();
    m_entries.insert_or_assign(id, std::move(download));
}

std::optional<FinishedDownload> DownloadIds::find(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

size_t DownloadIds::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

namespace {

// The last component of `path` when it is an ordinary name in UTF-8, else
// "download".
std::string file_name_of(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return "download";
    return name;
}

constexpr size_t kMaxNameBytes = platform::DOWNLOAD_NAME_MAX;

// The longest prefix of `text` of at most `bytes` bytes that ends on a
// character boundary of its UTF-8.
std::string_view utf8_prefix(std::string_view text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The name made of the stem, the counter part and the extension part, the
// stem shortened when the whole would be longer than a file name may be.
std::string candidate_name(std::string_view stem, std::string_view counter,
                           std::string_view extension) {
    // An extension that leaves no room is no extension: the whole name is
    // shortened instead.
    std::string whole;
    if (extension.size() + counter.size() >= kMaxNameBytes) {
        whole = std::string(stem) + std::string(extension);
        stem = whole;
        extension = {};
    }
    size_t room = kMaxNameBytes - counter.size() - extension.size();
    std::string name(utf8_prefix(stem, room));
    name += counter;
    name += extension;
    return name;
}

// The link itself is looked at, not what it points to: the file is created
// exclusively and never through a link, so a dangling link is no free name.
bool anything_at(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Both events of one download carry the same text, so either form would
// match; the parsed form is what a record keeps.
std::string url_text(const std::string& raw) {
    auto parsed = url::parse(raw);
    return parsed ? parsed->href() : raw;
}

void requested(const platform::Application& app, platform::DownloadEvent& event) {
    auto folder = app.download_dir();
    if (folder)
        event.destination = unique_download_path(*folder, event.destination).string();
    if (event.taken)
        PENDING_DOWNLOADS.redirect(url_text(event.url), *event.taken, event.destination);
    else
        PENDING_DOWNLOADS.append({url_text(event.url), event.destination});
}

void finished(const platform::Application& app, const platform::DownloadEvent& event) {
    // No record belongs to a download that never had a destination; taking
    // one would report another download, still running, as failed. It is
    // reported without a file name ("download").
    std::optional<PendingDownload> record;
    if (event.had_destination)
        record = PENDING_DOWNLOADS.take(url_text(event.url));
    fs::path path;
    if (event.path)
        path = *event.path;
    else if (record)
        path = record->destination;
    else if (event.had_destination)
        return;

    if (event.success && !path.empty() && is_valid_utf8(path.string()))
        app.download_signal().post_finished(path.string());

    std::string id = random_hex(8);
    std::string name = file_name_of(path);
    DOWNLOAD_IDS.insert(id, {path, event.success});

    auto window = app.get_window("main");
    if (!window) {
        notify_download_done(app, id);
        return;
    }
    auto visible = window->is_visible();
    bool in_front = visible && *visible;
    if (in_front) {
        auto focused = window->is_focused();
        in_front = focused && *focused;
    }
    if (!in_front) {
        notify_download_done(app, id);
        return;
    }

    std::string script = download_done_script(id, name, event.success);
    window = app.get_window("main");
    if (!window || !window->eval(script))
        notify_download_done(app, id);
}

} // namespace

fs::path unique_download_path(const fs::path& folder, const fs::path& proposed) {
    std::string name = file_name_of(proposed);
    std::string stem = name;
    std::string extension;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    fs::path candidate = folder / candidate_name(stem, "", extension);
    for (uint64_t n = 1; anything_at(candidate); ++n)
        candidate = folder / candidate_name(stem, " (" + std::to_string(n) + ")", extension);
    return candidate;
}

bool handle_download(const platform::Application& app, platform::DownloadEvent& event) {
    if (event.kind == platform::DownloadEventKind::Requested)
        requested(app, event);
    else
        finished(app, event);
    return true;
}

std::string download_done_script(const std::string& id, const std::string& name, bool ok) {
    nlohmann::ordered_json done{{"id", id}, {"name", name}, {"ok", ok}};
    return "(window.__tovraDownloadDone || ((d) => { location.href = 'tovra-download:notify/' + "
           "d.id }))(" +
           done.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

void notify_download_done(const platform::Application& app, const std::string& id) {
    auto download = DOWNLOAD_IDS.find(id);
    if (!download)
        return;
    PendingNotification request;
    request.title = download->ok ? "Download complete" : "Download failed";
    request.body = file_name_of(download->path);
    if (download->ok)
        request.file = download->path;
    show_notification(app, std::move(request));
}

void reveal_download(const platform::Application& app, const fs::path& path) {
    app.opener().reveal_item(path.string(), [](Result<void> shown) {
        if (!shown)
            report("could not show the file", shown.error().message);
    });
}

} // namespace tovra::download
