#include "push/event_stream.h"

#include "common/text.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

// The scanner looks at sixteen bytes at a time with SSE2, which every x86-64
// processor has; elsewhere, or with TOVRA_PORTABLE_SCAN defined, it uses the
// C library's memchr and plain word tests.
#if defined(__SSE2__) && !defined(TOVRA_PORTABLE_SCAN)
#define TOVRA_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace tovra::push {

namespace {

// The next line feed in [p, last), or null; and whether every byte before it
// is ASCII, which makes the line valid UTF-8 without a closer look. (Without
// SSE2 that is not worked out, and every line gets the closer look.)
struct LineScan {
    const char* line_feed;
    bool ascii;
};

LineScan scan_line(const char* p, const char* last) {
#ifdef TOVRA_SCAN_SSE2
    unsigned high = 0;
    const __m128i line_feed = _mm_set1_epi8('\n');
    for (; last - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned feeds = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed)));
        const unsigned highs = unsigned(_mm_movemask_epi8(bytes));
        if (feeds != 0) {
            const unsigned at = unsigned(std::countr_zero(feeds));
            high |= highs & ((1u << at) - 1);
            return {p + at, high == 0};
        }
        high |= highs;
    }
    for (; p != last; ++p) {
        if (*p == '\n')
            return {p, high == 0};
        high |= static_cast<unsigned char>(*p) & 0x80u;
    }
    return {nullptr, false};
#else
    return {static_cast<const char*>(std::memchr(p, '\n', size_t(last - p))), false};
#endif
}

// Equality of short texts (field and event names) without a library call.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// The value of the field `name` when the line is that field: the name is the
// whole line or is followed by a colon. The value keeps its leading space.
template <size_t N>
bool is_field(std::string_view line, const char (&name)[N], std::string_view& value) {
    constexpr size_t length = N - 1;
    if (line.size() < length || std::memcmp(line.data(), name, length) != 0)
        return false;
    if (line.size() == length) {
        value = {};
        return true;
    }
    if (line[length] != ':')
        return false;
    value = line.substr(length + 1);
    return true;
}

} // namespace

EventStreamReader::EventStreamReader(Handler on_event, StreamLimits limits)
    : m_on_event(std::move(on_event)), m_limits(limits) {
    assert(m_on_event);
}

bool EventStreamReader::feed(std::string_view bytes) {
    if (m_ended)
        return false;
    if (bytes.empty())
        return true;

    const char* next = bytes.data();
    const char* const last = next + bytes.size();
    auto find_line_feed = [&] {
        return static_cast<const char*>(std::memchr(next, '\n', size_t(last - next)));
    };

    // The bytes of a line that is not ended yet are kept, up to one more
    // than a line may hold: the carriage return before its line feed.

    // A line that began in earlier bytes goes on here.
    if (!m_partial.empty()) {
        const char* line_feed = find_line_feed();
        const char* line_end = line_feed ? line_feed : last;
        if (m_partial.size() + size_t(line_end - next) - 1 > m_limits.line_bytes)
            return end();
        m_partial.append(next, line_end);
        if (!line_feed)
            return true;
        next = line_feed + 1;
        const bool go_on = read_line(m_partial, Utf8::Unchecked);
        m_partial.clear();
        if (!go_on)
            return end();
    }

    // The lines that these bytes end are read where they lie; only the
    // unended rest is copied.
    while (next != last) {
        const LineScan scan = scan_line(next, last);
        if (!scan.line_feed) {
            if (size_t(last - next) - 1 > m_limits.line_bytes)
                return end();
            m_partial.assign(next, last);
            break;
        }
        if (!read_line(std::string_view(next, size_t(scan.line_feed - next)),
                       scan.ascii ? Utf8::Checked : Utf8::Unchecked)) [[unlikely]]
            return end();
        next = scan.line_feed + 1;
    }
    return true;
}

void EventStreamReader::finish() {
    // A last line without a line feed is not blank: it holds at least one
    // byte, and a carriage return that ends it is not before a line feed, so
    // it stays. It cannot dispatch, and whatever it adds to the pending event
    // is dropped here with the rest.
    end();
}

// Interprets one line as
// https://html.spec.whatwg.org/multipage/server-sent-events.html#event-stream-interpretation
// does, but for the fields "id" and "retry", which have no effect here.
bool EventStreamReader::read_line(std::string_view line, Utf8 utf8) {
    // The line feed is gone; a carriage return just before it goes too.
    const bool carriage_return = !line.empty() && line.back() == '\r';
    if (line.size() - (carriage_return ? 1 : 0) > m_limits.line_bytes) [[unlikely]]
        return false;
    if (utf8 == Utf8::Unchecked && !is_valid_utf8(line)) [[unlikely]]
        return false;
    if (carriage_return)
        line.remove_suffix(1);

    // 1. A blank line: dispatch the event.
    if (line.empty())
        return dispatch();

    // 2. A line that starts with a colon is a comment, and 3. any other line
    // is a field: its name up to the first colon, its value after it less one
    // leading space; without a colon, the whole line is the name and the
    // value is empty. Comments and fields other than "data" and "event" are
    // passed over, so their colon is never looked for.
    std::string_view value;
    if (is_field(line, "data", value)) {
        if (value.starts_with(' '))
            value.remove_prefix(1);
        // 4. "data": the value joins the data, after a line feed unless it is
        // the first data line.
        const size_t separator = m_has_data ? 1 : 0;
        if (m_event.data.size() + separator + value.size() > m_limits.event_data_bytes) [[unlikely]]
            return false;
        if (m_has_data)
            m_event.data.push_back('\n');
        m_event.data.append(value);
        m_has_data = true;
    } else if (is_field(line, "event", value)) {
        if (value.starts_with(' '))
            value.remove_prefix(1);
        // 5. "event": the value becomes the pending name. Streams repeat the
        // same few names, so an equal name is not copied again.
        if (!same_text(value, m_pending_name))
            m_pending_name.assign(value);
        m_has_pending_name = true;
    }
    return true;
}

// https://html.spec.whatwg.org/multipage/server-sent-events.html#dispatchMessage
bool EventStreamReader::dispatch() {
    static constexpr std::string_view kDefaultName = "message";
    // 1. The pending name is taken by every blank line, whether or not an
    // event follows.
    const bool named = std::exchange(m_has_pending_name, false);
    // 2. Without a data line there is no event.
    if (!m_has_data)
        return true;
    // 3. The event is named by the last "event" line, or "message". (The
    // standard names it "message" also when that line's value is empty;
    // here it keeps the empty name.)
    const std::string_view name = named ? std::string_view(m_pending_name) : kDefaultName;
    if (!same_text(name, m_event.name))
        m_event.name.assign(name);
    const bool go_on = m_on_event(m_event);
    m_event.data.clear();
    m_has_data = false;
    return go_on;
}

bool EventStreamReader::end() {
    m_ended = true;
    m_partial = std::string();
    m_pending_name = std::string();
    m_has_pending_name = false;
    m_event = StreamEvent();
    m_has_data = false;
    return false;
}

} // namespace tovra::push
