/*
 * Supplies the update tests with real inputs: scratch folders, minisign keys and signatures, tar
 * archives, bundle trees and a local feed server. The key and signature helpers start the minisign
 * program through run and work on the files it leaves. FeedStandIn runs the server as a child
 * process, learns its addresses from one line on a pipe, and from then on steers and queries it
 * with HTTP requests. Problems are usually recorded as gtest failures and the helper returns, so
 * one broken step can cause further failures in the calling test.
 */
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef TOVRA_SOURCE_DIR
#error "TOVRA_SOURCE_DIR must name the source tree"
#endif

namespace tovra::update::test {

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 5 ms for up to five seconds, so a child that was asked to stop can end by itself,
// and kills it after that. ECHILD means there is nothing left to collect. The last wait may block,
// since SIGKILL cannot be ignored.
void reap(pid_t pid) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

} // namespace

ScratchFolder::ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "tovra-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with a
    // terminating NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        ADD_FAILURE() << "mkdtemp failed";
    // Resolves symlinks in the temp folder's own path, so paths built from it compare equal to
    // resolved ones.
    m_path = fs::canonical(buffer.data());
}

ScratchFolder::~ScratchFolder() {
    // With an error code, remove_all reports a file system error instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

// A file that cannot be opened gives an empty string, just like an empty file, so a test that
// cares about existence must check it separately.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces old content. The mode is set after closing, so it
// applies exactly, whatever the umask, and a read-only mode does not hinder this write.
void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    fs::permissions(path, mode);
}

// Runs a program found on the PATH with its output discarded and waits for it. Returns the exit
// code, 127 when the program could not be started, or -1 when fork failed or a signal ended it.
int run(const std::vector<std::string>& argv) {
    // The list is built before fork, because the child of a threaded process should not allocate
    // memory. The pointers refer to the strings in argv and stay valid only as long as those do.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; without the retry, status would be read before the child
    // has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(std::string_view bytes) {
    // The length includes the terminator: 3 input bytes need 5 characters here, and 4 are
    // returned.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

// Encodes the whole public key file, comment line included, and reads it anew on each call.
std::string KeyPair::public_base64() const {
    return base64(read_file(public_file));
}

KeyPair make_key_pair(const fs::path& folder, const std::string& name) {
    KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
    // -W makes a key without a password, so neither this call nor later signing waits for input,
    // and -f replaces existing files.
    int status = run({"minisign", "-G", "-W", "-f", "-p", pair.public_file.string(), "-s",
                      pair.secret_file.string()});
    EXPECT_EQ(status, 0) << "minisign -G failed";
    return pair;
}

// Returns the text of the signature, which is written next to the signed file with .minisig added.
// Signing the same file again replaces it.
std::string sign_file(const KeyPair& key, const fs::path& file, const std::string& trusted_comment,
                      SignMode mode) {
    fs::path signature = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret_file.string(),
                                     "-m",       file.string(),  "-x", signature.string(),
                                     "-t",       trusted_comment};
    // -l asks for the legacy format, which signs the file content itself; without it the tool is
    // expected to sign a hash of the content.
    if (mode == SignMode::Legacy)
        argv.push_back("-l");
    EXPECT_EQ(run(argv), 0) << "minisign -S failed";
    return read_file(signature);
}

// Writes the entries in the given order, with paths and link targets passed on without any check
// here, so a test can build archives that ordinary packing would not produce.
void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool gzip) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip)
        archive_write_add_filter_gzip(a);
    // ASSERT returns only from this helper, so the calling test goes on unless it checks for a
    // fatal failure.
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed time keeps the entry headers independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
        case Entry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size must be known before the header is written, because tar stores it ahead of
            // the data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case Entry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case Entry::Kind::Hardlink:
            // A hard link is a regular entry that names its target and has no data; content holds
            // that target, as it does for a symlink.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case Entry::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case Entry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        // For links, content has already gone into the header, so only files with content have
        // data to write.
        if (e.kind == Entry::Kind::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and finishes the gzip stream.
    archive_write_close(a);
    archive_write_free(a);
}

// Lists each folder before what it contains. The release text appears in all three files, so an
// unpacked bundle shows which release it came from. It goes unescaped into a shell script and a
// plist, so it should stay plain, such as 1.0.0.
std::vector<Entry> bundle_entries(const std::string& release) {
    using Kind = Entry::Kind;
    return {
        {"Tovra.app/", Kind::Folder, "", 0755},
        {"Tovra.app/Contents/", Kind::Folder, "", 0755},
        {"Tovra.app/Contents/Info.plist", Kind::File, "<plist>" + release + "</plist>\n", 0644},
        {"Tovra.app/Contents/MacOS/", Kind::Folder, "", 0755},
        {"Tovra.app/Contents/MacOS/Tovra", Kind::File, "#!/bin/sh\necho " + release + "\n", 0755},
        {"Tovra.app/Contents/Resources/", Kind::Folder, "", 0755},
        {"Tovra.app/Contents/Resources/release.txt", Kind::File, release, 0644},
    };
}

// Writes the same files straight to disk, plus a file named after the release that bundle_entries
// does not have. That extra file shows whether an old bundle was replaced or merely written over.
void make_bundle(const fs::path& bundle, const std::string& release) {
    write_file(bundle / "Contents" / "Info.plist", "<plist>" + release + "</plist>\n");
    write_file(bundle / "Contents" / "MacOS" / "Tovra", "#!/bin/sh\necho " + release + "\n",
               fs::perms(0755));
    write_file(bundle / "Contents" / "Resources" / "release.txt", release);
    write_file(bundle / "Contents" / "Resources" / ("only-in-" + release), "x");
}

