/*
 * Checks that window states survive the trip to JSON text and back, in memory and through a file
 * on disk. The in-memory tests pin the exact text, the number limits, and which input fails as a
 * whole and which only loses a record. The file test forces a failed write before a good one, so
 * its steps depend on their order.
 */
#include "platform/window_state.h"

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tovra::platform {
namespace {

TEST(WindowStateFile, IsWrittenInItsFixedFormat) {
    WindowStates states;
    states["main"] = WindowState{1280, 820, -5, 40, 10, 20, false, true, true, false};
    EXPECT_EQ(serialize_window_states(states), R"({
  "main": {
    "width": 1280,
    "height": 820,
    "x": -5,
    "y": 40,
    "prev_x": 10,
    "prev_y": 20,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})");
}

TEST(WindowStateFile, RoundTripsAndRejectsBadInput) {
    WindowStates states;
    // The width is above the signed 32-bit maximum, so reading it as an int would break the round
    // trip. The lowest int is spelled as a subtraction because 2147483648 does not fit an int
    // literal.
    states["main"] =
        WindowState{4000000000u, 1, -2147483647 - 1, 2147483647, 0, 0, true, false, false, true};
    auto parsed = parse_window_states(serialize_window_states(states));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), states);

    // In the last string the record is closed but the outer object is not, so the whole parse
    // fails instead of dropping "main".
    for (const char* bad : {"", "{", "[]", "null", "{\"main\": {\"width\": 1}"})
        EXPECT_FALSE(parse_window_states(bad).ok()) << bad;

    // Records that are incomplete or out of range are left out, the rest kept.
    auto partial = parse_window_states(R"({"main": {"width": -1, "height": 2, "x": 0, "y": 0,
        "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
        "fullscreen": false}, "other": 3, "short": {"width": 1},
        "kept": {"width": 5, "height": 6, "x": 7, "y": 8, "prev_x": 9, "prev_y": 10,
        "maximized": true, "visible": true, "decorated": false, "fullscreen": false}})");
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial.value(),
              (WindowStates{{"kept", WindowState{5, 6, 7, 8, 9, 10, true, true, false, false}}}));
}

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowStateFile, WritesThroughATemporary) {
    test::ScratchFolder dir("tovra-window-state");
    ASSERT_FALSE(dir.path().empty());
    auto path = (dir.path() / ".window-state.json").string();
    {
        // The inner scope closes the stream, so "garbage" is on disk before the writes below.
        std::ofstream old(path);
        old << "garbage";
    }
    WindowStates states;
    states["main"] = WindowState{800, 600, 1, 2, 3, 4, false, true, true, false};

    // Where the temporary cannot be made, the old file stays as it was: a
    // write that fails half-way never leaves a cut-off file behind.
    std::filesystem::create_directory(path + ".tmp");
    EXPECT_FALSE(write_window_states(path, states).ok());
    EXPECT_EQ(contents_of(path), "garbage");
    // The directory must go, or it would block the second write too.
    std::filesystem::remove(path + ".tmp");

    ASSERT_TRUE(write_window_states(path, states).ok());
    auto read = read_window_states(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), states);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

} // namespace
} // namespace tovra::platform
