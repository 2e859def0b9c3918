/*
 * Checks when the application counts as bundled, how a shown notification is stored and delivered,
 * and who decides whether it is presented, all on the headless backend. The fixture starts an
 * application from a path inside or outside a bundle. Showing stores the request under a new
 * identifier, then delivers at once on the main thread or queues the delivery until the state is
 * drained. The tests compare the delivered records with the table of pending requests. That table
 * is shared by the whole process, so tests measure changes in its size or fill it to a known count
 * instead of assuming it is empty.
 */
#include "bundled_app.h"
#include "notify/notifications.h"
#include "platform/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = test::kTestIdentifier;

// A folder of its own with an application bundle in it, and the headless
// application built as if run from wherever the test says.
class NotificationTest : public ::testing::Test {
  protected:
    // Passing nullopt makes a bundle that has no identifier. The answer is what start takes as its
    // executable.
    std::string make_bundle(const std::string& name, std::optional<std::string> identifier) {
        return m_bundled.make_bundle(name, std::move(identifier));
    }
    platform::Application start(const std::string& executable) {
        return m_bundled.start(executable);
    }
    platform::Application start_bundled() { return m_bundled.start_bundled(); }
    platform::headless::HeadlessState& state() { return m_bundled.state(); }
    std::vector<platform::Notification> delivered() { return m_bundled.delivered(); }

    // Shows notifications until the table holds `count` entries; a table
    // that never gets there fails the test instead of hanging it.
    void fill_to(const platform::Application& app, size_t count) {
        // The bound allows at most count + 1 shows. From 1 entry, filling to 200 takes 199 shows.
        // A table already above count is left alone and fails the check below. 201 is the largest
        // size reachable, because the next insert clears first.
        for (size_t shown = 0; PENDING_NOTIFICATIONS.size() < count && shown <= count; ++shown)
            show(app, "filler");
        // A fatal failure returns from this helper only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(PENDING_NOTIFICATIONS.size(), count);
    }

    // Shows one notification on the main thread; answers its identifier.
    std::string show(const platform::Application& app, const std::string& title) {
        // Expects the delivery to have happened by the time the call returns, so it suits only a
        // bundled application used from the main thread.
        size_t before = delivered().size();
        show_notification(app, PendingNotification{title, "body", {}, {}, {}});
        auto now = delivered();
        EXPECT_EQ(now.size(), before + 1);
        // The check above does not stop the test, so an empty list must be handled before taking
        // its last element.
        return now.empty() ? "" : now.back().identifier;
    }

    // Must stay declared before m_root, which is a reference into it and is initialized after it.
    // gtest builds a new fixture for each test, so the folder and headless state are new each
    // time, unlike the pending table.
    test::BundledApp m_bundled{"notify"};
    const fs::path& m_root = m_bundled.root();
};

// Writes down, at each delivery, whether the table already held the entry.
class RecordingDelegate final : public platform::NotificationDelegate {
  public:
    bool should_present(const std::string& identifier) override {
        asked.push_back(identifier);
        return present;
    }
    void did_deliver(const std::string& identifier) override {
        // Looked up during the callback itself, since a check after the show could not tell
        // whether the entry was stored before or after the delivery.
        stored_at_delivery.push_back(PENDING_NOTIFICATIONS.contains(identifier));
    }
    void did_activate(const std::string& identifier) override { clicked.push_back(identifier); }

    bool present = true;
    std::vector<std::string> asked;
    std::vector<bool> stored_at_delivery;
    std::vector<std::string> clicked;
};

