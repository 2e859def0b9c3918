/*
 * Saves window states as a JSON object keyed by window label and loads them back. Writing
 * serializes the states to a temporary file and renames it over the target; reading loads the
 * whole file and parses it. The field names in the serializer and the parser must stay the same,
 * because the parser drops a record that lacks one of them.
 */
#include "platform/window_state.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace tovra::platform {

namespace {

template <typename T> bool read_integer(const nlohmann::json& record, const char* key, T& out) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer())
        return false;
    // The JSON library holds non-negative parsed integers as unsigned. They are compared as
    // uint64_t, since reading a very large one as int64_t could turn it negative before the range
    // check.
    if (it->is_number_unsigned()) {
        auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(value);
        return true;
    }
    auto value = it->get<int64_t>();
    if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(value);
    return true;
}

bool read_bool(const nlohmann::json& record, const char* key, bool& out) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

} // namespace

std::string serialize_window_states(const WindowStates& states) {
    // Starts as an explicit object so that no windows at all gives "{}"; a default value would be
    // written as "null", which parse_window_states() rejects.
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [label, state] : states) {
        nlohmann::ordered_json record;
        record["width"] = state.width;
        record["height"] = state.height;
        record["x"] = state.x;
        record["y"] = state.y;
        record["prev_x"] = state.prev_x;
        record["prev_y"] = state.prev_y;
        record["maximized"] = state.maximized;
        record["visible"] = state.visible;
        record["decorated"] = state.decorated;
        record["fullscreen"] = state.fullscreen;
        root[label] = std::move(record);
    }
    return root.dump(2);
}

Result<WindowStates> parse_window_states(const std::string& text) {
    // With exceptions turned off, a syntax error yields a discarded value, which is checked next.
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded())
        return make_error("the window-state file is not JSON");
    if (!root.is_object())
        return make_error("the window-state file is not a JSON object");
    WindowStates states;
    for (const auto& [label, record] : root.items()) {
        if (!record.is_object())
            continue;
        WindowState state;
        // The chain stops at the first missing or unsuitable field. The half-filled state is then
        // dropped and the other windows are still loaded, so one bad record does not fail the
        // file.
        bool complete = read_integer(record, "width", state.width) &&
                        read_integer(record, "height", state.height) &&
                        read_integer(record, "x", state.x) && read_integer(record, "y", state.y) &&
                        read_integer(record, "prev_x", state.prev_x) &&
                        read_integer(record, "prev_y", state.prev_y) &&
                        read_bool(record, "maximized", state.maximized) &&
                        read_bool(record, "visible", state.visible) &&
                        read_bool(record, "decorated", state.decorated) &&
                        read_bool(record, "fullscreen", state.fullscreen);
        if (complete)
            states.emplace(label, state);
    }
    return states;
}

Result<void> write_window_states(const std::string& path, const WindowStates& states) {
    // Sits beside the target, so the rename stays within one directory and the old file remains in
    // place until the new one is fully written.
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return make_error("could not write " + temporary + ": " + std::strerror(errno));
        out << serialize_window_states(states);
        // Pushes out buffered data so that a write error shows in the check below, before the
        // target is replaced. The end of the scope closes the file ahead of the rename.
        out.flush();
        if (!out)
            return make_error("could not write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because std::remove() may change errno.
        std::string reason = std::strerror(errno);
        std::remove(temporary.c_str());
        return make_error("could not replace " + path + ": " + reason);
    }
    return {};
}

Result<WindowStates> read_window_states(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return make_error("no window-state file at " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file opens without error but yields empty text, which the parser reports as not
    // JSON.
    return parse_window_states(text.str());
}

} // namespace tovra::platform
