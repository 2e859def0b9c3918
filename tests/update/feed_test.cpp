// The updater against the stand-in feed over https: the manifest's answers,
// the requests it sends, and whole checks that download, verify and install
// into a bundle.

#include "update/update_loop.h"
#include "update/updater.h"

#include "app_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovra::update::test {
namespace {

// Holds what the feed tests share: a running feed, a signing key and an updater configuration that
// trusts both. A test puts answers into the feed, then runs a check with config(), or passes
// config() to check_for_update() for a whole installation.
class FeedTest : public ::testing::Test {
  protected:
    FeedStandIn feed{true};
    // Must stay above key, whose initializer writes the key pair into this folder.
    ScratchFolder keys;
    KeyPair key = make_key_pair(keys.path(), "release");
    // Read by config() when it is called, so a test that wants another limit has to set it before
    // building the configuration.
    std::uint64_t package_limit = PACKAGE_LIMIT;

    // An empty endpoint stands for the feed's own manifest address. Both timeouts are five
    // seconds, long enough for the slow answers and short enough that a stuck transfer fails the
    // test soon.
    UpdaterConfig config(const std::string& endpoint = "") const {
        UpdaterConfig c;
        c.endpoints = {endpoint.empty() ? feed.manifest_url() : endpoint};
        c.pubkey = key.public_base64();
        c.current_version = "0.6.0";
        c.ca_file = feed.ca_file();
        c.manifest_timeout = std::chrono::seconds(5);
        c.silence_timeout = std::chrono::seconds(5);
        c.package_limit = package_limit;
        return c;
    }

    // An error from creating the updater and one from the check itself come back through the same
    // Result, so a test need not care at which of the two stages a configuration was refused.
    Result<std::optional<Release>> check(const UpdaterConfig& c) const {
        auto updater = Updater::create(c);
        if (!updater)
            return updater.error();
        return updater->check();
    }
    Result<std::optional<Release>> check() const { return check(config()); }

    // The signature goes in as given. Tests that stop at the manifest pass a dummy such as "s",
    // because a check alone offers the release without judging its signature.
    static std::string manifest(const std::string& version, const std::string& url,
                                const std::string& signature) {
        return nlohmann::json{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-30T10:00:00Z"},
            {"platforms", {{"darwin-x86_64-app", {{"url", url}, {"signature", signature}}}}}}
            .dump();
    }

    // A signed release of the given version served by the feed; answers the
    // package file.
    fs::path publish(const std::string& version, const std::string& trusted_comment,
                     SignMode mode = SignMode::Prehashed, const KeyPair* signer = nullptr) {
        // The archive is written to disk first, since both the signature and the served bytes are
        // taken from that file. A test may replace the feed's "package/" or "manifest" entry
        // afterwards to break one part while the rest stays valid.
        fs::path package = keys.path() / ("Tovra-" + version + ".app.tar.gz");
        write_archive(package, bundle_entries(version));
        // Without a signer the fixture's key is used, the one whose public half config() gives the
        // updater. Passing another pair yields a well-formed signature that the updater must still
        // refuse.
        std::string signature = sign_file(signer ? *signer : key, package, trusted_comment, mode);
        feed.set("package/" + package.filename().string(), read_file(package));
        // The manifest carries the signature file's whole text as Base64, hence the encoding here
        // and not in manifest().
        feed.set("manifest", manifest(version, feed.package_url(package.filename().string()),
                                      base64(signature)));
        return package;
    }

