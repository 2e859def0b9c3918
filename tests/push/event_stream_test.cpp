#include "push/event_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using tovra::push::EventStreamReader;
using tovra::push::MAX_EVENT_DATA_BYTES;
using tovra::push::MAX_LINE_BYTES;
using tovra::push::StreamEvent;

struct Event {
    std::string name;
    std::string data;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << "{" << testing::PrintToString(event.name) << ", "
               << testing::PrintToString(event.data) << "}";
}

// What reading a whole body gave.
struct Outcome {
    std::vector<Event> events;
    // No feed answered false: the body was read to its end.
    bool read_to_end = true;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << (outcome.read_to_end ? "read to the end" : "ended early") << ", events:";
    for (const Event& event : outcome.events)
        out << " " << event;
    return out;
}

// Feeds the pieces in turn, each from a heap block of exactly its size (so
// that AddressSanitizer catches a read past a piece), then ends the body.
Outcome read_pieces(const std::vector<std::string_view>& pieces) {
    Outcome outcome;
    EventStreamReader reader([&](const StreamEvent& event) {
        outcome.events.push_back({event.name, event.data});
        return true;
    });
    for (std::string_view piece : pieces) {
        auto block = std::make_unique<char[]>(piece.size());
        if (!piece.empty())
            std::memcpy(block.get(), piece.data(), piece.size());
        const size_t events_before = outcome.events.size();
        const bool was_reading = outcome.read_to_end;
        const bool go_on = reader.feed(std::string_view(block.get(), piece.size()));
        EXPECT_EQ(reader.ended(), !go_on);
        if (!was_reading) {
            EXPECT_FALSE(go_on) << "a feed after the end read on";
            EXPECT_EQ(outcome.events.size(), events_before) << "a feed after the end dispatched";
        }
        outcome.read_to_end = outcome.read_to_end && go_on;
    }
    const size_t events_before = outcome.events.size();
    reader.finish();
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(outcome.events.size(), events_before) << "the end of the body dispatched";
    EXPECT_FALSE(reader.feed("data: x\n\n"));
    return outcome;
}

std::vector<std::string_view> in_pieces_of(std::string_view stream, size_t size) {
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < stream.size(); at += size)
        pieces.push_back(stream.substr(at, size));
    return pieces;
}

// Reads the stream whole, one byte at a time and split in two at every byte
// boundary; every way must give the same outcome, which is returned.
Outcome read_every_way(std::string_view stream) {
    const Outcome whole = read_pieces({stream});
    EXPECT_EQ(read_pieces(in_pieces_of(stream, 1)), whole) << "fed one byte at a time";
    for (size_t split = 1; split < stream.size(); ++split) {
        EXPECT_EQ(read_pieces({stream.substr(0, split), stream.substr(split)}), whole)
            << "split at byte " << split;
    }
    return whole;
}

struct StreamCase {
    const char* label;
    std::string stream;
    Outcome expected;
};

