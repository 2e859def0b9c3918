// Fuzzes the window-state file reader. The file lives in the user's
// configuration folder, so anything may be in it: the reader must answer
// every text with an error or with states, never crash, and the states it
// gives must be written and read back unchanged.

#include "check.h"
#include "platform/window_state.h"

#include <cstdint>
#include <string>

using tovra::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto states = tovra::platform::parse_window_states(text);
    if (!states) {
        check(!states.error().message.empty());
        return 0;
    }
    const std::string written = tovra::platform::serialize_window_states(*states);
    const auto again = tovra::platform::parse_window_states(written);
    check(again.ok() && *again == *states);
    check(tovra::platform::serialize_window_states(*again) == written);
    return 0;
}
