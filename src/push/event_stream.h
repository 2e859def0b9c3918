#pragma once

// The reader of the push API's event stream: the subset of server-sent events
// (https://html.spec.whatwg.org/multipage/server-sent-events.html#parsing-an-event-stream)
// that the push channel understands. It differs from the HTML standard's
// parser on purpose: a lone carriage return does not end a line, the fields
// "id" and "retry" have no effect, a leading byte-order mark is kept, and an
// "event" line with an empty value gives the event an empty name.
//
// The reader does no I/O: bytes go in as they arrive, in pieces of any size
// (a libcurl write callback hands them over as they come), and the events go
// out to a handler.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovra::push {

// One dispatched event.
struct StreamEvent {
    // The value of the last "event" line before the blank line that ended
    // the event, or "message" when there was none.
    std::string name;
    // The data lines joined with a single line feed.
    std::string data;
};

// A line longer than this (without its line feed and carriage return) ends
// the stream.
inline constexpr size_t MAX_LINE_BYTES = size_t{1} << 20;
// An event whose gathered data (line feeds between the lines included) would
// grow beyond this ends the stream.
inline constexpr size_t MAX_EVENT_DATA_BYTES = size_t{4} << 20;

// The bounds one reader keeps to; tests and fuzzing choose smaller ones.
struct StreamLimits {
    size_t line_bytes = MAX_LINE_BYTES;
    size_t event_data_bytes = MAX_EVENT_DATA_BYTES;
};

class EventStreamReader {
  public:
    // Answers whether reading goes on.
    using Handler = std::function<bool(const StreamEvent&)>;

    explicit EventStreamReader(Handler on_event, StreamLimits limits = {});

    // Reads the next bytes of the body; every event a blank line ends is
    // handed to the handler before this returns. Answers false once the
    // stream must end: a line that is not valid UTF-8, a line or an event
    // over the bounds, or a handler that answered false. After that,
    // feed does nothing and answers false.
    bool feed(std::string_view bytes);

    // The body has ended. A last line without its line feed cannot complete
    // an event: only a blank line dispatches, and such a line is never blank.
    // It and the data not yet dispatched are dropped; the reader has ended.
    void finish();

    bool ended() const { return m_ended; }

  private:
    enum class Utf8 { Checked, Unchecked };

    // Handles one whole line, its line feed removed. False: the stream ends.
    bool read_line(std::string_view line, Utf8 utf8);
    bool dispatch();
    bool end();

    Handler m_on_event;
    StreamLimits m_limits;
    // The start of a line that the bytes so far have not ended.
    std::string m_partial;
    // The name the last "event" line gave, when one came since the last
    // blank line.
    std::string m_pending_name;
    bool m_has_pending_name = false;
    // The event being gathered; its data holds the data lines joined so far.
    StreamEvent m_event;
    bool m_has_data = false;
    bool m_ended = false;
};

} // namespace tovra::push
