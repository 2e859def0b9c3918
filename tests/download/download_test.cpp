// Downloads of the main window on the headless backend: the free name, the
// pending records, what a finished download signals, records and shows, and
// the two "tovra-download:" links.

#include "common/text.h"
#include "download/downloads.h"
#include "main/navigation.h"
#include "notify/notifications.h"

#include "bundled_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovra::download {
namespace {

namespace fs = std::filesystem;
using platform::DownloadEvent;
using platform::DownloadEventKind;

// Opening an ofstream creates the file or empties one already there, and the folder must exist. It
// follows a symbolic link, so it writes to the target of a link and not to the link itself.
void touch(const fs::path& path) {
    std::ofstream(path) << "taken";
}

// Each row asks twice for the same name. The first call sees an empty folder. Then `touch` puts a
// file at the answer, so the second call has to move on to the counter.
TEST(UniqueDownloadPath, KeepsTheStemAndExtensionAndCountsUp) {
    struct Case {
        std::string proposed;
        std::string first;
        std::string next;
    };
    // The counter goes before the last extension: "archive.tar.gz" splits into "archive.tar" and
    // ".gz", which gives "archive.tar (1).gz". The dot that starts ".profile" begins no extension,
    // so the counter goes at the end. The bare dot of "notes." does count as one. In the last row
    // the byte E9 would have to be followed by continuation bytes, so the name is not UTF-8 and
    // falls back to "download".
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report (1).pdf"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
        {"README", "README", "README (1)"},
        {".profile", ".profile", ".profile (1)"},
        {"notes.", "notes.", "notes (1)."},
        // Only the last component counts, so the file stays in the folder.
        {"/home/someone/elsewhere/report.pdf", "report.pdf", "report (1).pdf"},
        {"../../report.pdf", "report.pdf", "report (1).pdf"},
        // Not an ordinary name, or not UTF-8.
        {"", "download", "download (1)"},
        {"/", "download", "download (1)"},
        {".", "download", "download (1)"},
        {"..", "download", "download (1)"},
        {"folder/", "download", "download (1)"},
        {"caf\xe9.pdf", "download", "download (1)"},
    };
    test::BundledApp fixture("download");
    fs::path folder = fixture.root() / "Downloads";
    for (const auto& c : cases) {
        // Several rows share the answers "report.pdf" and "download". A file left from an earlier
        // row would push the first answer on to "(1)".
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto first = unique_download_path(folder, c.proposed);
        EXPECT_EQ(first, folder / c.first) << c.proposed;
        touch(first);
        auto next = unique_download_path(folder, c.proposed);
        EXPECT_EQ(next, folder / c.next) << c.proposed;
    }

    // A third report.pdf.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // With the plain name and "(1)" both on disk, the count has to go past the first counter: 1 is
    // taken, so 2 is the answer.
    touch(folder / "report.pdf");
    touch(folder / "report (1).pdf");
    EXPECT_EQ(unique_download_path(folder, "report.pdf"), folder / "report (2).pdf");
}

