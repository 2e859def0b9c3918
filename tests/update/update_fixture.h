#pragma once

// Shared pieces of the update tests: scratch folders, the real minisign
// tool, small archives written with libarchive, and the stand-in feed
// (tests/support/standin/feed_server.py) with its test CA.

#include "common/http.h"
#include "common/result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovra::update::test {

namespace fs = std::filesystem;

class ScratchFolder {
  public:
    ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644));

// Runs a program with its arguments, its output discarded; answers its exit
// status (or -1).
int run(const std::vector<std::string>& argv);

std::string base64(std::string_view bytes);

// A minisign key pair made with the real tool, without a password.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
    // The Base64 of the public-key file, as the build configuration holds it.
    std::string public_base64() const;
};
KeyPair make_key_pair(const fs::path& folder, const std::string& name);

enum class SignMode { Prehashed, Legacy };
// Signs the file with the real tool; answers the signature file's text.
std::string sign_file(const KeyPair& key, const fs::path& file, const std::string& trusted_comment,
                      SignMode mode = SignMode::Prehashed);

// One entry of a test archive.
struct Entry {
    std::string path;
    enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo } kind = Kind::File;
    std::string content; // a file's bytes, or a link's target
    unsigned mode = 0644;
};
// Writes a tar archive of the entries, gzip-compressed unless told not to.
void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool gzip = true);

// A small bundle's entries: Tovra.app/Contents/{Info.plist,MacOS/Tovra} and a
// marker file saying which release it is.
std::vector<Entry> bundle_entries(const std::string& release);
// Makes that bundle as a folder (the running application's bundle).
void make_bundle(const fs::path& bundle, const std::string& release);
// Every path below the folder with its kind and content, for comparisons.
std::string describe_tree(const fs::path& folder);

// The stand-in feed for one test, over https with a CA made for it.
class FeedStandIn {
  public:
    explicit FeedStandIn(bool with_http = false);
    FeedStandIn(const FeedStandIn&) = delete;
    FeedStandIn& operator=(const FeedStandIn&) = delete;
    ~FeedStandIn();

    bool running() const { return m_pid > 0 && !m_url.empty(); }
    // https://127.0.0.1:<port>, and the plain http twin when asked for.
    const std::string& url() const { return m_url; }
    const std::string& http_url() const { return m_http_url; }
    std::string manifest_url() const { return m_url + "/tovra-assets/desktop/latest.json"; }
    std::string package_url(const std::string& name) const { return m_url + "/packages/" + name; }
    const std::string& ca_file() const { return m_ca; }

    // Sets an answer: `route` is "manifest" or "package/<name>", `query`
    // the rest ("status=404", "mode=slow&ms=50", "file=/path").
    void set(const std::string& route, std::string_view body, const std::string& query = "");
    void redirect(const std::string& path, const std::string& to);
    // The recorded requests for a path, oldest first.
    nlohmann::json requests(const std::string& path) const;

  private:
    Result<http::Response> control(const std::string& method, const std::string& target,
                                   std::string_view body = {}) const;

    ScratchFolder m_tls;
    pid_t m_pid = -1;
    std::string m_url;
    std::string m_http_url;
    std::string m_ca;
    std::optional<http::Client> m_client;
};

// A recorded request's header, its name compared without case.
std::optional<std::string> header_of(const nlohmann::json& request, std::string_view name);

} // namespace tovra::update::test
