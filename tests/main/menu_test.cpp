/*
 * Checks the menu entries that add_menu_items puts into a platform menu and what activating them
 * does to the main window. The menu tests build a Menu value, pass it through add_menu_items and
 * read the result back with the two lookup helpers. The event tests build the app on a headless
 * backend, start it with on_run_event, activate items by id, and then read the calls recorded for
 * the window "main".
 */
#include "main/app.h"
#include "main/menu.h"
#include "platform/headless/headless_backend.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Keeps menu order and skips entries of other kinds, so a top-level standard item never shows up
// in the result.
std::vector<std::string> submenu_texts(const platform::Menu& menu) {
    std::vector<std::string> texts;
    for (const auto& entry : menu.entries) {
        if (const auto* submenu = std::get_if<platform::Submenu>(&entry))
            texts.push_back(submenu->text);
    }
    return texts;
}

// Returns the first exact, case-sensitive match as a reference into the menu, so it must not
// outlive the menu or a change to its entries. A missing name throws, which fails the test.
const platform::Submenu& submenu(const platform::Menu& menu, const std::string& text) {
    for (const auto& entry : menu.entries) {
        if (const auto* sub = std::get_if<platform::Submenu>(&entry); sub && sub->text == text)
            return *sub;
    }
    throw std::runtime_error("no submenu " + text);
}

TEST(Menu, AppendsFindItemsToEditAndGoAtTheEnd) {
    platform::Menu menu = platform::default_menu("Tovra");
    // Taken before the call so the test holds for any default Edit length: with n items, the
    // separator lands at index n and the three find items at n+1 to n+3.
    size_t edit_items = submenu(menu, "Edit").items.size();
    ASSERT_TRUE(add_menu_items(menu).ok());
    EXPECT_EQ(submenu_texts(menu),
              (std::vector<std::string>{"Tovra", "File", "Edit", "View", "Window", "Help", "Go"}));
    const auto& edit = submenu(menu, "Edit").items;
    ASSERT_EQ(edit.size(), edit_items + 4);
    EXPECT_TRUE(std::holds_alternative<platform::Separator>(edit[edit_items]));
    // std::get throws if the entry is not a MenuItem, so a separator in the wrong place fails the
    // test.
    auto item = [](const platform::MenuEntry& e) { return std::get<platform::MenuItem>(e); };
    EXPECT_EQ(item(edit[edit_items + 1]).text, "Find\xe2\x80\xa6");
    EXPECT_EQ(item(edit[edit_items + 1]).accelerator, "CmdOrCtrl+F");
    EXPECT_EQ(item(edit[edit_items + 2]).id, "find_next");
    EXPECT_EQ(item(edit[edit_items + 3]).accelerator, "CmdOrCtrl+Shift+G");

    const auto& go = submenu(menu, "Go");
    EXPECT_TRUE(go.enabled);
    ASSERT_EQ(go.items.size(), 4u);
    std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"home", "Home", "CmdOrCtrl+Shift+H"},
        {"back", "Back", "CmdOrCtrl+["},
        {"forward", "Forward", "CmdOrCtrl+]"},
        {"reload", "Reload", "CmdOrCtrl+R"}};
    for (size_t i = 0; i < 4; ++i) {
        auto it = item(go.items[i]);
        EXPECT_EQ(std::tie(it.id, it.text, it.accelerator), expected[i]);
        EXPECT_TRUE(it.enabled);
    }
}

TEST(Menu, WithoutAnEditMenuOnlyGoIsAdded) {
    platform::Menu menu;
    // Lower-case "edit" must not count as the Edit menu, so it has to stay empty.
    ASSERT_TRUE(menu.append(platform::Submenu{"edit", true, {}}).ok());
    ASSERT_TRUE(menu.append(platform::StandardItem::Quit).ok());
    ASSERT_TRUE(add_menu_items(menu).ok());
    EXPECT_EQ(submenu_texts(menu), (std::vector<std::string>{"edit", "Go"}));
    EXPECT_TRUE(submenu(menu, "edit").items.empty());
}

TEST(MenuEvents, ActOnMainEvenWhenHidden) {
    platform::headless::HeadlessBackend backend;
    auto app = backend.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(backend.start(*app, on_run_event).ok());
    (void)app->get_window("main")->hide();

    const std::pair<const char*, const char*> evals[] = {
        {"find", "window.__tovraFind?.open()"},
        {"find_next", "window.__tovraFind?.step(1)"},
        {"find_previous", "window.__tovraFind?.step(-1)"},
        {"back", "history.back()"},
        {"forward", "history.forward()"},
        {"reload", "location.reload()"}};
    for (auto [id, script] : evals) {
        backend.activate_menu_item(*app, id);
        // Only the newest call is compared, so each activation must leave its eval last.
        auto calls = backend.state().window("main").calls;
        EXPECT_EQ(calls.back().op, "eval");
        EXPECT_EQ(calls.back().arg, script);
    }
    backend.activate_menu_item(*app, "home");
    EXPECT_EQ(backend.state().window("main").calls.back().op, "navigate");
    EXPECT_EQ(backend.state().window("main").calls.back().arg, "tovra-app://localhost/index.html");

    size_t before = backend.state().window("main").calls.size();
    // Ids must match exactly: a different case, an empty id or a trailing space adds no call.
    for (const char* ignored : {"Home", "quit", "", "find "})
        backend.activate_menu_item(*app, ignored);
    EXPECT_EQ(backend.state().window("main").calls.size(), before);
    EXPECT_FALSE(backend.state().window("main").visible);
}

TEST(MenuEvents, ARefusedActionIsReportedOnStandardError) {
    platform::headless::HeadlessBackend backend;
    auto app = backend.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(backend.start(*app, on_run_event).ok());
    backend.state().fail_operation("main", "eval", "the web view is gone");
    // Capture begins after startup, so the exact comparison covers just the output of this
    // activation.
    testing::internal::CaptureStderr();
    backend.activate_menu_item(*app, "reload");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "menu action failed: the web view is gone\n");
}

} // namespace
} // namespace tovra
