#include "push/push_state.h"

#include "push_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tovra::push::test {
namespace {

const std::string UPPER_TOKEN(64, 'A');
const std::string LOWER_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool is_new_token(const std::string& token) {
    return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(DeviceToken, AUsableFileIsUsedAsItIsAndNotRewritten) {
    struct Case {
        const char* what;
        std::string content;
        std::string token;
    };
    const Case cases[] = {
        {"upper case and a line feed", UPPER_TOKEN + "\n", UPPER_TOKEN},
        {"blanks and line breaks around", " \t\r\n" + LOWER_TOKEN + "\r\n ", LOWER_TOKEN},
        {"no-break spaces around", "\xc2\xa0" + LOWER_TOKEN + "\xc2\xa0", LOWER_TOKEN},
        {"mixed case digits", "aBcDeF" + LOWER_TOKEN.substr(6), "aBcDeF" + LOWER_TOKEN.substr(6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        fs::path file = folder.path() / "push-token";
        write_file(file, c.content);
        auto token = load_device_token(folder.path(), file);
        ASSERT_TRUE(token.ok()) << token.error().message;
        EXPECT_EQ(*token, c.token);
        EXPECT_EQ(read_file(file), c.content);
    }
}

TEST(DeviceToken, AnUnusableFileIsReplacedWithExactlySixtyFourLowerCaseDigits) {
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"63 digits", LOWER_TOKEN.substr(1)},
        {"65 digits", LOWER_TOKEN + "0"},
        {"a g among 64", "g" + LOWER_TOKEN.substr(1)},
        {"two tokens", LOWER_TOKEN + "\n" + LOWER_TOKEN},
        {"a blank inside", LOWER_TOKEN.substr(0, 32) + " " + LOWER_TOKEN.substr(33)},
        {"not UTF-8", "\xff" + LOWER_TOKEN},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        fs::path file = folder.path() / "push-token";
        write_file(file, c.content);
        ::chmod(file.c_str(), 0644);
        auto token = load_device_token(folder.path(), file);
        ASSERT_TRUE(token.ok()) << token.error().message;
        EXPECT_TRUE(is_new_token(*token)) << *token;
        EXPECT_EQ(read_file(file), *token);
        // The token is a credential: the replaced file is its owner's only.
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

TEST(DeviceToken, AMissingFolderIsCreatedWithItsParentsForTheOwnerOnly) {
    ScratchFolder home;
    fs::path data = home.path() / "Library" / "Application Support" / "app.tovra.test";
    auto token = load_device_token(data, data / "push-token");
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_TRUE(is_new_token(*token));
    EXPECT_EQ(read_file(data / "push-token"), *token);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "push-token"), 0600u);

    // The next run reads the same token back.
    auto again = load_device_token(data, data / "push-token");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *token);
}

TEST(DeviceToken, AFolderInPlaceOfTheFileIsTheSystemsError) {
    ScratchFolder folder;
    fs::create_directory(folder.path() / "push-token");
    auto token = load_device_token(folder.path(), folder.path() / "push-token");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message, "Is a directory");
}

TEST(DeviceToken, AFileInPlaceOfTheFolderIsTheSystemsError) {
    ScratchFolder folder;
    write_file(folder.path() / "data", "not a folder");
    auto token = load_device_token(folder.path() / "data", folder.path() / "data" / "push-token");
    ASSERT_FALSE(token.ok());
    EXPECT_FALSE(token.error().message.empty());
}

TEST(StartPush, WithoutADeviceTokenPushStaysOffAndSaysWhy) {
    HeadlessApp app;
    fs::create_directories(app.data_dir() / "push-token");
    auto before = PUSH_STATE.get();
    std::string written =
        stderr_of([&] { start_push(app.app(), parse_url("https://tovra.app/")); });
    EXPECT_EQ(written, "push is off: no device token (Is a directory)\n");
    // The slot is untouched: empty, unless an earlier test in this process
    // set it.
    EXPECT_EQ(PUSH_STATE.get(), before);
}

TEST(StartPush, PublishesAStateThatIsNotRegisteredWhateverTheMarkerSays) {
    HeadlessApp app;
    fs::create_directories(app.data_dir());
    write_file(app.data_dir() / "push-registered", "1");
    std::string written =
        stderr_of([&] { start_push(app.app(), parse_url("https://tovra.app/")); });
    EXPECT_EQ(written, "");
    auto state = PUSH_STATE.get();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->app_data_dir, app.data_dir());
    EXPECT_EQ(state->device_token, read_file(app.data_dir() / "push-token"));
    EXPECT_EQ(state->start_url.href(), "https://tovra.app/");
    EXPECT_EQ(state->api_base.href(), parse_url(API_BASE).href());
    EXPECT_FALSE(is_push_registered(*state));
    EXPECT_EQ(state->client.options().timeout, std::chrono::seconds(20));
    EXPECT_EQ(state->client.options().redirects, http::Redirects::Refuse);
}

TEST(PushStateSlot, KeepsTheFirstValue) {
    HeadlessApp app;
    auto first = make_state(app, "http://127.0.0.1:1");
    auto second = make_state(app, "http://127.0.0.1:2");
    PushStateSlot slot;
    EXPECT_FALSE(slot.get());
    slot.set(first);
    slot.set(second);
    EXPECT_EQ(slot.get(), first);
}

TEST(PushRegistrationRecord, ClearingKeepsThePendingAttempt) {
    HeadlessApp app;
    auto state = make_state(app, "http://127.0.0.1:1");
    EXPECT_FALSE(is_push_registered(*state));
    auto started = MonotonicClock::now();
    state->registration.with([&](PushRegistration& r) {
        r.registered = true;
        r.registered_token = "access";
        r.pending = PendingRegistration{"access", started};
    });
    EXPECT_TRUE(is_push_registered(*state));

    clear_push_registration(*state);
    auto record = registration_of(*state);
    EXPECT_FALSE(record.registered);
    EXPECT_FALSE(record.registered_token);
    ASSERT_TRUE(record.pending);
    EXPECT_EQ(record.pending->token, "access");
    EXPECT_EQ(record.pending->started, started);
    EXPECT_FALSE(is_push_registered(*state));
}

TEST(PushApiUrl, ThePathReplacesWhateverPathTheBaseHas) {
    HeadlessApp app;
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"https://api.tovra.app", DEVICES_PATH, "https://api.tovra.app/api/push/v1/devices"},
        {"http://127.0.0.1:47802/some/where?q=1#f", STREAM_PATH,
         "http://127.0.0.1:47802/api/push/v1/desktop/stream"},
        {"https://api.tovra.app/v2/", OPENED_PATH,
         "https://api.tovra.app/api/push/v1/desktop/opened"},
    };
    for (const auto& c : cases) {
        auto state = make_state(app, c.base);
        EXPECT_EQ(push_api_url(*state, c.path), c.url);
    }
}

} // namespace
} // namespace tovra::push::test