    // A manifest offering 0.7.0 whose text is exactly `size` bytes long.
    static std::string manifest_of_size(const std::string& url, size_t size) {
        // The length is measured with empty notes and the difference is filled with 'n', which
        // JSON writes as one byte without escaping. If the bare text took 200 bytes, a size of
        // 1048576 would add 1048376 letters. The size must not be below the bare length, because
        // the unsigned subtraction would wrap around.
        auto padded = nlohmann::json::parse(manifest("0.7.0", url, "s"));
        padded["notes"] = "";
        size_t bare = padded.dump().size();
        padded["notes"] = std::string(size - bare, 'n');
        return padded.dump();
    }
};

TEST_F(FeedTest, TheManifestRequestCarriesOnlyAcceptAndTheUpdatersUserAgent) {
    ASSERT_TRUE(feed.running());
    // Status 204 means no update, so the check succeeds after the manifest request alone and
    // nothing else is recorded.
    feed.set("manifest", "", "status=204");
    auto found = check();
    ASSERT_TRUE(found.ok()) << found.error().message;
    auto requests = feed.requests("/tovra-assets/desktop/latest.json");
    // Exactly one request also rules out a retry or a probe before the real one.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["target"], "/tovra-assets/desktop/latest.json");
    EXPECT_EQ(header_of(request, "Accept"), "application/json");
    EXPECT_EQ(header_of(request, "User-Agent"), "tovra-updater/0.6.0");
    // Collecting the names and comparing whole sets makes an additional header fail the test,
    // which looking up the expected ones would not.
    std::set<std::string> names;
    for (const auto& [name, value] : request["headers"].items())
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept"}));
}

TEST_F(FeedTest, ReadsEveryKindOfAnswer) {
    ASSERT_TRUE(feed.running());
    const std::string url = feed.package_url("p.tar.gz");
    struct Case {
        const char* what;
        std::string body;
        std::string query;
        // Empty: no update. "1.2.3": offered. Otherwise the error's start.
        std::string outcome;
    };
    // Versions compare against the running 0.6.0. A pre-release such as 0.6.0-beta.1 ranks below
    // it and is not offered, while 0.6.0+1 is, so build metadata counts in this comparison. The
    // size cases sit on both sides of the limit: 1048576 bytes pass, 1048577 do not. With a
    // Content-Length the announcement is enough to refuse; in the unsized mode there is none, so
    // the updater has to count what arrives.
    const Case cases[] = {
        {"204", "", "status=204", ""},
        {"404", "{}", "status=404", "error:Could not fetch a valid release JSON from the remote"},
        {"500", "oops", "status=500", "error:Could not fetch a valid release JSON from the remote"},
        {"a newer version", manifest("0.7.0", url, "s"), "", "0.7.0"},
        {"a leading v", manifest("v0.7.0", url, "s"), "", "0.7.0"},
        {"the running version", manifest("0.6.0", url, "s"), "", ""},
        {"a lower version", manifest("0.5.9", url, "s"), "", ""},
        {"a downgrade of the major", manifest("v0.0.1", url, "s"), "", ""},
        {"the running version as a pre-release", manifest("0.6.0-beta.1", url, "s"), "", ""},
        {"the running version with build metadata", manifest("0.6.0+1", url, "s"), "", "0.6.0+1"},
        {"top-level url and signature",
         nlohmann::json{{"version", "0.8.0"}, {"url", url}, {"signature", "s"}}.dump(), "",
         "0.8.0"},
        {"no url", nlohmann::json{{"version", "0.8.0"}, {"signature", "s"}}.dump(), "",
         "error:the `url` field was not set on the updater response"},
        {"no signature", nlohmann::json{{"version", "0.8.0"}, {"url", url}}.dump(), "",
         "error:the `signature` field was not set on the updater response"},
        {"a bad pub_date",
         nlohmann::json{
             {"version", "0.8.0"}, {"pub_date", "2026-31-12"}, {"url", url}, {"signature", "s"}}
             .dump(),
         "", "error:invalid value for `pub_date`: "},
        {"another architecture only",
         nlohmann::json{{"version", "0.8.0"},
                        {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", "s"}}}}}}
             .dump(),
         "", "error:None of the fallback platforms `"},
        {"not JSON", "<html>", "", "error:the release JSON does not parse"},
        {"a slow answer", manifest("0.7.0", url, "s"), "mode=slow&ms=30", "0.7.0"},
        {"a truncated answer", manifest("0.7.0", url, "s"), "mode=truncate", "error:"},
        {"a dropped connection", "", "mode=drop", "error:"},
        {"no Content-Length", manifest("0.7.0", url, "s"), "mode=unsized", "0.7.0"},
        {"a manifest of the largest size", manifest_of_size(url, MANIFEST_LIMIT), "", "0.7.0"},
        {"a manifest announced larger", manifest_of_size(url, MANIFEST_LIMIT + 1), "",
         "error:the release JSON is too large: the server announced 1048577 bytes, more than the "
         "1048576 allowed"},
        {"a manifest that runs past the largest size", manifest_of_size(url, MANIFEST_LIMIT + 1),
         "mode=unsized",
         "error:the release JSON is too large: the server sent more than the 1048576 bytes "
         "allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces both the body and the query of the previous case, so no mode or status carries
        // over.
        feed.set("manifest", c.body, c.query);
        auto found = check();
        // Tests whether the outcome starts with "error:". The six characters are then cut off and
        // the rest is compared with the start of the message. A bare "error:" leaves an empty
        // start, which accepts any failure; the truncated and dropped answers use this.
        if (c.outcome.rfind("error:", 0) == 0) {
            // The text after the assertion is evaluated only when it fails, that is when a result
            // exists, so dereferencing found here is valid.
            ASSERT_FALSE(found.ok()) << "offered " << (*found ? (*found)->version : "nothing");
            std::string start = c.outcome.substr(6);
            EXPECT_EQ(found.error().message.substr(0, start.size()), start)
                << found.error().message;
        } else {
            ASSERT_TRUE(found.ok()) << found.error().message;
            if (c.outcome.empty()) {
                EXPECT_FALSE(found->has_value()) << (*found)->version;
            } else {
                ASSERT_TRUE(found->has_value());
                EXPECT_EQ((*found)->version, c.outcome);
                // Shows that the address was taken from the right place, whether it stood under
                // the platform or at the top level.
                EXPECT_EQ((*found)->url, url);
            }
        }
    }
}

TEST_F(FeedTest, APlainHttpFeedIsNeverAsked) {
    ASSERT_TRUE(feed.running());
    feed.set("manifest", manifest("0.7.0", feed.package_url("p"), "s"));
    std::string plain = feed.http_url() + "/tovra-assets/desktop/latest.json";

    // The address itself is refused, which the message must say; a failed connection would not be
    // enough.
    auto direct = check(config(plain));
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().message.find("not https"), std::string::npos);

    // Here the first address is https and is asked, but its answer points to plain http. The
    // updater must check the scheme again at each hop and not just for the configured endpoint.
    feed.redirect("/moved.json", plain);
    auto redirected = check(config(feed.url() + "/moved.json"));
    ASSERT_FALSE(redirected.ok());
    // The stand-in's twins share one record: only the https request came.
    auto asked = feed.requests("/tovra-assets/desktop/latest.json");
    // This has to come before the https redirect below, which ends at the same path and would
    // leave a request in the record.
    EXPECT_TRUE(asked.empty()) << asked.dump();
    // One request to the redirecting address proves that the check got that far and stopped at the
    // redirect.
    EXPECT_EQ(feed.requests("/moved.json").size(), 1u);

    // A redirect to another https address is followed.
    feed.redirect("/elsewhere.json", feed.manifest_url());
    auto followed = check(config(feed.url() + "/elsewhere.json"));
    ASSERT_TRUE(followed.ok()) << followed.error().message;
    ASSERT_TRUE(followed->has_value());
}

TEST_F(FeedTest, TheCertificateIsVerified) {
    ASSERT_TRUE(feed.running());
    // With a trusted certificate this answer makes a check succeed, so a failure below comes from
    // the connection and not from the manifest.
    feed.set("manifest", "", "status=204");
    UpdaterConfig untrusted = config();
    // Without the feed's own authority its certificate has nothing to chain to.
    untrusted.ca_file.clear();
    EXPECT_FALSE(check(untrusted).ok());
    // The certificate names 127.0.0.1 and localhost, not another name for
    // the same address.
    UpdaterConfig wrong_name = config();
    std::string port = feed.url().substr(feed.url().rfind(':'));
    wrong_name.endpoints = {"https://127.0.0.2" + port + "/tovra-assets/desktop/latest.json"};
    EXPECT_FALSE(check(wrong_name).ok());
}

TEST_F(FeedTest, AHangingFeedEndsTheCheckWithinItsBound) {
    ASSERT_TRUE(feed.running());
    feed.set("manifest", "", "mode=hang");
    UpdaterConfig c = config();
    // Only the manifest's bound is lowered, to half a second, so it runs out well before the five
    // seconds of the silence timeout.
    c.manifest_timeout = std::chrono::milliseconds(500);
    auto found = check(c);
    EXPECT_FALSE(found.ok());
}

TEST_F(FeedTest, ASignedNewerReleaseIsInstalledAndThePromptShown) {
    ASSERT_TRUE(feed.running());
    // Both ways of signing must be accepted: over a hash of the file and over the file itself.
    for (auto mode : {SignMode::Prehashed, SignMode::Legacy}) {
        SCOPED_TRACE(mode == SignMode::Prehashed ? "pre-hashed" : "legacy");
        // A new application for each round, because the first installation has already turned its
        // bundle into 0.7.0.
        BundledHeadlessApp fixture;
        publish("0.7.0", "timestamp:1\tfile:Tovra.app.tar.gz\tversion:0.7.0", mode);
        auto outcome = check_for_update(fixture.app(), config());
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        // True means that a release was installed; a successful check that found nothing new must
        // be distinguishable from this.
        EXPECT_TRUE(outcome.value());
        EXPECT_EQ(read_file(fixture.bundle() / "Contents/Resources/release.txt"), "0.7.0");
        // The download and the staging folder must be gone after a success too.
        EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Tovra.app"});
        auto dialogs = fixture.state().dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].dialog.message, "Tovra 0.7.0 is installed. Restart Tovra to use it.");

        auto downloads = feed.requests("/packages/Tovra-0.7.0.app.tar.gz");
        ASSERT_FALSE(downloads.empty());
        // The feed lives through both rounds and its record grows, so the last entry is the one
        // made by this round.
        EXPECT_EQ(header_of(downloads.back(), "Accept"), "application/octet-stream");
        EXPECT_EQ(header_of(downloads.back(), "User-Agent"), "tovra-updater/0.6.0");
    }
}

TEST_F(FeedTest, APackageThatFailsACheckIsDeletedAndNothingInstalled) {
    ASSERT_TRUE(feed.running());
    // A complete pair made like the fixture's own, but its public half is never given to the
    // updater.
    KeyPair other = make_key_pair(keys.path(), "other");
    struct Case {
        const char* what;
        // Runs inside the loop below, not when the table is built. The lambdas capture by
        // reference and may change the feed and package_limit, both of which the check reads
        // afterwards.
        std::function<void()> arrange;
        std::string error; // the error's start
    };
    // Each case starts from a valid signed release and spoils one thing, so the expected message
    // tells which check caught it. An empty error accepts any failure, as for the redirected and
    // the truncated package.
    const Case cases[] = {
        {"another key", [&] { publish("0.7.0", "version:0.7.0", SignMode::Prehashed, &other); },
         "the signature was made with another key"},
        {"a package announced larger than the limit",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             // One byte below the package's size, the smallest excess that must be refused.
             package_limit = fs::file_size(package) - 1;
         },
         "the package is too large: the server announced "},
        {"a package that runs past the limit",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             // Serves the same bytes without announcing their length, so the limit can only be
             // noticed while the download is running.
             feed.set("package/" + package.filename().string(), read_file(package), "mode=unsized");
             package_limit = fs::file_size(package) - 1;
         },
         "the package is too large: the server sent more than the "},
        // The package is signed, but it does not travel in the clear.
        {"a plain http package address",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             // The signature "s" is unusable as well, yet the expected error names the address: it
             // is refused before the signature matters.
             feed.set("manifest",
                      manifest("0.7.0",
                               feed.http_url() + "/packages/" + package.filename().string(), "s"));
         },
         "only https addresses may be asked: http://"},
        {"a package redirected to plain http",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             feed.redirect("/packages/moved",
                           feed.http_url() + "/packages/" + package.filename().string());
             feed.set("manifest", manifest("0.7.0", feed.url() + "/packages/moved", "s"));
         },
         ""},
        {"a corrupted package",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             std::string bytes = read_file(package);
             // Flipping bits with a non-zero mask always changes the byte, and the length stays
             // the same. The signature in the manifest still belongs to the intact file.
             bytes[bytes.size() / 2] ^= 0x55;
             feed.set("package/" + package.filename().string(), bytes);
         },
         "the signature does not verify over the package"},
        {"a trusted comment naming another version",
         [&] { publish("0.7.0", "timestamp:1\tversion:0.6.5"); },
         "The update was signed for version 0.6.5 but the update endpoint announced version "
         "0.7.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"a signature that is not Base64",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             feed.set("manifest",
                      manifest("0.7.0", feed.package_url(package.filename().string()), "???"));
         },
         "the package's signature is unusable"},
        {"a package the feed does not have",
         [&] {
             publish("0.7.0", "version:0.7.0");
             // The manifest still offers the package, so the check finds a release and fails only
             // at the download.
             feed.set("package/Tovra-0.7.0.app.tar.gz", "gone", "status=404");
         },
         "Download request failed with status: 404 Not Found"},
        {"a truncated package",
         [&] {
             fs::path package = publish("0.7.0", "version:0.7.0");
             feed.set("package/" + package.filename().string(), read_file(package),
                      "mode=truncate");
         },
         ""},
        {"a package that is not a bundle",
         [&] {
             fs::path package = keys.path() / "Tovra-0.7.0.app.tar.gz";
             write_archive(package, {{"../escape.txt", Entry::Kind::File, "x"}});
             // Signed with the trusted key and naming the right version, so verification passes
             // and the refusal has to come from unpacking. A valid signature does not excuse a
             // path that leaves the folder.
             std::string signature = sign_file(key, package, "version:0.7.0");
             feed.set("package/Tovra-0.7.0.app.tar.gz", read_file(package));
             feed.set("manifest", manifest("0.7.0", feed.package_url("Tovra-0.7.0.app.tar.gz"),
                                           base64(signature)));
         },
         "the package holds a path with \"..\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BundledHeadlessApp fixture;
        std::string before = describe_tree(fixture.bundle());
        // Has to precede arrange(), because an earlier case may have lowered the limit and a case
        // that needs a smaller one sets it there.
        package_limit = PACKAGE_LIMIT;
        c.arrange();
        auto outcome = check_for_update(fixture.app(), config());
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().message.substr(0, c.error.size()), c.error)
            << outcome.error().message;
        // Compares the whole tree and not just the version file, so a partly replaced bundle is
        // noticed too.
        EXPECT_EQ(describe_tree(fixture.bundle()), before);
        // Neither the package nor a staging folder is left beside the bundle.
        EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Tovra.app"});
        // The restart prompt belongs to a finished installation, so none may appear after a
        // failure.
        EXPECT_TRUE(fixture.state().dialogs().empty());
    }
}

