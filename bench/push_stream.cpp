// The push event-stream reader, and the reader with the push frame decoder,
// against a bare line split (memchr for each line feed) over the same 100 MB
// of typical push traffic held in memory. The reader is fed in 8 KiB pieces,
// as the stream's buffer hands them over.
//
// Usage: push_stream [megabytes] [runs]

#include "push/event_stream.h"
#include "push/push_frame.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Push traffic as the API sends it: mostly pushes as objects, some as
// arrays, some with campaigns and non-ASCII text, a few spread over two data
// lines, keep-alive comments and the odd ready event, lines ended with LF or
// CRLF.
std::string typical_traffic(size_t bytes) {
    static const char* const kTitles[] = {"New message", "Anna König",    "Your order has shipped",
                                          "Reminder",    "Spring sale 🌷", "Léa replied"};
    static const char* const kBodies[] = {
        "See you at six?",
        "I'll bring the tickets, and the snacks too if you want them.",
        "Parcel 4821-XK arrives tomorrow between 9:00 and 12:00.",
        "Café at the usual place — 10 minutes late, sorry!",
        "",
        "Three new replies in \\\"Weekend plans\\\".",
    };
    std::string traffic;
    traffic.reserve(bytes + 4096);
    traffic += "event: ready\ndata\n\n";
    for (unsigned n = 0; traffic.size() < bytes; ++n) {
        const char* title = kTitles[n % 6];
        const char* body = kBodies[(n / 6) % 6];
        const std::string url = "/chat/" + std::to_string(1000 + n % 9000);
        const char* eol = n % 4 == 3 ? "\r\n" : "\n";
        if (n % 16 == 0)
            traffic += std::string(": keep-alive") + eol + eol;
        traffic += std::string("event: push") + eol;
        if (n % 10 == 7) {
            traffic += std::string("data: [\"") + title + "\",\"" + body + "\",null,\"spring-" +
                       std::to_string(n % 50) + "\"]" + eol;
        } else if (n % 10 == 3) {
            traffic += std::string("data: {\"title\":\"") + title + "\"," + eol;
            traffic +=
                std::string("data:  \"body\":\"") + body + "\",\"url\":\"" + url + "\"}" + eol;
        } else {
            traffic += std::string("data: {\"title\":\"") + title + "\",\"body\":\"" + body +
                       "\",\"url\":\"" + url + "\",\"campaign_id\":" +
                       (n % 5 == 0 ? "\"c-" + std::to_string(n % 97) + "\"" : "null") + "}" + eol;
        }
        traffic += eol;
    }
    return traffic;
}

// Keeps results alive so that the work is not optimised away.
volatile size_t g_sink;

size_t bare_split(std::string_view traffic) {
    size_t lines = 0;
    size_t length = 0;
    const char* next = traffic.data();
    const char* const last = next + traffic.size();
    while (const void* found = std::memchr(next, '\n', size_t(last - next))) {
        const char* line_feed = static_cast<const char*>(found);
        length += size_t(line_feed - next);
        ++lines;
        next = line_feed + 1;
    }
    return lines + length;
}

size_t read_stream(std::string_view traffic, bool decode) {
    size_t events = 0;
    size_t frames = 0;
    tovra::push::EventStreamReader reader([&](const tovra::push::StreamEvent& event) {
        ++events;
        if (decode && event.name == "push") {
            const auto frame = tovra::push::parse_push_frame(event.data);
            if (frame.ok())
                frames += frame->title.size();
        }
        return true;
    });
    constexpr size_t kPiece = 8192;
    for (size_t at = 0; at < traffic.size(); at += kPiece) {
        if (!reader.feed(traffic.substr(at, kPiece))) {
            std::fprintf(stderr, "the reader ended the stream at byte %zu\n", at);
            std::exit(1);
        }
    }
    reader.finish();
    return events + frames;
}

// Megabytes (10^6 bytes) per second of one run of `work` over `bytes`.
template <typename Work> double throughput(size_t bytes, Work work) {
    const auto start = Clock::now();
    g_sink = work();
    const std::chrono::duration<double> seconds = Clock::now() - start;
    return double(bytes) / 1e6 / seconds.count();
}

} // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string traffic = typical_traffic(megabytes * 1000 * 1000);

    size_t events = 0;
    tovra::push::EventStreamReader counter([&](const tovra::push::StreamEvent&) {
        ++events;
        return true;
    });
    (void)counter.feed(traffic);
    std::printf("%.1f MB of push traffic, %zu events, best of %d runs\n",
                double(traffic.size()) / 1e6, events, runs);

    // The three take turns, so that a change in the machine's load falls on
    // all of them; the best run of each counts.
    double bare = 0;
    double reader = 0;
    double decoded = 0;
    for (int run = 0; run < runs; ++run) {
        bare = std::max(bare, throughput(traffic.size(), [&] { return bare_split(traffic); }));
        reader = std::max(reader,
                          throughput(traffic.size(), [&] { return read_stream(traffic, false); }));
        decoded = std::max(decoded,
                           throughput(traffic.size(), [&] { return read_stream(traffic, true); }));
    }

    std::printf("%-28s %10s %8s\n", "", "MB/s", "ratio");
    std::printf("%-28s %10.0f %8.2f\n", "bare line split (memchr)", bare, 1.0);
    std::printf("%-28s %10.0f %8.2f\n", "reader", reader, reader / bare);
    std::printf("%-28s %10.0f %8.2f\n", "reader and frame decoding", decoded, decoded / bare);
    std::printf("goal: the reader at least half the bare split: %s\n",
                reader >= bare / 2 ? "met" : "missed");
    return 0;
}