// `fs::exists` follows links, so it reports a dangling link as absent and fails on a link that
// loops. These rows require that the entry itself counts, whatever it leads to, because the later
// write would otherwise go through the link.
TEST(UniqueDownloadPath, AnythingAtANameTakesItALinkThatLeadsNowhereToo) {
    test::BundledApp fixture("download");
    fs::path folder = fixture.root() / "Downloads";
    fs::path elsewhere = fixture.root() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& at) { touch(at); }},
        {"a folder", [](const fs::path& at) { fs::create_directories(at); }},
        {"a link to a file",
         [&](const fs::path& at) {
             // The target is made first so that this link resolves to a real file. That sets the
             // row apart from the dangling link below, which uses the same target path.
             touch(elsewhere);
             fs::create_symlink(elsewhere, at);
         }},
        {"a link that leads nowhere",
         [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
        {"a link to itself", [](const fs::path& at) { fs::create_symlink(at, at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        // `remove_all` on the folder deletes the links but not what they point to. Without this
        // line the file made for "a link to a file" would still exist, and the next row's link
        // would no longer lead nowhere.
        fs::remove(elsewhere);
        fs::create_directories(folder);
        c.put(folder / "report.pdf");
        EXPECT_EQ(unique_download_path(folder, "report.pdf"), folder / "report (1).pdf");
    }
}

// Lengths are counted in bytes and not in characters, so the two-byte letters show whether a cut
// can split a character. Each row asks three times, because the counter also has to fit within the
// limit.
TEST(UniqueDownloadPath, ALongNameIsShortenedToFitAndKeepsItsExtension) {
    test::BundledApp fixture("download");
    fs::path folder = fixture.root() / "Downloads";
    fs::create_directories(folder);
    const std::string e_acute = "\xc3\xa9";
    std::string accents;
    for (int i = 0; i < 200; ++i)
        accents += e_acute;
    struct Case {
        std::string proposed;
        std::string extension;
    };
    // The inputs are 304, 404, 401 and 302 bytes long. The extra "a" in the third row moves each
    // two-byte letter to an odd offset. With a four-byte extension in one row and none in the
    // other, whichever parity the byte limit has, one of the two rows puts it in the middle of a
    // letter.
    const Case cases[] = {
        {std::string(300, 'a') + ".pdf", ".pdf"},
        {accents + ".txt", ".txt"},
        {"a" + accents, ""},
        // An extension that leaves no room is shortened as part of the name.
        {"x." + std::string(300, 'e'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed.substr(0, 12));
        for (int n = 0; n < 3; ++n) {
            auto path = unique_download_path(folder, c.proposed);
            std::string name = path.filename().string();
            EXPECT_LE(name.size(), platform::DOWNLOAD_NAME_MAX);
            // The lower bound catches a name cut far more than needed. A few spare bytes are
            // allowed, since dropping a whole character rather than half of it can leave room
            // unused.
            EXPECT_GE(name.size(), platform::DOWNLOAD_NAME_MAX - 5);
            EXPECT_TRUE(is_valid_utf8(name));
            // For an empty extension this takes the substring at the very end, which is valid and
            // empty, so the check holds for those rows without saying anything about them.
            EXPECT_EQ(name.substr(name.size() - c.extension.size()), c.extension);
            if (n > 0) {
                // The suffix at n = 1 is " (1).pdf" in the first row. It has to survive whole, so
                // the stem must give up the room for it. A cut made after adding the counter would
                // lose it and offer the same name again.
                std::string counter = " (" + std::to_string(n) + ")" + c.extension;
                EXPECT_EQ(name.substr(name.size() - counter.size()), counter);
            }
            // The name can really be made, and the next one is another.
            ASSERT_TRUE(std::ofstream(path).good()) << name;
            touch(path);
        }
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
}

// `take` looks for the first record with the same URL and falls back to the oldest record of any
// URL. Here the first call removes "/d/a", the unknown URL then takes "/d/b" as the oldest one
// left, and the last call finds "/d/a (1)".
TEST(PendingDownloads, FinishTakesTheFirstRecordOfItsUrlOrElseTheOldest) {
    PendingDownloads pending;
    // The fallback to the oldest record needs a record to fall back to. An empty list answers with
    // nothing.
    EXPECT_FALSE(pending.take("https://tovra.app/a").has_value());
    pending.append({"https://tovra.app/a", "/d/a"});
    pending.append({"https://tovra.app/b", "/d/b"});
    pending.append({"https://tovra.app/a", "/d/a (1)"});
    EXPECT_EQ(pending.take("https://tovra.app/a")->destination, "/d/a");
    EXPECT_EQ(pending.take("https://tovra.app/other")->destination, "/d/b");
    EXPECT_EQ(pending.take("https://tovra.app/a")->destination, "/d/a (1)");
    EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingDownloads, AFullListDropsItsOldestRecordBeforeAppending) {
    PendingDownloads pending;
    // The loop includes the limit itself, so it appends one record more than
    // `MAX_PENDING_DOWNLOADS`. The list is checked before each append and is trimmed only once it
    // is over the limit, so all of these records stay.
    for (int i = 0; i <= int(MAX_PENDING_DOWNLOADS); ++i)
        pending.append({"https://tovra.app/" + std::to_string(i), "/d/" + std::to_string(i)});
    ASSERT_EQ(pending.size(), MAX_PENDING_DOWNLOADS + 1);
    // The list is now over the limit, so this append drops one record and adds one, and the size
    // does not change.
    pending.append({"https://tovra.app/new", "/d/new"});
    EXPECT_EQ(pending.size(), MAX_PENDING_DOWNLOADS + 1);
    // Record 0 is gone: an unknown URL now takes record 1.
    EXPECT_EQ(pending.take("https://tovra.app/none")->destination, "/d/1");
}

// The limit works as in the pending list, with room for one entry beyond the maximum, but going
// over it clears the whole map rather than the oldest entry. Ids handed out before that are then
// unknown.
TEST(DownloadIds, AnInsertIntoAnOverfullMapClearsItFirst) {
    DownloadIds ids;
    for (size_t i = 0; i <= MAX_DOWNLOAD_IDS; ++i)
        ids.insert(std::to_string(i), {"/d/f", true});
    EXPECT_EQ(ids.size(), MAX_DOWNLOAD_IDS + 1);
    EXPECT_TRUE(ids.find("0").has_value());
    ids.insert("new", {"/d/new", false});
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_FALSE(ids.find("0").has_value());
    EXPECT_FALSE(ids.find("new")->ok);
}

TEST(DownloadDoneScript, IsTheCallWithItsFallbackAndCompactJson) {
    EXPECT_EQ(download_done_script("0123456789abcdef", "a \"b\" \\ ü.pdf", true),
              "(window.__tovraDownloadDone || ((d) => { location.href = "
              "'tovra-download:notify/' + d.id }))"
              "({\"id\":\"0123456789abcdef\",\"name\":\"a \\\"b\\\" \\\\ ü.pdf\",\"ok\":true})");
    EXPECT_EQ(download_done_script("00", "download", false),
              "(window.__tovraDownloadDone || ((d) => { location.href = "
              "'tovra-download:notify/' + d.id }))"
              "({\"id\":\"00\",\"name\":\"download\",\"ok\":false})");
}

// A bundled headless application with a window `main` whose downloads go to
// `handle_download`.
class DownloadFlow : public ::testing::Test {
  protected:
    // The application is built here and not in the constructor, because the `ASSERT_TRUE` needs a
    // function that returns void. The tests pass their events to `handle_download` directly, so
    // the window needs no more than its label.
    void SetUp() override {
        app.emplace(fixture.start_bundled());
        platform::WindowSettings settings;
        settings.label = "main";
        ASSERT_TRUE(app->build_window(settings).ok());
        fs::create_directories(downloads());
    }

    fs::path downloads() { return fixture.home() / "Downloads"; }

    // A whole download: requested with the proposed name, the file written
    // where the hook chose, then finished. Answers the chosen destination.
    fs::path download(const std::string& url, const std::string& proposed, bool success) {
        // The kind is left at its default, which stands for a request. `destination` works both
        // ways: it goes in as the proposed name and comes back from `handle_download` as the full
        // path chosen. A failed download writes no file, so its name stays free for the next one.
        DownloadEvent requested;
        requested.url = url;
        requested.destination = proposed;
        EXPECT_TRUE(handle_download(*app, requested));
        if (success)
            std::ofstream(requested.destination) << "contents";
        finish(url, success);
        return requested.destination;
    }

    // The event carries no path, so the handler has to find the destination through the pending
    // record of this URL. A test that calls this needs an earlier request for the same URL.
    void finish(const std::string& url, bool success) {
        DownloadEvent finished;
        finished.kind = DownloadEventKind::Finished;
        finished.url = url;
        finished.success = success;
        EXPECT_TRUE(handle_download(*app, finished));
    }

    // Reads the scripts back from the calls the headless window recorded, in the order they were
    // sent. Other operations on the window are skipped.
    std::vector<std::string> scripts() {
        std::vector<std::string> sent;
        for (const auto& call : fixture.state().window("main").calls) {
            if (call.op == "eval")
                sent.push_back(call.arg);
        }
        return sent;
    }

    // Members are destroyed in reverse order, so the application goes before the fixture it was
    // started from. Keep this order.
    test::BundledApp fixture{"download"};
    std::optional<platform::Application> app;
};

TEST_F(DownloadFlow, WithMainInTheBackTheNotificationTellsAndItsEntryHoldsTheFile) {
    struct Case {
        bool visible;
        bool focused;
        bool success;
        const char* title;
    };
    // The window counts as in front when it is both visible and focused. The middle rows hold one
    // of the two each and still get the notification.
    const Case cases[] = {
        {false, false, true, "Download complete"},
        {true, false, true, "Download complete"},
        {false, true, true, "Download complete"},
        {false, false, false, "Download failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + (c.visible ? " visible" : "") +
                     (c.focused ? " focused" : ""));
        fixture.state().set_window_state("main", c.visible, c.focused);
        // The fixture lives through all four rows and its lists keep growing, so each row compares
        // against the sizes before its own download. The files stay too: the rows get
        // "report.pdf", then "(1)", "(2)" and "(3)", which is why the body is compared with the
        // chosen path and not with a fixed name.
        size_t before = fixture.delivered().size();
        size_t signals = fixture.state().finished_downloads().size();
        fs::path path = download("https://tovra.app/files/report.pdf", "report.pdf", c.success);

        auto shown = fixture.delivered();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().title, c.title);
        EXPECT_EQ(shown.back().body, path.filename().string());
        // `take` removes the entry, which is found by the identifier of the notification just
        // shown. A failed download still has an entry, but one without a file.
        auto entry = PENDING_NOTIFICATIONS.take(shown.back().identifier);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->file, c.success ? std::optional<fs::path>(path) : std::nullopt);
        EXPECT_FALSE(entry->url.has_value());
        EXPECT_FALSE(entry->campaign_id.has_value());
        // The desktop hears of complete files only.
        auto posted = fixture.state().finished_downloads();
        ASSERT_EQ(posted.size(), signals + (c.success ? 1 : 0));
        if (c.success) {
            EXPECT_EQ(posted.back(), path.string());
        }
        EXPECT_TRUE(scripts().empty());
    }
}

TEST_F(DownloadFlow, WithMainInFrontThePageIsToldInstead) {
    fixture.state().set_window_state("main", true, true);
    fs::path first = download("https://tovra.app/files/report.pdf", "report.pdf", true);
    fs::path second = download("https://tovra.app/files/report.pdf", "report.pdf", false);
    EXPECT_EQ(first, downloads() / "report.pdf");
    EXPECT_EQ(second, downloads() / "report (1).pdf");
    EXPECT_TRUE(fixture.delivered().empty());

    auto sent = scripts();
    ASSERT_EQ(sent.size(), 2u);
    const std::pair<const char*, bool> expected[] = {{"report.pdf", true},
                                                     {"report (1).pdf", false}};
    for (size_t i = 0; i < sent.size(); ++i) {
        // The first "}))(" closes the function expression and opens its argument. The JSON begins
        // 4 characters later and ends before the last parenthesis, hence the length of size - open
        // - 5. The id is new for each download, so it is read from here and used to rebuild the
        // whole expected script.
        auto open = sent[i].find("}))(");
        ASSERT_NE(open, std::string::npos) << sent[i];
        auto done = nlohmann::json::parse(sent[i].substr(open + 4, sent[i].size() - open - 5));
        std::string id = done["id"];
        EXPECT_EQ(sent[i], download_done_script(id, expected[i].first, expected[i].second));
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The id sent to the page has to be a key in `DOWNLOAD_IDS`, because the page later hands
        // back just the id in a link. The failed download is recorded as well, with `ok` false.
        auto recorded = DOWNLOAD_IDS.find(id);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->ok, expected[i].second);
    }

    // A page that cannot be reached gets the notification instead. (The
    // failed download wrote nothing, so its name is free again.)
    fixture.state().fail_operation("main", "eval", "the web view is gone");
    download("https://tovra.app/files/report.pdf", "report.pdf", true);
    ASSERT_EQ(fixture.delivered().size(), 1u);
    EXPECT_EQ(fixture.delivered().back().body, "report (1).pdf");
}

TEST_F(DownloadFlow, ANameTakenBeforeTheFileIsMadeIsChosenAgainForTheSameDownload) {
    // The pending list is shared by the whole process, so the test compares with its size at the
    // start instead of assuming that it is empty.
    size_t pending = PENDING_DOWNLOADS.size();
    DownloadEvent requested;
    requested.url = "https://tovra.app/files/report.pdf";
    requested.destination = "report.pdf";
    handle_download(*app, requested);
    ASSERT_EQ(requested.destination, (downloads() / "report.pdf").string());
    // Something takes the name before the web view makes the file; the web
    // view asks again for the same download.
    fs::create_symlink(fixture.root() / "nowhere", requested.destination);
    DownloadEvent again;
    again.url = requested.url;
    again.destination = "report.pdf";
    // Naming the earlier choice marks this as a second request for the same download, so its
    // record is replaced and the list grows by 1 and not by 2. A stale first record would be the
    // one `take` finds at the end, and the finish would then report "report.pdf".
    again.taken = requested.destination;
    handle_download(*app, again);
    EXPECT_EQ(again.destination, (downloads() / "report (1).pdf").string());
    EXPECT_EQ(PENDING_DOWNLOADS.size(), pending + 1);

    std::ofstream(again.destination) << "contents";
    finish(requested.url, true);
    EXPECT_EQ(fixture.state().finished_downloads(), std::vector<std::string>{again.destination});
    ASSERT_EQ(fixture.delivered().size(), 1u);
    EXPECT_EQ(fixture.delivered().back().body, "report (1).pdf");
    EXPECT_EQ(PENDING_DOWNLOADS.size(), pending);
}

TEST_F(DownloadFlow, AFailureBeforeAnyDestinationLeavesTheOtherDownloadsAlone) {
    // A slow download is on its way when another one's connection fails
    // before any answer, so no destination was ever chosen for it.
    DownloadEvent slow;
    slow.url = "https://tovra.app/files/slow.pdf";
    slow.destination = "slow.pdf";
    handle_download(*app, slow);
    DownloadEvent dropped;
    dropped.kind = DownloadEventKind::Finished;
    dropped.url = "https://tovra.app/files/dropped.pdf";
    // This tells the handler that the download has no record to look for. Without it the lookup by
    // URL would find no match, fall back to the oldest record and use up the one of the slow
    // download.
    dropped.had_destination = false;
    handle_download(*app, dropped);
    // Its failure is told without a file name.
    ASSERT_EQ(fixture.delivered().size(), 1u);
    EXPECT_EQ(fixture.delivered()[0].title, "Download failed");
    EXPECT_EQ(fixture.delivered()[0].body, "download");

    // The slow download finds its record when it ends.
    std::ofstream(slow.destination) << "contents";
    finish(slow.url, true);
    ASSERT_EQ(fixture.delivered().size(), 2u);
    EXPECT_EQ(fixture.delivered()[1].title, "Download complete");
    EXPECT_EQ(fixture.delivered()[1].body, "slow.pdf");
    EXPECT_EQ(fixture.state().finished_downloads(), std::vector<std::string>{slow.destination});
}

TEST_F(DownloadFlow, WithoutMainTheNotificationTells) {
    // With the window closed there is no page to tell, so the handler has to treat this like a
    // window in the back.
    ASSERT_TRUE(app->get_window("main")->close().ok());
    download("https://tovra.app/files/a.txt", "a.txt", true);
    ASSERT_EQ(fixture.delivered().size(), 1u);
    EXPECT_EQ(fixture.delivered().back().title, "Download complete");
}

TEST_F(DownloadFlow, AFinishWithoutARecordOrPathIsIgnoredAndAPathWins) {
    DownloadEvent finished;
    finished.kind = DownloadEventKind::Finished;
    finished.url = "https://tovra.app/x";
    finished.success = true;
    // No request came before and the event has no path, so there is nothing to report. This needs
    // an empty pending list, since a record left there by another download would be taken as the
    // oldest.
    handle_download(*app, finished);
    EXPECT_TRUE(fixture.delivered().empty());
    EXPECT_TRUE(fixture.state().finished_downloads().empty());

    // A platform that reports the written file: that path is the one kept,
    // and the pending record is used up all the same.
    DownloadEvent requested;
    requested.url = "https://tovra.app/x";
    requested.destination = "x.bin";
    handle_download(*app, requested);
    // No file is made at this path: the handler goes by what the event says. The record for
    // "x.bin" is still taken, which the last finish below proves by finding nothing to show.
    finished.path = (fixture.root() / "moved.bin").string();
    handle_download(*app, finished);
    EXPECT_EQ(fixture.state().finished_downloads(), std::vector<std::string>{*finished.path});
    EXPECT_EQ(fixture.delivered().back().body, "moved.bin");
    finished.path.reset();
    size_t shown = fixture.delivered().size();
    handle_download(*app, finished);
    EXPECT_EQ(fixture.delivered().size(), shown);
}

TEST_F(DownloadFlow, APathThatIsNotUtf8PostsNoSignalAndIsNamedDownload) {
    DownloadEvent finished;
    finished.kind = DownloadEventKind::Finished;
    finished.url = "https://tovra.app/x";
    finished.success = true;
    // The byte E9 followed by a dot is not valid UTF-8. The signal is left out, but the user still
    // gets a notification, with the same fallback name that `unique_download_path` uses.
    finished.path = (fixture.root() / "caf\xe9.txt").string();
    handle_download(*app, finished);
    EXPECT_TRUE(fixture.state().finished_downloads().empty());
    ASSERT_EQ(fixture.delivered().size(), 1u);
    EXPECT_EQ(fixture.delivered().back().body, "download");
}

// The lookup leaves the id in the map, so the same id can be asked for again. Each call makes a
// notification with its own identifier, and the unknown id adds none, which leaves two.
TEST_F(DownloadFlow, NotifyShowsANewNotificationEachTimeAndNothingForAnUnknownId) {
    DOWNLOAD_IDS.insert("0123456789abcdef", {downloads() / "report.pdf", true});
    notify_download_done(*app, "0123456789abcdef");
    notify_download_done(*app, "0123456789abcdef");
    notify_download_done(*app, "fedcba9876543210");
    auto shown = fixture.delivered();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].identifier, shown[1].identifier);
    EXPECT_EQ(shown[1].title, "Download complete");
    EXPECT_EQ(shown[1].body, "report.pdf");
}