TEST_F(FeedTest, APackageOfTheLargestSizeIsInstalled) {
    ASSERT_TRUE(feed.running());
    // The limit is enforced in two places, on the announced length and on the bytes received, and
    // both must let the exact size through.
    for (std::string mode : {"normal", "unsized"}) {
        SCOPED_TRACE(mode);
        BundledHeadlessApp fixture;
        fs::path package = publish("0.7.0", "version:0.7.0");
        feed.set("package/" + package.filename().string(), read_file(package), "mode=" + mode);
        // Equal to the package's size, one more than in the refused cases above, which fixes the
        // limit as inclusive.
        package_limit = fs::file_size(package);
        auto outcome = check_for_update(fixture.app(), config());
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        EXPECT_EQ(read_file(fixture.bundle() / "Contents/Resources/release.txt"), "0.7.0");
    }
}

TEST_F(FeedTest, TheVerifiedFileIsTheOneUnpacked) {
    ASSERT_TRUE(feed.running());
    BundledHeadlessApp fixture;
    publish("0.7.0", "version:0.7.0");
    // Another file put at the package's path once it was verified, as
    // whoever may write beside the bundle could.
    fs::path other = fixture.folder() / "other.tar.gz";
    // Its version file would read "unsigned", so the bundle's content shows which of the two
    // archives was unpacked.
    write_archive(other, bundle_entries("unsigned"));
    InstallOptions install;
    bool replaced = false;
    install.on_verified = [&](const std::string& path) {
        // The rename gives the path to another file while a file already open keeps its old
        // contents. The installation succeeds with 0.7.0 only if it unpacks what it verified
        // without opening the path again.
        fs::rename(other, path);
        replaced = true;
    };
    auto outcome = check_for_update(fixture.app(), config(), install);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    // Without this the test would also pass if the hook were never called and nothing had been
    // swapped.
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read_file(fixture.bundle() / "Contents/Resources/release.txt"), "0.7.0");
    EXPECT_EQ(fixture.beside_bundle(), std::vector<std::string>{"Tovra.app"});
}

TEST_F(FeedTest, ATrustedCommentWithoutAVersionIsAccepted) {
    ASSERT_TRUE(feed.running());
    BundledHeadlessApp fixture;
    // The version is compared only when the trusted comment has one. Signatures that lack it are
    // still good, unlike the one above that names 0.6.5.
    fs::path package = publish("0.7.0", "timestamp:1\tfile:Tovra.app.tar.gz");
    // Slow delivery must not trip the silence timeout as long as data keeps coming.
    feed.set("package/" + package.filename().string(), read_file(package), "mode=slow&ms=20");
    auto outcome = check_for_update(fixture.app(), config());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_TRUE(outcome.value());
    EXPECT_EQ(read_file(fixture.bundle() / "Contents/Resources/release.txt"), "0.7.0");
}

} // namespace
} // namespace tovra::update::test
