#include "update/updater.h"

#include "update/manifest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace tovra::update {

const char* const UPDATER_USER_AGENT = "tovra-updater/" TOVRA_UPDATER_VERSION;

namespace {

namespace fs = std::filesystem;

bool is_https(std::string_view address) {
    return address.size() > 8 && address.substr(0, 8) == "https://";
}

// The downloaded package, deleted when this goes.
class PackageFile {
  public:
    PackageFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

  private:
    int m_fd;
    std::string m_path;
};

// The body's size the head announces, when it announces a valid one.
std::optional<std::uint64_t> content_length(const std::vector<http::Header>& headers) {
    auto value = http::find_header(headers, "Content-Length");
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    unsigned long long size = std::strtoull(value->c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::numeric_limits<std::uint64_t>::max();
    return size;
}

// Judges an answer's head: its status, and a Content-Length beyond the
// limit, which ends the transfer before any body byte.
class Bounded {
  public:
    Bounded(const char* what, std::uint64_t limit) : m_what(what), m_limit(limit) {}

    bool head_fits(const std::vector<http::Header>& headers) {
        auto announced = content_length(headers);
        if (announced && *announced > m_limit) {
            m_failure = std::string(m_what) + " is too large: the server announced " +
                        std::to_string(*announced) + " bytes, more than the " +
                        std::to_string(m_limit) + " allowed";
            return false;
        }
        return true;
    }

    // Counts a piece of the body; false once the body runs past the limit,
    // whatever the head said.
    bool piece_fits(std::string_view piece) {
        m_received += piece.size();
        if (m_received > m_limit) {
            m_failure = std::string(m_what) + " is too large: the server sent more than the " +
                        std::to_string(m_limit) + " bytes allowed";
            return false;
        }
        return true;
    }

    // Why the transfer was ended, or empty.
    const std::string& failure() const { return m_failure; }

  private:
    const char* m_what;
    std::uint64_t m_limit;
    std::uint64_t m_received = 0;
    std::string m_failure;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace

Result<Updater> Updater::create(UpdaterConfig config) {
    if (config.endpoints.size() != 1)
        return make_error("the updater needs exactly one endpoint, not " +
                          std::to_string(config.endpoints.size()));
    if (!is_https(config.endpoints[0]))
        return make_error("the update endpoint is not https: " + config.endpoints[0]);
    auto key = parse_public_key(config.pubkey);
    if (!key)
        return make_error("the updater's public key is unusable: " + key.error().message);
    auto current = parse_version(config.current_version);
    if (!current)
        return make_error("the running version is unusable: " + current.error().message);

    http::ClientOptions options;
    // A redirect is followed to https addresses only; plain http is never
    // asked, not even by a redirect.
    options.redirects = http::Redirects::FollowHttpsOnly;
    options.https_only = true;
    options.ca_file = config.ca_file;
    options.user_agent = UPDATER_USER_AGENT;
    // The manifest is small: its request has a bound as a whole. A large
    // package may take as long as it needs while bytes keep coming.
    http::ClientOptions manifest_options = options;
    manifest_options.timeout = config.manifest_timeout;
    http::ClientOptions package_options = options;
    package_options.timeout = std::chrono::milliseconds(0);
    package_options.silence_timeout = config.silence_timeout;
    auto manifest_client = http::Client::create(manifest_options);
    if (!manifest_client)
        return manifest_client.error();
    auto package_client = http::Client::create(package_options);
    if (!package_client)
        return package_client.error();
    return Updater(std::move(config), std::move(current.value()), key.value(),
                   std::move(manifest_client.value()), std::move(package_client.value()));
}

Result<std::optional<Release>> Updater::check() const {
    http::Request request;
    request.url = m_config.endpoints[0];
    request.headers = {{"Accept", "application/json"}};

    std::string body;
    Bounded bound("the release JSON", m_config.manifest_limit);
    auto sent = m_manifest_client.stream_with_head(
        request,
        // A 204 has no body to read, and a failed answer's body is not read.
        [&](long answered, const std::vector<http::Header>& headers) {
            return answered >= 200 && answered <= 299 && answered != 204 &&
                   bound.head_fits(headers);
        },
        [&](std::string_view piece) {
            if (!bound.piece_fits(piece))
                return false;
            body.append(piece);
            return true;
        });
    if (!bound.failure().empty())
        return make_error(bound.failure());
    if (!sent)
        return sent.error();
    long status = sent.value();
    if (status < 200 || status > 299)
        return make_error("Could not fetch a valid release JSON from the remote");
    if (status == 204)
        return std::optional<Release>();

    auto manifest = parse_manifest(body);
    if (!manifest)
        return manifest.error();
    // Only a strictly newer release is offered: never the same version, nor
    // a downgrade.
    if (compare_for_update(manifest->version, m_current) <= 0)
        return std::optional<Release>();
    auto entry = choose_entry(*manifest);
    if (!entry)
        return entry.error();
    return std::optional<Release>(Release{manifest->version_text, manifest->version,
                                          std::move(entry->url), std::move(entry->signature)});
}

Result<void> Updater::download(const std::string& url, int fd) const {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/octet-stream"}};
    bool write_failed = false;
    int write_error = 0;
    Bounded bound("the package", m_config.package_limit);
    auto status = m_package_client.stream_with_head(
        request,
        [&](long answered, const std::vector<http::Header>& headers) {
            return answered >= 200 && answered <= 299 && bound.head_fits(headers);
        },
        [&](std::string_view piece) {
            if (!bound.piece_fits(piece))
                return false;
            if (!write_all(fd, piece)) {
                write_failed = true;
                write_error = errno;
                return false;
            }
            return true;
        });
    if (!bound.failure().empty())
        return make_error(bound.failure());
    if (write_failed)
        return make_error("cannot write the package: " + std::string(std::strerror(write_error)));
    if (!status)
        return status.error();
    if (*status < 200 || *status > 299)
        return make_error("Download request failed with status: " + http::status_text(*status));
    if (::fsync(fd) != 0)
        return make_error("cannot write the package: " + std::string(std::strerror(errno)));
    return {};
}

Result<void> Updater::verify_package(const Release& release, int fd) const {
    auto signature = parse_signature(release.signature);
    if (!signature)
        return make_error("the package's signature is unusable: " + signature.error().message);
    if (auto valid = verify_open_file(m_key, *signature, fd); !valid)
        return valid;
    if (auto stated = signed_version(*signature)) {
        auto signed_parsed = parse_version(*stated);
        bool same = signed_parsed ? compare_for_update(*signed_parsed, release.parsed) == 0
                                  : *stated == release.version;
        if (!same)
            return make_error("The update was signed for version " + *stated +
                              " but the update endpoint announced version " + release.version +
                              ". The endpoint response may have been tampered with to force "
                              "installing a different release.");
    }
    return {};
}

Result<void> Updater::download_and_install(const Release& release, const std::string& bundle_path,
                                           const InstallOptions& options) const {
    // The package goes beside the bundle, on the disk it is unpacked to,
    // rather than into a temporary folder that may live in memory.
    std::error_code error;
    fs::path parent = fs::path(bundle_path).lexically_normal().parent_path();
    std::string pattern = (parent / ".tovra-package-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return make_error("cannot make a file for the package: " +
                          std::string(std::strerror(errno)));
    PackageFile package(fd, buffer.data());

    if (auto downloaded = download(release.url, package.fd()); !downloaded)
        return downloaded;
    // The file is read through its one descriptor from here on: what is
    // unpacked is what was verified, whatever happens to its path between.
    if (auto verified = verify_package(release, package.fd()); !verified)
        return verified;
    if (options.on_verified)
        options.on_verified(package.path());
    return install_package(package.fd(), bundle_path, options);
}

} // namespace tovra::update