TEST_F(DownloadFlow, TheLinksNotifyAndRevealOnlyWhatTheyMay) {
    fs::path good = downloads() / "report.pdf";
    // The file has to exist, because the last check resolves it with `fs::canonical`, which fails
    // on a missing path.
    touch(good);
    DOWNLOAD_IDS.insert("00000000000000aa", {good, true});
    DOWNLOAD_IDS.insert("00000000000000bb", {downloads() / "broken.pdf", false});

    struct Case {
        const char* url;
        size_t notifications;
        size_t reveals;
    };
    // Notify works for any known id, while reveal also needs a download that succeeded. The last
    // four rows are near misses: slashes after the scheme, capitals, no separator, and an extra
    // part after the id. None of them has an effect.
    const Case cases[] = {
        {"tovra-download:notify/00000000000000aa", 1, 0},
        {"tovra-download:notify/00000000000000bb", 1, 0},
        {"tovra-download:reveal/00000000000000aa", 0, 1},
        {"tovra-download:reveal/00000000000000bb", 0, 0},
        {"tovra-download:reveal/00000000000000cc", 0, 0},
        {"tovra-download:notify/00000000000000cc", 0, 0},
        {"tovra-download://notify/00000000000000aa", 0, 0},
        {"tovra-download:NOTIFY/00000000000000aa", 0, 0},
        {"tovra-download:notify00000000000000aa", 0, 0},
        {"tovra-download:reveal/00000000000000aa/x", 0, 0},
    };
    for (const auto& c : cases) {
        size_t shown = fixture.delivered().size();
        size_t revealed = fixture.state().revealed_items().size();
        // Every one of these links is denied as a navigation, even when it does its work, so the
        // window stays on its page.
        EXPECT_EQ(on_main_navigation(*app, c.url), platform::NavigationAnswer::Deny) << c.url;
        EXPECT_EQ(fixture.delivered().size() - shown, c.notifications) << c.url;
        EXPECT_EQ(fixture.state().revealed_items().size() - revealed, c.reveals) << c.url;
    }
    EXPECT_EQ(fixture.state().revealed_items().back(), fs::canonical(good).string());
}

TEST_F(DownloadFlow, AFileThatCannotBeShownIsReportedOnStandardError) {
    ::testing::internal::CaptureStderr();
    reveal_download(*app, downloads() / "gone.pdf");
    std::string written = ::testing::internal::GetCapturedStderr();
    // A match of `rfind` that may start no later than 0 is a test for the beginning of the text.
    // Together with the single newline it requires one line of output, whatever reason follows the
    // prefix.
    EXPECT_EQ(written.rfind("could not show the file: ", 0), 0u) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
    EXPECT_TRUE(fixture.state().revealed_items().empty());
}

} // namespace
} // namespace tovra::download
