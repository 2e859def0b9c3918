// Downloads in a real web view, from the stand-in site: where the file goes,
// what the hook hears, and that a download never replaces a file or writes
// through a link it finds in its place.

#include "download/downloads.h"
#include "platform/gtk/gtk_testing.h"
#include "standin.h"

#include "gtk_app_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tovra::download {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = tovra::platform;
namespace gtk_testing = tovra::platform::gtk::testing;
using tovra::test::StandIn;

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// mismatch with the expected contents and not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the hook of `main` heard, after `handle_download` answered.
struct Heard {
    std::vector<platform::DownloadEvent> events;
    // Runs after the destination was chosen, before the web view writes.
    std::function<void(const fs::path&)> after_choice;

    // Counts from zero over the finished events, successful or not. The short circuit keeps
    // requests from raising the count: in request, finish, request, finish, `finished(1)` is the
    // fourth event. The answer is a copy, so it stays valid while the list grows.
    std::optional<platform::DownloadEvent> finished(size_t nth) const {
        size_t seen = 0;
        for (const auto& event : events) {
            if (event.kind == platform::DownloadEventKind::Finished && seen++ == nth)
                return event;
        }
        return std::nullopt;
    }
};

platform::Window open_main(const platform::Application& app, const std::string& url, Heard& heard) {
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url_kind = platform::WindowUrlKind::External;
    settings.url = url;
    settings.title = "Tovra";
    settings.inner_size = platform::Size{640, 480};
    // The application is captured by value but `heard` by reference, so `heard` has to outlive the
    // window. The event is stored after the handler has run, so its destination is the chosen
    // path. `after_choice` runs before the hook returns, while the web view is still waiting for
    // the answer.
    settings.on_download = [app, &heard](platform::DownloadEvent& event) {
        bool answer = handle_download(app, event);
        heard.events.push_back(event);
        if (event.kind == platform::DownloadEventKind::Requested && heard.after_choice)
            heard.after_choice(event.destination);
        return answer;
    };
    auto window = app.build_window(std::move(settings));
    EXPECT_TRUE(window.ok()) << window.error().message;
    return *window;
}

bool wait_for_page(const platform::Window& window, const std::string& url) {
    // Dumping the URL as JSON gives a quoted and escaped string literal that the script can
    // compare with.
    std::string check = "return location.href === " + nlohmann::json(url).dump() +
                        " && document.readyState === \"complete\";";
    return gtk_testing::pump_until(
        [&] {
            // A script that fails or takes longer than a second counts as "not yet" and is tried
            // again until the 10 seconds are up.
            auto answer = gtk_testing::run_script(window, check, 1s);
            return answer && *answer == "true";
        },
        10s);
}

// Clicks a download link to `path` on the page.
void click_download(const platform::Window& window, const std::string& path) {
    // An empty `download` attribute makes the click a download without proposing a name, so the
    // name comes from the response or the URL.
    auto clicked = gtk_testing::run_script(window, "const a = document.createElement('a');"
                                                   "a.href = " +
                                                       nlohmann::json(path).dump() +
                                                       "; a.download = '';"
                                                       "document.body.append(a); a.click();"
                                                       "return true;");
    // A failed assertion here returns from this helper and not from the test that called it. The
    // test goes on and then fails in its wait.
    ASSERT_TRUE(clicked.ok()) << clicked.error().message;
}

// `nth` counts over the whole test and not from the last click. A failed download also ends the
// wait, so callers check `success` themselves.
bool wait_for_finish(const Heard& heard, size_t nth) {
    return gtk_testing::pump_until([&] { return heard.finished(nth).has_value(); }, 15s);
}

// A folder that cannot be opened gives an empty list. Directory order is not defined, so the names
// are sorted. A space sorts before a dot, which puts "report (1).pdf" ahead of "report.pdf".
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class GtkDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = StandIn::start();
        ASSERT_TRUE(started.ok()) << started.error().message;
        site.emplace(std::move(started.value()));
    }

    void with_page(const std::function<void(const platform::Application&, const platform::Window&,
                                            const fs::path&)>& body) {
        tovra::test::with_gtk_app("download", [&](const platform::Application& app) {
            auto window = open_main(app, site->site_url() + "/frame.html", heard);
            ASSERT_TRUE(wait_for_page(window, site->site_url() + "/frame.html"));
            auto downloads = app.download_dir();
            ASSERT_TRUE(downloads.ok());
            fs::create_directories(*downloads);
            body(app, window, *downloads);
        });
    }

    std::optional<StandIn> site;
    Heard heard;
};

