// Find in page: the time of one search as a keystroke in the find bar makes
// it (collect the page's text, search it, map the matches to ranges, mark
// them), next to WebKit's own find controller counting the same text on the
// same page. Run by hand under a display (see bench/README.md).
//
//   find_in_page [--runs N] [--page typical|large]... [--query TEXT]...
//
// Two pages are generated: a large one (20,000 paragraphs of mixed inline
// markup) and a typical one (about 2,000 text nodes). Each is loaded into a
// web view of the main window's size with the app's embedded find script
// as its document-start script. Every search starts from an empty field,
// as the first keystroke of a query does. For each page and query, a run
// times:
//   - script: the search inside the page, from setting the field's text and
//     firing its input event to the handler's return, averaged over ten;
//   - frame: the same, up to the end of the next rendering update, so that
//     WebKit's drawing of the new marks is included;
//   - trip: from the UI process asking the page to search to its answer;
//   - WebKit: from webkit_find_controller_count_matches() to its
//     counted-matches signal, also a round trip to the web process;
//   - step: with the query's matches marked, one step to the next match
//     (Enter, Find Next) up to the end of the next rendering update;
//   - middle: the search from an empty field with the page scrolled to its
//     middle, up to the end of the next rendering update;
//   - scroll: with the query's matches marked, a scroll of the page by one
//     viewport height up to the end of the next rendering update.
// The medians are printed, with ratio = trip / WebKit.

#include "main/scripts.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A small deterministic generator, so every run sees the same pages.
struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    }
    size_t below(size_t n) { return next() % n; }
};

const char* const kWords[] = {
    "lorem",      "ipsum",        "dolor",
    "sit",        "amet",         "consectetur",
    "adipiscing", "elit",         "sed",
    "do",         "eiusmod",      "tempor",
    "incididunt", "ut",           "labore",
    "et",         "dolore",       "magna",
    "aliqua",     "enim",         "ad",
    "minim",      "veniam",       "quis",
    "nostrud",    "exercitation", "ullamco",
    "laboris",    "nisi",         "aliquip",
    "ex",         "ea",           "commodo",
    "consequat",  "duis",         "aute",
    "irure",      "in",           "reprehenderit",
    "voluptate",  "velit",        "esse",
    "cillum",     "fugiat",       "nulla",
    "pariatur",   "excepteur",    "sint",
    "occaecat",   "cupidatat",    "non",
    "proident",   "sunt",         "culpa",
    "qui",        "officia",      "deserunt",
    "mollit",     "anim",         "id",
    "est",        "laborum",      "Answer",
    "stream",     "model",        "token",
    "Chat",       "reply",        "context",
    "window",     "prompt",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// One paragraph of running text with inline markup around some words, the
// way a chat answer or an article is marked up.
void paragraph(std::string& html, Random& random, size_t number) {
    html += "<p>";
    const size_t words = 12 + random.below(14);
    for (size_t i = 0; i < words; ++i) {
        std::string word = kWords[random.below(kWordCount)];
        // A rare word, about once in 250 paragraphs.
        if (i == 3 && number % 250 == 17) {
            word = "quokka";
        }
        if (i > 0) {
            html += ' ';
        }
        switch (random.below(12)) {
        case 0:
            html += "<b>" + word + "</b>";
            break;
        case 1:
            html += "<em>" + word + "</em>";
            break;
        case 2:
            html += "<a href=\"#p" + std::to_string(number) + "\">" + word + "</a>";
            break;
        case 3:
            html += "<code>" + word + "</code>";
            break;
        case 4:
            html += "<span class=\"tag\">" + word + "</span>";
            break;
        default:
            html += word;
        }
    }
    html += ".</p>\n";
}

std::string make_page(size_t paragraphs) {
    Random random{42};
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
                       "body { font: 15px/1.5 sans-serif; margin: 24px; }"
                       ".tag { background: #eef; padding: 0 2px; border-radius: 3px; }"
                       "</style></head><body>\n";
    for (size_t i = 0; i < paragraphs; ++i) {
        if (i % 40 == 0) {
            html += "<h2>Section " + std::to_string(i / 40 + 1) + "</h2>\n";
        }
        paragraph(html, random, i);
    }
    html += "</body></html>\n";
    return html;
}

void iterate_until(const std::function<bool()>& done) {
    while (!done()) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

// Runs `body` as an async function in the page and returns its value as
// JSON, or exits on an error: a benchmark that cannot run says so plainly.
std::string call(WebKitWebView* view, const std::string& body) {
    struct Answer {
        bool done = false;
        std::string json;
    } answer;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::fprintf(stderr, "find_in_page: script failed: %s\n",
                             error ? error->message : "no result");
                std::exit(1);
            }
            char* json = jsc_value_to_json(value, 0);
            a->json = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            a->done = true;
        },
        &answer);
    iterate_until([&] { return answer.done; });
    return answer.json;
}