// Turns a tree into one comparable text with a line per item: a slash for a folder, an arrow and
// target for a symlink, the content for a file. The map sorts the lines, since directory order is
// unspecified. Permissions are left out, so trees that differ only in mode compare equal.
std::string describe_tree(const fs::path& folder) {
    std::map<std::string, std::string> items;
    std::error_code error;
    // symlink_status does not follow the link, so a dangling symlink in the folder's place is not
    // reported as missing.
    if (!fs::exists(fs::symlink_status(folder, error)))
        return "(missing)";
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); ++it) {
        auto status = it->symlink_status();
        std::string relative = fs::relative(it->path(), folder).string();
        if (fs::is_symlink(status))
            items[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            items[relative] = "/";
        else
            items[relative] = read_file(it->path());
    }
    std::string out;
    for (const auto& [path, what] : items)
        out += path + ": " + what + "\n";
    return out;
}

// Starts the feed, waits for its ready line and builds the client. A failure along the way is
// recorded and leaves m_client empty, which control turns into an error.
FeedStandIn::FeedStandIn(bool with_http) {
    int pipe_fds[2];
    // O_CLOEXEC closes both pipe ends when Python starts. The copy that dup2 puts on stdout does
    // not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    std::string script = std::string(TOVRA_SOURCE_DIR) + "/tests/support/standin/feed_server.py";
    // Port 0 is the usual request for any free port, which is why the addresses are read back from
    // the ready line. -u turns off output buffering, so that line arrives at once.
    std::vector<std::string> argv = {"/usr/bin/python3",   "-u", script, "--port", "0", "--tls-dir",
                                     m_tls.path().string()};
    if (with_http) {
        argv.push_back("--http-port");
        argv.push_back("0");
    }
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // The feed ends with the test process, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent had already died before prctl took effect, no signal would come; a changed
        // parent id reveals that. On Linux the signal follows the thread that forked, so that
        // thread must outlive the feed.
        if (::getppid() != parent)
            ::_exit(1);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (m_pid < 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "fork failed";
        return;
    }
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // The poll is kept to 100 ms so the 20 second deadline is checked even when the child stays
    // silent.
    while (Clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // The parent has closed its write end, so a child that dies early gives end of file here
        // and the wait stops at once. Reading single bytes takes nothing beyond the newline.
        if (::read(pipe_fds[0], &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        line += c;
    }
    ::close(pipe_fds[0]);
    // The line has the form "ready feed=A feed-http=B ca=C". Each word is split at its first
    // equals sign, so a value may contain more of them but no spaces. Unknown keys are ignored.
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "ready") {
        ADD_FAILURE() << "the stand-in feed did not start: \"" << line << "\"";
        return;
    }
    while (words >> word) {
        auto eq = word.find('=');
        std::string key = word.substr(0, eq);
        std::string value = word.substr(eq + 1);
        if (key == "feed")
            m_url = value;
        else if (key == "feed-http")
            m_http_url = value;
        else if (key == "ca")
            m_ca = value;
    }
    http::ClientOptions options;
    // The certificate authority comes from the ready line, so the client can be created only after
    // it was read.
    options.ca_file = m_ca;
    options.timeout = std::chrono::seconds(10);
    auto client = http::Client::create(options);
    if (!client) {
        ADD_FAILURE() << client.error().message;
        return;
    }
    m_client.emplace(std::move(client.value()));
}

FeedStandIn::~FeedStandIn() {
    // The check matters for a failed fork: kill with pid -1 would signal every process the user
    // may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        reap(m_pid);
    }
}

Result<http::Response> FeedStandIn::control(const std::string& method, const std::string& target,
                                            std::string_view body) const {
    if (!m_client)
        return make_error("the stand-in feed is not running");
    http::Request request;
    request.method = method;
    request.url = m_url + target;
    // A POST gets a body even when it is empty; other methods get one only when there is something
    // to send.
    if (!body.empty() || method == "POST")
        request.body = std::string(body);
    return m_client->send(request);
}

// Route and query are pasted into the target as they are, so the caller must encode special
// characters.
void FeedStandIn::set(const std::string& route, std::string_view body, const std::string& query) {
    auto reply =
        control("POST", "/__control/feed/" + route + (query.empty() ? "" : "?" + query), body);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
}

// An unencoded & in either argument would start a new query parameter.
void FeedStandIn::redirect(const std::string& path, const std::string& to) {
    auto reply = control("POST", "/__control/feed/redirect?path=" + path + "&to=" + to);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
}

// Returns an empty array when the request fails or the status is not 200, so callers can loop over
// the result without a check; only the failed request is recorded as a test failure.
nlohmann::json FeedStandIn::requests(const std::string& path) const {
    auto reply = control("GET", "/__control/requests?path=" + path);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message);
    if (!reply || reply->status != 200)
        return nlohmann::json::array();
    return nlohmann::json::parse(reply->body);
}

// Compares names without regard to case and returns the first match. Names of another length are
// skipped first, which keeps the index below in range for both strings.
std::optional<std::string> header_of(const nlohmann::json& request, std::string_view name) {
    for (const auto& [key, value] : request["headers"].items()) {
        if (key.size() != name.size())
            continue;
        bool same = true;
        // The casts matter because tolower is undefined for negative char values.
        for (size_t i = 0; i < name.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return value.get<std::string>();
    }
    return std::nullopt;
}

} // namespace tovra::update::test
