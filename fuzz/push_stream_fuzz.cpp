// Fuzzes the push event-stream reader and the push frame decoder.
//
// The input is a stream body; its last eight bytes (fewer when it is short)
// choose how the body is cut into pieces and, half of the time, small bounds
// so that the bound checks are reached too. The reader fed in pieces must
// dispatch exactly what a plain reading of the whole body by the same rules
// gives, and every frame the decoder accepts must come back the same from
// its own JSON, in both forms.

#include "check.h"
#include "common/text.h"
#include "push/event_stream.h"
#include "push/push_frame.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tovra::fuzz::check;
using tovra::push::EventStreamReader;
using tovra::push::PushFrame;
using tovra::push::StreamEvent;
using tovra::push::StreamLimits;

struct Outcome {
    std::vector<StreamEvent> events;
    bool read_to_end = true;
};

// The wire format read in the plainest way: the whole body at once, line by
// line.
Outcome read_plainly(std::string_view body, StreamLimits limits) {
    Outcome outcome;
    std::optional<std::string> name;
    std::optional<std::string> data;
    size_t at = 0;
    for (;;) {
        const size_t line_feed = body.find('\n', at);
        if (line_feed == std::string_view::npos) {
            // A last line without a line feed cannot dispatch; only its length
            // counts.
            if (body.size() - at > limits.line_bytes + 1)
                outcome.read_to_end = false;
            return outcome;
        }
        std::string_view line = body.substr(at, line_feed - at);
        at = line_feed + 1;
        if (!tovra::is_valid_utf8(line))
            break;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() > limits.line_bytes)
            break;
        if (line.empty()) {
            if (data)
                outcome.events.push_back({name.value_or("message"), *data});
            name.reset();
            data.reset();
            continue;
        }
        if (line.starts_with(':'))
            continue;
        const size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
        if (field == "data") {
            std::string joined = data ? *data + "\n" : "";
            joined += value;
            if (joined.size() > limits.event_data_bytes)
                break;
            data = std::move(joined);
        } else if (field == "event") {
            name = std::string(value);
        }
    }
    outcome.read_to_end = false;
    return outcome;
}

bool same(const StreamEvent& a, const StreamEvent& b) {
    return a.name == b.name && a.data == b.data;
}

bool same(const PushFrame& a, const PushFrame& b) {
    return a.title == b.title && a.body == b.body && a.url == b.url &&
           a.campaign_id == b.campaign_id;
}

nlohmann::json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void check_frame(const std::string& data) {
    const auto frame = tovra::push::parse_push_frame(data);
    if (!frame.ok()) {
        check(!frame.error().message.empty());
        return;
    }
    const nlohmann::json object = {{"title", frame->title},
                                   {"body", frame->body},
                                   {"url", optional_json(frame->url)},
                                   {"campaign_id", optional_json(frame->campaign_id)}};
    const nlohmann::json array = {frame->title, frame->body, optional_json(frame->url),
                                  optional_json(frame->campaign_id)};
    for (const nlohmann::json& form : {object, array}) {
        const auto again = tovra::push::parse_push_frame(form.dump());
        check(again.ok() && same(*again, *frame));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider provider(bytes, size);
    uint64_t choice = provider.ConsumeIntegral<uint64_t>();
    const std::string body = provider.ConsumeRemainingBytesAsString();

    StreamLimits limits;
    if (choice & 1) {
        limits.line_bytes = 1 + (choice >> 1) % 64;
        limits.event_data_bytes = 1 + (choice >> 7) % 256;
    }
    choice >>= 16;

    Outcome chunked;
    EventStreamReader reader(
        [&](const StreamEvent& event) {
            chunked.events.push_back(event);
            return true;
        },
        limits);
    // Piece sizes from 1 to 64 bytes, drawn from what is left of the choice
    // and then repeating.
    const uint64_t sizes = choice == 0 ? 1 : choice;
    size_t at = 0;
    for (unsigned turn = 0; at < body.size(); ++turn) {
        const size_t piece = 1 + (sizes >> (6 * (turn % 8))) % 64;
        const std::string block = body.substr(at, piece);
        at += block.size();
        const bool go_on = reader.feed(block);
        check(go_on == !reader.ended());
        chunked.read_to_end = chunked.read_to_end && go_on;
    }
    reader.finish();
    check(reader.ended());

    const Outcome plain = read_plainly(body, limits);
    check(chunked.read_to_end == plain.read_to_end);
    check(chunked.events.size() == plain.events.size());
    for (size_t i = 0; i < plain.events.size(); ++i)
        check(same(chunked.events[i], plain.events[i]));

    for (const StreamEvent& event : chunked.events)
        check_frame(event.data);
    return 0;
}