TEST(IsBundled, NeedsAnIdentifierAndAPathEndingInDotAppExactly) {
    struct Case {
        const char* path;
        std::optional<std::string> identifier;
        bool bundled;
    };
    // The path is compared as text: the suffix is case-sensitive, a trailing slash breaks it, and
    // ".app" alone is enough. None of these paths has to exist.
    const Case cases[] = {
        {"/Applications/Tovra.app", kIdentifier, true},
        {".app", kIdentifier, true},
        {"/Applications/Tovra.app", std::nullopt, false},
        {"/Applications/Tovra.APP", kIdentifier, false},
        {"/Applications/Tovra.App", kIdentifier, false},
        {"/Applications/Tovra.app/", kIdentifier, false},
        {"/Applications/Tovra.apps", kIdentifier, false},
        {"app", kIdentifier, false},
        {"", kIdentifier, false},
        {"/opt/tovra", kIdentifier, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_bundled(platform::Bundle{c.path, c.identifier}), c.bundled) << c.path;
}

// Covers the step the table above leaves out: here path and identifier come from bundles made on
// disk.
TEST_F(NotificationTest, IsBundledReadsTheApplicationsMainBundle) {
    EXPECT_TRUE(is_bundled(start(make_bundle("Tovra.app", kIdentifier))));
    EXPECT_FALSE(is_bundled(start(make_bundle("Plain.app", std::nullopt))));
    EXPECT_FALSE(is_bundled(start(make_bundle("Tovra.APP", kIdentifier))));
    EXPECT_FALSE(is_bundled(start((m_root / "bin" / "tovra").string())));
}

TEST_F(NotificationTest, OutsideABundleEachShowOnlyWritesItsLine) {
    auto app = start((m_root / "bin" / "tovra").string());
    struct Case {
        const char* title;
        const char* body;
        const char* line;
    };
    const Case cases[] = {
        {"Download complete", "report.pdf",
         "notification (not bundled, not shown): Download complete - report.pdf\n"},
        {"New message", "", "notification (not bundled, not shown): New message - \n"},
        // Placeholders inside the texts are text, not places to fill.
        {"{} and {}", "- {}", "notification (not bundled, not shown): {} and {} - - {}\n"},
    };
    for (const auto& c : cases) {
        // Earlier tests may have left entries, so the size is compared with itself and not with
        // zero.
        size_t stored = PENDING_NOTIFICATIONS.size();
        ::testing::internal::CaptureStderr();
        // The link and the campaign are given on purpose: neither may appear in the line written.
        show_notification(app, PendingNotification{c.title, c.body, "/inbox", "c1", {}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(PENDING_NOTIFICATIONS.size(), stored);
    }
    // Zero tasks run means that no delivery was queued either.
    EXPECT_EQ(state().drain(), 0u);
    EXPECT_TRUE(delivered().empty());
}

TEST_F(NotificationTest, EachShowHasAFreshIdentifierAndStoresTheWholeRequest) {
    auto app = start_bundled();
    show_notification(app, PendingNotification{"Push", "Open me", "/inbox/1", "campaign-7", {}});
    show_notification(app,
                      PendingNotification{"Download complete", "a.pdf", {}, {}, "/tmp/dl/a.pdf"});
    auto shown = delivered();
    ASSERT_EQ(shown.size(), 2u);
    std::set<std::string> identifiers;
    for (const auto& notification : shown) {
        const std::string& id = notification.identifier;
        identifiers.insert(id);
        // The 22 characters are the 6 of "tovra-" and 16 hexadecimal digits.
        EXPECT_EQ(id.size(), 22u) << id;
        EXPECT_EQ(id.rfind("tovra-", 0), 0u) << id;
        // The search starts at index 6 because the prefix itself has letters that are not
        // hexadecimal digits.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
    }
    EXPECT_EQ(identifiers.size(), 2u);

    // Taking removes the entry, so the same identifier gives nothing when it is taken again at the
    // end.
    auto push = PENDING_NOTIFICATIONS.take(shown[0].identifier);
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->title, "Push");
    EXPECT_EQ(push->body, "Open me");
    EXPECT_EQ(push->url, "/inbox/1");
    EXPECT_EQ(push->campaign_id, "campaign-7");
    EXPECT_FALSE(push->file.has_value());
    auto download = PENDING_NOTIFICATIONS.take(shown[1].identifier);
    ASSERT_TRUE(download.has_value());
    EXPECT_EQ(download->file, fs::path("/tmp/dl/a.pdf"));
    EXPECT_FALSE(download->url.has_value());
    // A click consumes its entry.
    EXPECT_FALSE(PENDING_NOTIFICATIONS.take(shown[0].identifier).has_value());
}

TEST_F(NotificationTest, OnTheMainThreadTheNotificationIsDeliveredBeforeShowReturns) {
    auto app = start_bundled();
    auto delegate = std::make_shared<RecordingDelegate>();
    app.notifications().set_delegate(delegate);

    show_notification(app, PendingNotification{"Download failed", "", {}, {}, {}});
    auto shown = delivered();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Download failed");
    EXPECT_EQ(shown[0].body, "");
    EXPECT_EQ(shown[0].sound, platform::NotificationSound::Default);
    // A single true says two things: the delegate heard of exactly one delivery, and the entry was
    // already in the table then, so an immediate click would have found it.
    EXPECT_EQ(delegate->stored_at_delivery, std::vector<bool>{true});
    EXPECT_EQ(state().drain(), 0u);
}

TEST_F(NotificationTest, FromAnotherThreadTheDeliveryIsOnlyQueued) {
    auto app = start_bundled();
    auto delegate = std::make_shared<RecordingDelegate>();
    app.notifications().set_delegate(delegate);

    size_t stored = PENDING_NOTIFICATIONS.size();
    // Joining at once means the show has fully returned before the checks, so a missing delivery
    // is down to the queue and not to timing.
    std::thread([&app] {
        show_notification(app, PendingNotification{"From the stream", "text", {}, {}, {}});
    }).join();
    EXPECT_TRUE(delivered().empty());
    // The entry is stored by the calling thread right away; only the delivery waits for the main
    // thread.
    EXPECT_EQ(PENDING_NOTIFICATIONS.size(), stored + 1);

    EXPECT_EQ(state().drain(), 1u);
    auto shown = delivered();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "From the stream");
    EXPECT_EQ(shown[0].body, "text");
    EXPECT_TRUE(PENDING_NOTIFICATIONS.contains(shown[0].identifier));
    EXPECT_EQ(delegate->stored_at_delivery, std::vector<bool>{true});
}

TEST_F(NotificationTest, ATableOverItsBoundIsClearedBeforeTheNextInsert) {
    auto app = start_bundled();
    // One more than the bound is reachable because the size is checked before the insert: at 200
    // entries the table is not yet over, so the 201st goes in.
    ASSERT_NO_FATAL_FAILURE(fill_to(app, MAX_PENDING_NOTIFICATIONS + 1));

    // 201 entries: cleared, then the new one alone.
    std::string first = show(app, "first after the clear");
    EXPECT_EQ(PENDING_NOTIFICATIONS.size(), 1u);
    EXPECT_TRUE(PENDING_NOTIFICATIONS.contains(first));

    // Starts from the single entry left by the clear, so 199 fillers bring it to 200 and the entry
    // named first is still there.
    ASSERT_NO_FATAL_FAILURE(fill_to(app, MAX_PENDING_NOTIFICATIONS));
    // Exactly 200 entries: kept, and the new one added.
    std::string last = show(app, "the 201st");
    EXPECT_EQ(PENDING_NOTIFICATIONS.size(), 201u);
    EXPECT_TRUE(PENDING_NOTIFICATIONS.contains(first));
    EXPECT_TRUE(PENDING_NOTIFICATIONS.contains(last));
}

TEST_F(NotificationTest, AQueuedDeliveryKeepsItsTextsWhenTheTableIsCleared) {
    auto app = start_bundled();
    // The entry stored here counts towards the fill below, and it is in the table even if this
    // insert itself caused a clear.
    std::thread([&app] {
        show_notification(app, PendingNotification{"Queued title", "Queued body", {}, {}, {}});
    }).join();
    // Fill the table past its bound and insert once more: the queued
    // request's entry goes with the clear.
    ASSERT_NO_FATAL_FAILURE(fill_to(app, MAX_PENDING_NOTIFICATIONS + 1));
    show(app, "after the clear");
    ASSERT_EQ(PENDING_NOTIFICATIONS.size(), 1u);

    // The fillers were delivered too, so the queued one is recognized as the single addition after
    // them.
    size_t before = delivered().size();
    EXPECT_EQ(state().drain(), 1u);
    auto shown = delivered();
    ASSERT_EQ(shown.size(), before + 1);
    // The texts must have travelled with the queued task, since the table no longer holds them.
    EXPECT_EQ(shown.back().title, "Queued title");
    EXPECT_EQ(shown.back().body, "Queued body");
    EXPECT_FALSE(PENDING_NOTIFICATIONS.contains(shown.back().identifier));
}

TEST_F(NotificationTest, AFrontmostApplicationPresentsOnlyWhatItsDelegateAllows) {
    auto app = start_bundled();
    // The last argument puts the window in front; the same call with false further down sends it
    // to the back.
    state().set_window_state("main", true, true);
    auto delegate = std::make_shared<RecordingDelegate>();

    // No delegate to ask: kept quiet while frontmost.
    deliver_notification(app, "tovra-0000000000000001", "One", "");
    app.notifications().set_delegate(delegate);
    deliver_notification(app, "tovra-0000000000000002", "Two", "");
    delegate->present = false;
    deliver_notification(app, "tovra-0000000000000003", "Three", "");
    // In the back: presented without asking.
    state().set_window_state("main", true, false);
    deliver_notification(app, "tovra-0000000000000004", "Four", "");

    auto records = state().delivered_notifications();
    // All four are recorded as delivered; the delegate's answer decides only whether a banner is
    // presented.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(records[0].presented);
    EXPECT_TRUE(records[1].presented);
    EXPECT_FALSE(records[2].presented);
    EXPECT_TRUE(records[3].presented);
    // The first delivery had no delegate to ask and the fourth came while the application was in
    // the back, so only the two in between were asked about.
    EXPECT_EQ(delegate->asked,
              (std::vector<std::string>{"tovra-0000000000000002", "tovra-0000000000000003"}));

    // The third was delivered without a banner, and a click on it still reaches the delegate.
    EXPECT_TRUE(state().click_notification("tovra-0000000000000003"));
    EXPECT_EQ(delegate->clicked, std::vector<std::string>{"tovra-0000000000000003"});
}

} // namespace
} // namespace tovra