double now_ms() {
    return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The page-side helpers, installed once per page: set the field's text as
// typing does and time the handler, with or without the next frame.
const char* const kHelpers = R"JS(
    __tovraFind.open();
    const input = document.querySelector('tovra-find').shadowRoot.querySelector('input');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => {
        // A message posted from a frame callback is handled after that
        // frame's rendering update.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
    }));
    window.__bench = {
        type(text) {
            input.value = text;
            input.dispatchEvent(new Event('input'));
        },
        mean(text, times) {
            let total = 0;
            for (let i = 0; i < times; i++) {
                this.type('');
                const t0 = performance.now();
                this.type(text);
                total += performance.now() - t0;
            }
            return total / times;
        },
        async time(text) {
            const t0 = performance.now();
            this.type(text);
            await frame();
            const count = document.querySelector('tovra-find').shadowRoot
                .querySelector('[aria-live]').textContent;
            return [performance.now() - t0, count];
        },
        async step() {
            const t0 = performance.now();
            __tovraFind.step(1);
            await frame();
            return performance.now() - t0;
        },
        async middle(text) {
            const page = document.scrollingElement;
            window.scrollTo(0, (page.scrollHeight - innerHeight) / 2);
            await frame();
            return (await this.time(text))[0];
        },
        async scroll() {
            const t0 = performance.now();
            window.scrollBy(0, innerHeight);
            await frame();
            return performance.now() - t0;
        },
        frame,
        async reset() {
            this.type('');
            window.scrollTo(0, 0);
            await frame();
        },
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let nodes = 0;
    while (walker.nextNode()) nodes++;
    const elements = document.body.getElementsByTagName('*').length;
    return [nodes, elements];
)JS";

struct Figures {
    double script = 0, frame = 0, round_trip = 0, webkit = 0, step = -1, middle = 0, scroll = -1;
    int runs = 0;
    std::string ours_count;
    unsigned webkit_count = 0;
};

unsigned webkit_count(WebKitWebView* view, const std::string& text, double* elapsed) {
    struct Count {
        bool done = false;
        unsigned matches = 0;
    } count;
    WebKitFindController* find = webkit_web_view_get_find_controller(view);
    gulong counted = g_signal_connect(find, "counted-matches",
                                      G_CALLBACK(+[](WebKitFindController*, guint n, gpointer c) {
                                          static_cast<Count*>(c)->matches = n;
                                          static_cast<Count*>(c)->done = true;
                                      }),
                                      &count);
    gulong failed = g_signal_connect(
        find, "failed-to-find-text",
        G_CALLBACK(+[](WebKitFindController*, gpointer c) { static_cast<Count*>(c)->done = true; }),
        &count);
    const double start = now_ms();
    webkit_find_controller_count_matches(find, text.c_str(), WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE,
                                         G_MAXUINT);
    iterate_until([&] { return count.done; });
    *elapsed = now_ms() - start;
    g_signal_handler_disconnect(find, counted);
    g_signal_handler_disconnect(find, failed);
    return count.matches;
}

// WebKit's count takes over a minute for a common word on the large page,
// so a query stops repeating after three runs once it has used this much.
constexpr double kBudgetMs = 60000;