const StreamCase kStreamCases[] = {
    {"a push frame spread over two data lines is joined with a line feed",
     "event: push\ndata: {\"title\":\ndata: \"Hi\"}\n\n",
     {{{"push", "{\"title\":\n\"Hi\"}"}}}},
    {"one leading space is removed, a second one stays",
     "data:  two\n\ndata:none\n\ndata:\ttab\n\n",
     {{{"message", " two"}, {"message", "none"}, {"message", "\ttab"}}}},
    {"a bare data line is an empty data line", "event: ready\ndata\n\n", {{{"ready", ""}}}},
    {"bare data lines are joined too", "data\ndata\n\n", {{{"message", "\n"}}}},
    {"an event without data lines dispatches nothing and drops its name",
     "event: ready\n\ndata: x\n\n",
     {{{"message", "x"}}}},
    {"the last event line gives the name", "event: a\nevent: b\ndata: x\n\n", {{{"b", "x"}}}},
    {"an event line without a value gives an empty name",
     "event\ndata: x\n\nevent:\ndata: y\n\n",
     {{{"", "x"}, {"", "y"}}}},
    {"the name keeps its trailing spaces", "event: push \ndata: x\n\n", {{{"push ", "x"}}}},
    {"a colon in the value stays",
     "data: a: b\n\nevent:push:1\ndata:x\n\n",
     {{{"message", "a: b"}, {"push:1", "x"}}}},
    {"carriage return and line feed end lines like a line feed",
     "event: push\r\ndata: a\r\ndata: b\r\n\r\n",
     {{{"push", "a\nb"}}}},
    {"a lone carriage return does not end a line",
     "data: a\rdata: b\n\n",
     {{{"message", "a\rdata: b"}}}},
    {"only one carriage return before the line feed is removed",
     "data: a\r\r\n\n",
     {{{"message", "a\r"}}}},
    {"a line of two carriage returns is not blank", "data: a\n\r\r\n\n", {{{"message", "a"}}}},
    {"comments are ignored",
     ": keep-alive\ndata: x\n:\n: more: text\n\n:\n\n",
     {{{"message", "x"}}}},
    {"field names in another case are ignored fields",
     "Event: push\nDATA: x\ndata: y\n\n",
     {{{"message", "y"}}}},
    {"id and retry have no effect",
     "id: 7\nretry: 10\ndata: x\n\nid\nretry\n\n",
     {{{"message", "x"}}}},
    {"unknown fields are ignored", "foo: bar\ndata: x\ndata : y\n\n", {{{"message", "x"}}}},
    {"a byte-order mark is not removed",
     "\xEF\xBB\xBF"
     "data: x\n\ndata: y\n\n",
     {{{"message", "y"}}}},
    {"a last line without a line feed does not dispatch",
     "data: x\n\ndata: y",
     {{{"message", "x"}}}},
    {"data without a blank line after it is dropped", "event: push\ndata: x\n", {}},
    {"a last lone carriage return is not a blank line", "data: x\n\r", {}},
    {"a last carriage return and line feed is a blank line", "data: x\n\r\n", {{{"message", "x"}}}},
    {"an empty body", "", {}},
    {"NUL and multi-byte characters are data",
     "data: a\0b\ndata: Grüße 🎉\n\n"s,
     {{{"message", "a\0b\nGrüße 🎉"s}}}},
    {"events follow each other",
     "event: ready\ndata\n\nevent: push\ndata: {}\n\ndata: z\n\n\n\n",
     {{{"ready", ""}, {"push", "{}"}, {"message", "z"}}}},
};

TEST(EventStreamReader, ReadsTheWireFormat) {
    for (const StreamCase& test : kStreamCases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(read_every_way(test.stream), test.expected);
    }
}

// Bytes that are not well-formed UTF-8, and their well-formed neighbours at
// the edges of each range.
const char* const kInvalidUtf8[] = {
    "\x80",             // a continuation byte without a lead
    "\xBF",             //
    "\xC0\xAF",         // overlong
    "\xC1\xBF",         //
    "\xE0\x80\xAF",     //
    "\xE0\x9F\xBF",     //
    "\xF0\x8F\xBF\xBF", //
    "\xED\xA0\x80",     // a surrogate
    "\xED\xBF\xBF",     //
    "\xF4\x90\x80\x80", // above U+10FFFF
    "\xF5\x80\x80\x80", //
    "\xFE",             //
    "\xFF",             //
    "\xC3",             // cut short
    "\xE2\x82",         //
    "\xF0\x9F\x98",     //
    "\xC3\x28",         // a lead followed by ASCII
    "\xE2\x28\xA1",     //
};
const char* const kValidUtf8[] = {
    "\xC2\x80",     "\xDF\xBF",     "\xE0\xA0\x80",     "\xED\x9F\xBF",
    "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
};

TEST(EventStreamReader, ALineThatIsNotUtf8EndsTheStream) {
    // Each sequence right after the field name, in the middle and at the end
    // of a line long enough to be scanned in blocks, and in a comment.
    const std::string ascii(40, 'a');
    for (const char* bytes : kInvalidUtf8) {
        for (const std::string& line : {"data: "s + bytes, "data: " + ascii + bytes + ascii,
                                        "data: " + ascii + bytes, ": "s + bytes}) {
            SCOPED_TRACE(testing::PrintToString(line));
            const Outcome outcome =
                read_every_way("data: before\n\n" + line + "\ndata: after\n\ndata: later\n\n");
            EXPECT_EQ(outcome, (Outcome{{{"message", "before"}}, false}));
        }
    }
    for (const char* bytes : kValidUtf8) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        for (const std::string& data :
             {std::string(bytes), ascii + bytes + bytes + ascii + bytes, ascii + bytes}) {
            EXPECT_EQ(read_every_way("data: " + data + "\n\n"), (Outcome{{{"message", data}}}));
        }
    }
}