TEST_F(GtkDownload, SavesUnderAFreeNameAndTellsTheDesktop) {
    with_page([&](const platform::Application&, const platform::Window& window,
                  const fs::path& downloads) {
        // The first download has to be finished before the second starts, so that the second finds
        // "report.pdf" on disk and takes "(1)".
        click_download(window, "/download/report.pdf");
        ASSERT_TRUE(wait_for_finish(heard, 0));
        // A download the page starts by navigating, not by a link.
        ASSERT_TRUE(gtk_testing::run_script(window, "location.href = '/download/report.pdf';"
                                                    "return true;")
                        .ok());
        ASSERT_TRUE(wait_for_finish(heard, 1));

        EXPECT_TRUE(heard.finished(0)->success);
        EXPECT_TRUE(heard.finished(1)->success);
        EXPECT_EQ(heard.events[0].url, site->site_url() + "/download/report.pdf");
        EXPECT_EQ(heard.events[0].destination, (downloads / "report.pdf").string());
        EXPECT_EQ(read_file(downloads / "report.pdf"), "contents of report.pdf\n");
        EXPECT_EQ(read_file(downloads / "report (1).pdf"), "contents of report.pdf\n");
        EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));

        // The desktop's recently-used list learns of both files.
        auto* recent = gtk_recent_manager_get_default();
        for (const char* name : {"report.pdf", "report (1).pdf"}) {
            // The list stores URIs, so the path is converted the same way: the space in "report
            // (1).pdf" becomes %20. The list may learn of a file some time after the finish was
            // heard, hence the wait.
            g_autofree gchar* uri = g_filename_to_uri((downloads / name).c_str(), nullptr, nullptr);
            EXPECT_TRUE(gtk_testing::pump_until(
                [&] { return gtk_recent_manager_has_item(recent, uri) != FALSE; }, 5s))
                << name;
        }
    });
}

TEST_F(GtkDownload, NamesFromTheServerStayInTheFolderAndFitTheFileSystem) {
    with_page([&](const platform::Application&, const platform::Window& window,
                  const fs::path& downloads) {
        // With its extension the name is 304 bytes long, over the 255 that a file name may have.
        std::string long_name(300, 'r');
        click_download(window, "/download/" + long_name + ".pdf");
        ASSERT_TRUE(wait_for_finish(heard, 0));
        // The escaped slashes keep this a single segment of the URL. Decoded it reads
        // "../../outside.txt", which would climb two folders if it were used as a path.
        click_download(window, "/download/..%2F..%2Foutside.txt");
        ASSERT_TRUE(wait_for_finish(heard, 1));
        EXPECT_TRUE(heard.finished(0)->success);
        EXPECT_TRUE(heard.finished(1)->success);

        auto names = names_in(downloads);
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        for (const auto& name : names)
            EXPECT_LE(name.size(), 255u) << name;
        // After sorting, the name made of r's comes second. Its first other character has to be
        // the dot of ".pdf", so shortening took letters from the stem and added nothing.
        EXPECT_EQ(names[1].substr(names[1].size() - 4), ".pdf");
        EXPECT_EQ(names[1].find_first_not_of('r'), names[1].size() - 4);
        EXPECT_NE(names[0].find("outside.txt"), std::string::npos) << names[0];
        EXPECT_FALSE(fs::exists(downloads.parent_path() / "outside.txt"));
        EXPECT_FALSE(fs::exists(downloads.parent_path().parent_path() / "outside.txt"));
    });
}

TEST_F(GtkDownload, TwoDownloadsOfOneNameAtOnceGetTwoFiles) {
    with_page([&](const platform::Application&, const platform::Window& window,
                  const fs::path& downloads) {
        // Both links propose the same name but ask for different sizes. The test does not fix
        // which download gets which name, so it compares the sum, 2000 + 1000 = 3000 bytes. One
        // file overwritten by the other could not reach that.
        click_download(window, "/download-slow/report.pdf?ms=100&bytes=2000");
        click_download(window, "/download-slow/report.pdf?ms=50&bytes=1000");
        ASSERT_TRUE(wait_for_finish(heard, 1));
        EXPECT_TRUE(heard.finished(0)->success);
        EXPECT_TRUE(heard.finished(1)->success);
        EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
        size_t sizes =
            fs::file_size(downloads / "report.pdf") + fs::file_size(downloads / "report (1).pdf");
        EXPECT_EQ(sizes, 3000u);
    });
}

