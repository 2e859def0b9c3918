#pragma once

// The data of a "push" event: a notification to show.

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra::push {

struct PushFrame {
    std::string title;
    // "" when the frame gives none.
    std::string body;
    // The link a click on the notification opens.
    std::optional<std::string> url;
    // The push campaign; a click reports the open.
    std::optional<std::string> campaign_id;
};

// Writes what the decoder expects, for its error texts, to `formatter`.
void push_frame_expecting(std::string& formatter);

// Decodes a frame from JSON text, in one of two forms:
// - an object with the keys "title" (required), "body", "url" and
//   "campaign_id" in any order; other keys are skipped whatever their value,
//   one of the four given twice is an error;
// - an array of one to four elements: title, body, url, campaign_id.
// "body" must be a string when given; "url" and "campaign_id" may be null,
// which counts as absent. Only space, tab, line feed and carriage return may
// surround the value. The error text names what was wrong and where.
Result<PushFrame> parse_push_frame(std::string_view json);

} // namespace tovra::push