TEST(EventStreamReader, AHandlerThatAnswersFalseEndsTheStream) {
    std::vector<std::string> seen;
    EventStreamReader reader([&](const StreamEvent& event) {
        seen.push_back(event.data);
        return event.data != "stop";
    });
    EXPECT_TRUE(reader.feed("data: go\n\n"));
    EXPECT_FALSE(reader.feed("data: stop\n\ndata: after\n\n"));
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.feed("data: later\n\n"));
    EXPECT_EQ(seen, (std::vector<std::string>{"go", "stop"}));
}

// The body cut into pieces of these sizes, so that long lines are both read
// where they lie and gathered across pieces, with piece ends falling at
// every kind of place.
const size_t kPieceSizes[] = {4093, 8192, size_t{1} << 30};

TEST(EventStreamReader, BoundsTheLength) {
    const std::string longest_value(MAX_LINE_BYTES - 6, 'x');
    struct LengthCase {
        const char* label;
        std::string stream;
        Outcome expected;
    };
    const LengthCase cases[] = {
        {"the longest line", "data: " + longest_value + "\n\n", {{{"message", longest_value}}}},
        {"the longest line with a carriage return",
         "data: " + longest_value + "\r\n\r\n",
         {{{"message", longest_value}}}},
        {"the longest comment and the longest unknown field",
         ":" + std::string(MAX_LINE_BYTES - 1, 'c') + "\n" + std::string(MAX_LINE_BYTES, 'f') +
             "\ndata\n\n",
         {{{"message", ""}}}},
        {"a line one byte too long",
         "data: a\n\ndata: " + longest_value + "y\n\ndata: b\n\n",
         {{{"message", "a"}}, false}},
        {"a line one byte too long before its carriage return",
         "data: a\n\ndata: " + longest_value + "y\r\n\r\n",
         {{{"message", "a"}}, false}},
        {"a comment one byte too long",
         "data: a\n\n:" + std::string(MAX_LINE_BYTES, 'c') + "\n",
         {{{"message", "a"}}, false}},
    };
    for (const LengthCase& test : cases) {
        for (size_t size : kPieceSizes) {
            SCOPED_TRACE(testing::Message() << test.label << ", pieces of " << size);
            EXPECT_EQ(read_pieces(in_pieces_of(test.stream, size)), test.expected);
        }
    }
}

TEST(EventStreamReader, EndsALongLineBeforeItsLineFeedComes) {
    // The bytes of an unended line are not kept past the bound, whether they
    // come in one piece or gathered over many.
    const std::string line = "data: " + std::string(MAX_LINE_BYTES, 'x');
    for (size_t size : {line.size(), size_t{64 * 1024}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << size);
        bool dispatched = false;
        EventStreamReader reader([&](const StreamEvent&) { return dispatched = true; });
        bool go_on = true;
        size_t fed = 0;
        for (std::string_view piece : in_pieces_of(line, size)) {
            go_on = reader.feed(piece);
            fed += piece.size();
            if (!go_on)
                break;
        }
        EXPECT_FALSE(go_on) << "the line was kept past the bound";
        EXPECT_LE(fed, MAX_LINE_BYTES + 1 + size);
        EXPECT_FALSE(reader.feed("\n\n"));
        EXPECT_FALSE(dispatched);
    }
}

// Data lines whose values, joined with line feeds, come to `total` bytes.
std::string data_lines_of(size_t total, char fill) {
    const size_t longest = MAX_LINE_BYTES - 6;
    std::string lines;
    size_t gathered = 0;
    for (bool first = true; first || gathered < total; first = false) {
        const size_t separator = first ? 0 : 1;
        const size_t value = std::min(longest, total - gathered - separator);
        lines += "data: " + std::string(value, fill) + "\n";
        gathered += separator + value;
    }
    return lines;
}