TEST_F(GtkDownload, WhatIsAtANameIsKeptAndTheDownloadTakesTheNextName) {
    // The process id keeps two runs on one machine from using the same target. It must not exist
    // at the start, because `still_nowhere` takes its absence as proof that nothing was written
    // through the link.
    fs::path elsewhere = fs::temp_directory_path() / ("tovra-planted-" + std::to_string(getpid()));
    fs::remove(elsewhere);
    struct Case {
        const char* what;
        // Puts something at the name before the download starts, or, when
        // `after_choice`, between the choice and the making of the file.
        bool after_choice;
        std::function<void(const fs::path&)> take;
        std::function<void(const fs::path&)> check;
    };
    auto precious = [](const fs::path& at) { std::ofstream(at) << "precious"; };
    auto still_precious = [](const fs::path& at) { EXPECT_EQ(read_file(at), "precious"); };
    auto link_nowhere = [&](const fs::path& at) { fs::create_symlink(elsewhere, at); };
    // `is_symlink` looks at the link itself and `exists` at its target. Both are needed: the link
    // was not replaced by a file, and the download did not go through it.
    auto still_nowhere = [&](const fs::path& at) {
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_FALSE(fs::exists(elsewhere));
    };
    const Case cases[] = {
        {"a link to a file that does not exist", false, link_nowhere, still_nowhere},
        {"a file written after the choice", true, precious, still_precious},
        {"a link to a file that does not exist, made after the choice", true, link_nowhere,
         still_nowhere},
    };
    with_page([&](const platform::Application&, const platform::Window& window,
                  const fs::path& downloads) {
        std::vector<std::string> expected;
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].what);
            std::string stem = "taken-" + std::to_string(i);
            fs::path at = downloads / (stem + ".txt");
            if (!cases[i].after_choice)
                cases[i].take(at);
            // The first choice only: the next one finds the name taken.
            bool taken = !cases[i].after_choice;
            // The function refers to variables of this round, so the round waits for its download
            // to finish before it ends, and the next round puts its own function in place.
            heard.after_choice = [&](const fs::path& chosen) {
                if (!taken)
                    cases[i].take(chosen);
                taken = true;
            };
            // Marks where the events of this round begin. A name taken after the choice gives
            // request, request, finish, so the event at `from` holds the first choice and the one
            // before the last holds the final one. A name taken earlier gives request and finish,
            // where both positions are the same event.
            size_t from = heard.events.size();
            click_download(window, "/download/" + stem + ".txt");
            ASSERT_TRUE(wait_for_finish(heard, i));
            EXPECT_TRUE(heard.finished(i)->success);
            if (cases[i].after_choice) {
                EXPECT_EQ(heard.events[from].destination, at.string());
            }
            EXPECT_EQ(heard.events[heard.events.size() - 2].destination,
                      (downloads / (stem + " (1).txt")).string());
            cases[i].check(at);
            EXPECT_EQ(read_file(downloads / (stem + " (1).txt")), "contents of " + stem + ".txt\n");
            // The names are added in sorted order, "taken-0 (1).txt" before "taken-0.txt", so the
            // list can be compared with `names_in` as it is. Planted links count as entries too.
            expected.push_back(stem + " (1).txt");
            expected.push_back(stem + ".txt");
        }
        EXPECT_EQ(names_in(downloads), expected);
    });
    fs::remove(elsewhere);
}

TEST_F(GtkDownload, AConnectionLostBeforeAnyAnswerLeavesTheOtherDownloadsRecordsAlone) {
    ASSERT_TRUE(site->set_gate("lost", "drop").ok());
    with_page([&](const platform::Application&, const platform::Window& window,
                  const fs::path& downloads) {
        // Another download on its way. (This web view starts a page's next
        // download only when the one before has ended, so the one on its
        // way is a record of its own.)
        std::string running = site->site_url() + "/download-slow/running.pdf";
        PENDING_DOWNLOADS.append({running, downloads / "running.pdf"});
        // Both collections are shared by the whole process, so the test looks at how they change.
        // The lost download must leave the pending list as it is and add one id.
        size_t pending = PENDING_DOWNLOADS.size();
        size_t ids = DOWNLOAD_IDS.size();

        click_download(window, "/__gate/lost");
        ASSERT_TRUE(wait_for_finish(heard, 0));
        // A single event means that the web view reported the failure without ever asking for a
        // destination.
        ASSERT_EQ(heard.events.size(), 1u);
        EXPECT_EQ(heard.events[0].url, site->site_url() + "/__gate/lost");
        EXPECT_FALSE(heard.events[0].success);
        EXPECT_FALSE(heard.events[0].had_destination);
        EXPECT_EQ(PENDING_DOWNLOADS.size(), pending);
        // Its failure is still told, under no file name.
        EXPECT_EQ(DOWNLOAD_IDS.size(), ids + 1);

        // Taking the record also clears it away for later tests. `take` falls back to the oldest
        // record when the URL has no match, so having a value is not enough and the destination is
        // checked as well.
        auto record = PENDING_DOWNLOADS.take(running);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->destination, downloads / "running.pdf");
    });
}

TEST_F(GtkDownload, ABrokenDownloadFailsAndLeavesNothingBehind) {
    with_page([&](const platform::Application&, const platform::Window& window,
                  const fs::path& downloads) {
        // This connection breaks after a destination was chosen, unlike the lost one above, so
        // there is a request event and a partly written file to clear away.
        click_download(window, "/download-broken/half.bin?bytes=200000");
        ASSERT_TRUE(wait_for_finish(heard, 0));
        EXPECT_FALSE(heard.finished(0)->success);
        EXPECT_EQ(heard.events[0].destination, (downloads / "half.bin").string());
        // The partial file may go a little after the finish is heard. The result of the wait is
        // ignored because the next line checks the folder again and prints any names that are
        // left.
        gtk_testing::pump_until([&] { return names_in(downloads).empty(); }, 5s);
        EXPECT_EQ(names_in(downloads), std::vector<std::string>{});
    });
}

} // namespace
} // namespace tovra::download
