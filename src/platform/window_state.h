#pragma once

// The window-state file: per tracked label, the window's geometry and flags.

#include "common/result.h"

#include <cstdint>
#include <map>
#include <string>

namespace tovra::platform {

struct WindowState {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t prev_x = 0;
    int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

// Which kinds of state are saved and restored.
enum StateFlags : uint32_t {
    StateSize = 1u << 0,
    StatePosition = 1u << 1,
    StateMaximized = 1u << 2,
    StateVisible = 1u << 3,
    StateDecorations = 1u << 4,
    StateFullscreen = 1u << 5,
    StateAll = 0x3f,
};

// JSON with two-space indentation, keys in the record's declared order.
std::string serialize_window_states(const WindowStates& states);

// Reads the file's text. Anything that is not such an object is an error, and
// records with a missing or out-of-range field are left out.
Result<WindowStates> parse_window_states(const std::string& text);

// Writes the file through a temporary beside it, so a crash mid-write leaves
// the previous file whole.
Result<void> write_window_states(const std::string& path, const WindowStates& states);
Result<WindowStates> read_window_states(const std::string& path);

} // namespace tovra::platform