TEST(EventStreamReader, BoundsTheDataOfAnEvent) {
    // The bound holds for one event at a time: a dispatch starts again.
    const std::string largest = data_lines_of(MAX_EVENT_DATA_BYTES, 'a') + "\n";
    const std::string two_largest = largest + data_lines_of(MAX_EVENT_DATA_BYTES, 'b') + "\n";
    const std::string too_large =
        "data: first\n\n" + data_lines_of(MAX_EVENT_DATA_BYTES - 2, 'c') + "data: cc\n\n";
    // The line feeds between data lines count, those of bare lines too.
    const std::string separators_count =
        "data\n" + data_lines_of(MAX_EVENT_DATA_BYTES - 1, 'd') + "data\n" + "data\n\n";
    for (size_t size : kPieceSizes) {
        SCOPED_TRACE(testing::Message() << "pieces of " << size);
        const Outcome two = read_pieces(in_pieces_of(two_largest, size));
        EXPECT_TRUE(two.read_to_end);
        ASSERT_EQ(two.events.size(), 2u);
        EXPECT_EQ(two.events[0].data.size(), MAX_EVENT_DATA_BYTES);
        EXPECT_EQ(two.events[1].data.size(), MAX_EVENT_DATA_BYTES);
        EXPECT_EQ(two.events[1].data.front(), 'b');

        EXPECT_EQ(read_pieces(in_pieces_of(too_large, size)),
                  (Outcome{{{"message", "first"}}, false}));
        EXPECT_EQ(read_pieces(in_pieces_of(separators_count, size)), (Outcome{{}, false}));
    }
}

// The event-stream cases of web-platform-tests and eventsource-parser (see
// tests/data/eventsource/SOURCE.md), read as the HTML standard reads them.
TEST(EventStreamConformance, ApplicableCasesDispatchAsTheHtmlStandardSays) {
    std::ifstream file(std::string(TOVRA_TESTDATA_DIR) + "/eventsource/cases.json");
    ASSERT_TRUE(file.is_open());
    const nlohmann::json cases = nlohmann::json::parse(file);
    size_t applicable = 0;
    for (const nlohmann::json& test : cases) {
        const std::string name = test.at("name");
        const std::string stream = test.at("stream");
        SCOPED_TRACE(name);
        // This reader differs from the standard on purpose: it keeps a
        // leading byte-order mark and does not end a line at a lone carriage
        // return. Cases that hold either test the standard's rule, not ours.
        // (id and retry have no effect here, but they change no event's type
        // or data, so their cases apply.)
        bool lone_carriage_return = false;
        for (size_t at = stream.find('\r'); at != std::string::npos; at = stream.find('\r', at + 1))
            lone_carriage_return = lone_carriage_return || stream[at + 1] != '\n';
        if (lone_carriage_return || stream.find("\xEF\xBB\xBF") != std::string::npos)
            continue;
        ++applicable;

        Outcome expected;
        for (const nlohmann::json& event : test.at("events")) {
            const auto type = event.find("type");
            expected.events.push_back(
                {type == event.end() ? "message" : type->get<std::string>(), event.at("data")});
        }
        // The standard turns an empty event name into "message"; this reader
        // hands over the name as the line gave it. The push channel ignores
        // both names alike.
        Outcome outcome = read_every_way(stream);
        for (Event& event : outcome.events) {
            if (event.name.empty())
                event.name = "message";
        }
        EXPECT_EQ(outcome, expected);

        if (test.contains("chunks")) {
            const std::vector<std::string> chunks = test.at("chunks");
            std::vector<std::string_view> pieces;
            for (const std::string& chunk : chunks)
                pieces.push_back(chunk);
            Outcome chunked = read_pieces(pieces);
            for (Event& event : chunked.events) {
                if (event.name.empty())
                    event.name = "message";
            }
            EXPECT_EQ(chunked, expected) << "fed in the source's chunks";
        }
    }
    EXPECT_GT(applicable, 30u) << "the test data did not load";
}

} // namespace
