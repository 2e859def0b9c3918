#pragma once

// The updater service: asks the update feed for its manifest, decides
// whether the release is newer than the running version, downloads the
// package to a file beside the bundle, verifies its signature and installs
// it. Everything goes over https with verified certificates only.

#include "common/http.h"
#include "common/result.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/semver.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra::update {

// The user-agent of every request: the updater's name and version.
extern const char* const UPDATER_USER_AGENT;

// A manifest is a few hundred bytes: 1 MiB is generous.
constexpr std::uint64_t MANIFEST_LIMIT = std::uint64_t(1) << 20;
// A bundle is some tens of MiB: 1 GiB is far beyond any release.
constexpr std::uint64_t PACKAGE_LIMIT = std::uint64_t(1) << 30;

struct UpdaterConfig {
    // The feed's one address and the Base64 text of the minisign public key.
    std::vector<std::string> endpoints;
    std::string pubkey;
    // The running version, "0.6.0".
    std::string current_version;
    // An extra CA bundle trusted beside the system's; empty for none.
    std::string ca_file;
    // Bounds the manifest request as a whole.
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(60)};
    // Bounds the package's silences (the wait for its answer and every gap
    // between bytes); a large package may take as long as it needs.
    std::chrono::milliseconds silence_timeout{std::chrono::seconds(60)};
    // The most bytes the manifest and the package may have. A feed or
    // content host that sends more (a broken one, or one that means harm)
    // fails the check rather than filling memory or the disk beside the
    // bundle.
    std::uint64_t manifest_limit = MANIFEST_LIMIT;
    std::uint64_t package_limit = PACKAGE_LIMIT;
};

// A newer release, as the feed offers it for this platform.
struct Release {
    // The manifest's version, leading "v" characters dropped.
    std::string version;
    Version parsed;
    std::string url;
    std::string signature;
};

class Updater {
  public:
    // Fails when the configuration is unusable: not one endpoint, an
    // endpoint that is not https, a public key or version that does not
    // parse.
    static Result<Updater> create(UpdaterConfig config);

    // Asks the feed. Nothing when there is no newer release.
    Result<std::optional<Release>> check() const;

    // Downloads the package into a file beside the bundle, checks it against
    // the public key and the announced version, and installs it over the
    // bundle, unpacking from the same open file that was checked. The file
    // is deleted afterwards, whatever the outcome.
    Result<void> download_and_install(const Release& release, const std::string& bundle_path,
                                      const InstallOptions& options = {}) const;

    // The checks made before anything is installed: the signature over the
    // file open at `fd` and the version the trusted comment states.
    Result<void> verify_package(const Release& release, int fd) const;

  private:
    Updater(UpdaterConfig config, Version current, PublicKey key, http::Client manifest_client,
            http::Client package_client)
        : m_config(std::move(config)), m_current(std::move(current)), m_key(key),
          m_manifest_client(std::move(manifest_client)),
          m_package_client(std::move(package_client)) {}

    Result<void> download(const std::string& url, int fd) const;

    UpdaterConfig m_config;
    Version m_current;
    PublicKey m_key;
    http::Client m_manifest_client;
    http::Client m_package_client;
};

} // namespace tovra::update