Figures measure(WebKitWebView* view, const std::string& query, int runs) {
    const std::string quoted = "\"" + query + "\"";
    std::vector<double> script, frame, round_trip, webkit, step, middle, scroll;
    Figures f;
    // One warm-up run, not counted.
    call(view, "await __bench.reset(); return null;");
    call(view, "__bench.type(" + quoted + "); return null;");
    const double start = now_ms();
    for (int i = 0; i < runs; ++i) {
        if (i >= 3 && now_ms() - start > kBudgetMs) {
            break;
        }
        // Ten searches back to back, each from an empty field: the page's
        // clock counts whole milliseconds only, and their mean is finer.
        call(view, "await __bench.reset(); return null;");
        auto mean = call(view, "return __bench.mean(" + quoted + ", 10);");
        call(view, "await __bench.reset(); return null;");
        auto timed = call(view, "return await __bench.time(" + quoted + ");");
        call(view, "await __bench.reset(); return null;");
        const double sent = now_ms();
        call(view, "__bench.type(" + quoted + "); return null;");
        round_trip.push_back(now_ms() - sent);
        call(view, "await __bench.reset(); return null;");
        double counted = 0;
        f.webkit_count = webkit_count(view, query, &counted);
        webkit.push_back(counted);
        // A step with the matches marked (without matches, a step searches).
        // The marks near the view are all there two frames after a search.
        call(view, "__bench.type(" + quoted +
                       "); await __bench.frame(); await __bench.frame();"
                       " await __bench.frame(); return null;");
        if (f.webkit_count > 0) {
            step.push_back(std::atof(call(view, "return await __bench.step();").c_str()));
            scroll.push_back(std::atof(call(view, "return await __bench.scroll();").c_str()));
        }
        call(view, "await __bench.reset(); return null;");
        middle.push_back(
            std::atof(call(view, "return await __bench.middle(" + quoted + ");").c_str()));

        // [frame, "n of m"]
        double to_frame = 0;
        char text[64] = {0};
        if (std::sscanf(timed.c_str(), "[%lf,\"%63[^\"]\"]", &to_frame, text) < 1) {
            std::fprintf(stderr, "find_in_page: unexpected answer %s\n", timed.c_str());
            std::exit(1);
        }
        script.push_back(std::atof(mean.c_str()));
        frame.push_back(to_frame);
        f.ours_count = text;
        f.runs = i + 1;
    }
    f.script = median(script);
    f.frame = median(frame);
    f.round_trip = median(round_trip);
    f.webkit = median(webkit);
    f.middle = median(middle);
    if (!step.empty()) {
        f.step = median(step);
        f.scroll = median(scroll);
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::vector<std::string> only_pages;
    std::vector<std::string> queries;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            only_pages.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--query") == 0 && i + 1 < argc) {
            queries.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: find_in_page [--runs N] [--page typical|large]..."
                                 " [--query TEXT]...\n");
            return 2;
        }
    }
    if (queries.empty()) {
        // A common word, a rare word, and one that is not there.
        queries = {"lorem", "quokka", "zebra"};
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // No accessibility bus under Xvfb: keep its warnings out of the figures.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "find_in_page: no display; run under xvfb-run -a\n");
        return 1;
    }

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(tovra::FIND_IN_PAGE_SCRIPT);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820); // the main window's size
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    struct Page {
        const char* name;
        size_t paragraphs;
    };
    // About seventeen text nodes per paragraph, the blank ones between the
    // paragraphs included: 117 paragraphs make the typical page's 2,000.
    const Page pages[] = {{"typical", 117}, {"large", 20000}};

    std::printf("find_in_page: medians of up to %d runs, in ms\n\n", runs);
    std::printf("%-8s %-7s %-12s %8s %8s %8s %9s %8s %6s %8s %8s %8s %5s\n", "page", "query",
                "ours", "script", "frame", "trip", "WebKit", "count", "ratio", "step", "middle",
                "scroll", "runs");
    for (const auto& page : pages) {
        if (!only_pages.empty() &&
            std::find(only_pages.begin(), only_pages.end(), page.name) == only_pages.end()) {
            continue;
        }
        const std::string html = make_page(page.paragraphs);
        bool loaded = false;
        gulong handler =
            g_signal_connect(view, "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer l) {
                                 if (event == WEBKIT_LOAD_FINISHED) {
                                     *static_cast<bool*>(l) = true;
                                 }
                             }),
                             &loaded);
        webkit_web_view_load_html(view, html.c_str(), "http://bench.localhost/");
        iterate_until([&] { return loaded; });
        g_signal_handler_disconnect(view, handler);
        const std::string sizes = call(view, kHelpers);
        std::printf("-- %s page: [text nodes, elements] = %s, %zu bytes of markup\n", page.name,
                    sizes.c_str(), html.size());
        for (const auto& query : queries) {
            Figures f = measure(view, query, runs);
            char step[16] = "-";
            char scroll[16] = "-";
            if (f.step >= 0) {
                std::snprintf(step, sizeof step, "%.2f", f.step);
                std::snprintf(scroll, sizeof scroll, "%.2f", f.scroll);
            }
            std::printf("%-8s %-7s %-12s %8.2f %8.2f %8.2f %9.2f %8u %6.2f %8s %8.2f %8s %5d\n",
                        page.name, query.c_str(), f.ours_count.c_str(), f.script, f.frame,
                        f.round_trip, f.webkit, f.webkit_count, f.round_trip / f.webkit, step,
                        f.middle, scroll, f.runs);
        }
    }
    gtk_widget_destroy(window);
    g_object_unref(context);
    return 0;
}
