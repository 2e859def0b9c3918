// The find bar page script (src/main/scripts/find_in_page.js) in a real web
// view: what it finds, how it counts and steps, when it scrolls, how it
// follows a changing page, and that keys typed into it stay out of the page.

#include "expect_ok.h"
#include "webview_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::WebViewHarness;
using tovra::test::WebViewOptions;

std::string script_text() {
    std::ifstream file(TOVRA_SOURCE_DIR "/src/main/scripts/find_in_page.js", std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot read the find script";
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Names each case of a parameterised suite after its `name` field.
constexpr auto kCaseName = [](const auto& p) { return std::string(p.param.name); };

std::string js_string(const std::string& text) {
    return json(text).dump();
}

std::string page(const std::string& body, const std::string& head = {},
                 const std::string& html_attributes = {}) {
    return "<!DOCTYPE html><html" + html_attributes + "><head><meta charset=\"utf-8\">" + head +
           "</head><body>" + body + "</body></html>";
}

// Everything a test looks at in one answer: the bar, the field, the count,
// the arrows, the marks (as their texts, in document order) and which mark
// is the current one.
const char* const kState = R"JS((() => {
  const host = document.querySelector('tovra-find');
  const root = host && host.shadowRoot;
  const all = CSS.highlights.get('tovra-find');
  const current = CSS.highlights.get('tovra-find-current');
  const list = all ? [...all] : [];
  const mark = current ? [...current][0] : undefined;
  // The marks may be fixed ranges, which have no text of their own, and
  // copies of the current match's range.
  const same = (a) => (b) => a.startContainer === b.startContainer &&
      a.startOffset === b.startOffset && a.endContainer === b.endContainer &&
      a.endOffset === b.endOffset;
  const text = (r) => {
    const live = document.createRange();
    live.setStart(r.startContainer, r.startOffset);
    live.setEnd(r.endContainer, r.endOffset);
    return live.toString();
  };
  return {
    shown: !!host && host.isConnected,
    field: root ? root.querySelector('input').value : null,
    focused: !!root && root.activeElement === root.querySelector('input'),
    count: root ? root.querySelector('[aria-live]').textContent : null,
    prevDisabled: root ? root.querySelector('[aria-label="Previous match"]').disabled : null,
    nextDisabled: root ? root.querySelector('[aria-label="Next match"]').disabled : null,
    marks: all ? list.map(text) : null,
    current: mark ? list.findIndex(same(mark)) : (current ? -1 : null),
    currentText: mark ? text(mark) : null,
    scrollY: window.scrollY,
  };
})())JS";

class FindInPage : public ::testing::Test {
  protected:
    // Loads `html` as the page, with the find script as the app runs it,
    // preceded by `prelude` where a test needs an older web view.
    void load(const std::string& html, WebViewOptions options = {},
              const std::string& prelude = {}) {
        load_as("/index.html", html, "text/html", std::move(options), prelude);
    }

    void load_as(const std::string& path, const std::string& body, const std::string& type,
                 WebViewOptions options = {}, const std::string& prelude = {}) {
        options.user_script = prelude + script_text();
        auto made = WebViewHarness::create(options);
        ASSERT_TRUE(made.ok()) << made.error().message;
        web = std::move(made.value());
        web->serve(path, body, type);
        web->load(web->url(path));
        // The view's first, blank document is complete at once: wait for
        // this page's own.
        wait("location.href === " + js_string(web->url(path)) +
             " && document.readyState === 'complete'");
    }

    json js(const std::string& expression) {
        return tovra::test::value_or_failure(web->eval_json(expression));
    }

    void run(const std::string& statement) { js("(() => { " + statement + "; return null; })()"); }

    void wait(const std::string& condition, std::chrono::milliseconds deadline = 10s) {
        auto done = web->wait_for(condition, deadline);
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    json state() { return js(kState); }

    // Types into the field as the page sees a change of its text.
    void type(const std::string& text) {
        run("const i = document.querySelector('tovra-find').shadowRoot.querySelector('input');"
            "i.value = " +
            js_string(text) + "; i.dispatchEvent(new Event('input', {bubbles: true}))");
    }

    // The scripts the Edit menu's items send, and the close button's call.
    void open() { run("window.__tovraFind?.open()"); }
    void step(int direction) {
        run(direction < 0 ? "window.__tovraFind?.step(-1)" : "window.__tovraFind?.step(1)");
    }
    void close() { run("__tovraFind.close()"); }

    // Waits for two rendering updates. The web view tells the UI process
    // about a newly focused field after a rendering update, and the answer
    // can still move the page's selection; after the second update it has
    // arrived.
    void settle() {
        auto done = web->call_async("await new Promise((r) => requestAnimationFrame(() =>"
                                    " requestAnimationFrame(r))); return null;");
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    void search(const std::string& query) {
        open();
        type(query);
    }

    std::unique_ptr<WebViewHarness> web;
};

// --- what a search finds -----------------------------------------------------

struct FindCase {
    const char* name;
    std::string body;
    std::string query;
    std::vector<std::string> marks;
};

class Finds : public FindInPage, public ::testing::WithParamInterface<FindCase> {};

TEST_P(Finds, MarksExactlyTheseMatches) {
    const auto& c = GetParam();
    load(page(c.body));
    search(c.query);
    auto s = state();
    EXPECT_EQ(s["marks"], json(c.marks)) << c.body;
    EXPECT_EQ(s["count"], c.marks.empty() ? std::string("No results")
                                          : "1 of " + std::to_string(c.marks.size()));
}

// "İ" lower-cases to two UTF-16 units, so a page holding it is searched in
// its exact case.
INSTANTIATE_TEST_SUITE_P(
    Text, Finds,
    ::testing::Values(
        FindCase{"IgnoresCase", "<p>Foo and foo</p>", "FOO", {"Foo", "foo"}},
        FindCase{"ExactCaseWhenLowerCasingChangesLength",
                 "<p>\u0130stanbul istanbul ISTANBUL Istanbul</p>",
                 "istanbul",
                 {"istanbul"}},
        FindCase{"ExactCaseAsTyped",
                 "<p>\u0130stanbul istanbul ISTANBUL Istanbul</p>",
                 "ISTANBUL",
                 {"ISTANBUL"}},
        FindCase{"MatchesDoNotOverlap", "<p>aaaa</p>", "aa", {"aa", "aa"}},
        FindCase{"StopsAtBlockBoundaries", "<p>the end</p><p>start here</p>", "endstart", {}},
        FindCase{"JoinsInlineSiblings",
                 "<p><span>end</span><span>start</span></p>",
                 "endstart",
                 {"endstart"}},
        // A blank node between two inline elements is the space that the
        // page shows between their words: they are not joined into one.
        FindCase{"BlankTextBetweenInlinesKeepsWordsApart",
                 "<p><b>end</b>\n   <i>start</i></p>",
                 "endstart",
                 {}},
        FindCase{"PhraseAcrossInlines",
                 "<p><b>dolore</b> <em>magna</em></p>",
                 "dolore magna",
                 {"dolore magna"}},
        // At the edges of blocks, blank nodes are markup layout only.
        FindCase{"BlankAtTheEndOfABlockAddsNothing", "<p><b>end</b> </p><p>start</p>", "end ", {}},
        FindCase{
            "BlankAtTheStartOfABlockAddsNothing", "<p>end</p><p> <b>start</b></p>", " start", {}},
        FindCase{"BlankBeforeANewBlockAddsNothing", "<p><b>end</b> </p><p>start</p>", " start", {}},
        FindCase{"InlineBlockCountsAsInline",
                 "<p>end<span style=\"display:inline-block\">start</span></p>",
                 "endstart",
                 {"endstart"}},
        FindCase{
            "AcrossBlocksFindsEachSide", "<div>ab<div>ab</div>ab</div>", "ab", {"ab", "ab", "ab"}},
        FindCase{"KeepsWhiteSpaceAsStored", "<p>a  b</p><p>a b</p>", "a b", {"a b"}}),
    kCaseName);

INSTANTIATE_TEST_SUITE_P(
    Skipped, Finds,
    ::testing::Values(
        FindCase{"HiddenElements",
                 "<p>needle</p><p hidden>needle</p><p style=\"visibility:hidden\">needle</p>"
                 "<div style=\"display:none\"><span>needle</span></div>"
                 "<div style=\"visibility:hidden\"><span>needle</span></div>",
                 "needle",
                 {"needle"}},
        // Only the visibility property and layout boxes count; a see-through
        // element is still visible.
        FindCase{"VisibleInsideHidden",
                 "<div style=\"visibility:hidden\">needle <span style=\"visibility:visible\">"
                 "needle</span></div><p style=\"opacity:0\">needle</p>",
                 "needle",
                 {"needle", "needle"}},
        FindCase{"ExcludedElements",
                 "<p>needle</p><script>var needle = 1;</script><style>.needle{}</style>"
                 "<noscript>needle</noscript><textarea>needle</textarea>"
                 "<select><option>needle</option></select><template>needle</template>",
                 "needle",
                 {"needle"}},
        FindCase{"PageShadowTrees",
                 "<p>needle</p><div id=\"h\"></div><script>"
                 "document.getElementById('h').attachShadow({mode: 'open'}).innerHTML ="
                 " '<p>needle</p>';</script>",
                 "needle",
                 {"needle"}},
        FindCase{"TheBarsOwnTexts", "<p>nothing to see</p>", "Find in page", {}},
        FindCase{"TheBarsTitles", "<p>nothing to see</p>", "Previous", {}}),
    kCaseName);

// A match that ends where a text node ends stays in that node; one that
// starts where a node starts begins in it.
TEST_F(FindInPage, MatchesOnNodeBoundariesKeepToTheirNodes) {
    load(page("<p><span id=\"a\">end</span><span id=\"b\">start</span></p>"));
    const std::string where = "(() => { const r = [...CSS.highlights.get('tovra-find')][0];"
                              " return [r.startContainer.parentElement.id, r.startOffset,"
                              " r.endContainer.parentElement.id, r.endOffset]; })()";
    search("end");
    EXPECT_EQ(js(where), json::parse(R"(["a", 0, "a", 3])"));
    type("start");
    EXPECT_EQ(js(where), json::parse(R"(["b", 0, "b", 5])"));
}

// --- count and arrows --------------------------------------------------------

struct CountCase {
    const char* name;
    std::string query;
    std::string count;
    bool arrows_disabled;
    size_t marks;
};

class Counts : public FindInPage, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counts, ShowCountAndArrows) {
    const auto& c = GetParam();
    load(page("<p>one two two three three three</p>"));
    search("placeholder");
    type(c.query);
    auto s = state();
    EXPECT_EQ(s["count"], c.count);
    EXPECT_EQ(s["prevDisabled"], c.arrows_disabled);
    EXPECT_EQ(s["nextDisabled"], c.arrows_disabled);
    EXPECT_EQ(s["marks"].size(), c.marks);
    if (c.marks == 0) {
        EXPECT_EQ(s["current"], -1) << "the current mark must be empty";
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, Counts,
                         ::testing::Values(CountCase{"Empty", "", "", true, 0},
                                           CountCase{"NoMatch", "four", "No results", true, 0},
                                           CountCase{"OneMatch", "one", "1 of 1", true, 1},
                                           CountCase{"ThreeMatches", "three", "1 of 3", false, 3}),
                         kCaseName);

// --- stepping ----------------------------------------------------------------

TEST_F(FindInPage, StepsWrapAroundBothEnds) {
    load(page("<p>x1 x2 x3</p>"));
    search("x");
    EXPECT_EQ(state()["count"], "1 of 3");
    step(-1);
    EXPECT_EQ(state()["count"], "3 of 3");
    EXPECT_EQ(state()["current"], 2);
    step(1);
    EXPECT_EQ(state()["count"], "1 of 3");
    step(1);
    step(1);
    EXPECT_EQ(state()["count"], "3 of 3");
    step(1);
    EXPECT_EQ(state()["count"], "1 of 3");
    EXPECT_EQ(state()["current"], 0);
    EXPECT_EQ(state()["marks"], json::parse(R"(["x", "x", "x"])")) << "steps keep every mark";
}

TEST_F(FindInPage, ButtonsStepAndClose) {
    load(page("<p>x1 x2 x3</p>"));
    search("x");
    auto click = [&](const std::string& label) {
        run("document.querySelector('tovra-find').shadowRoot.querySelector('[aria-label=\"" +
            label + "\"]').click()");
    };
    click("Next match");
    EXPECT_EQ(state()["count"], "2 of 3");
    click("Previous match");
    click("Previous match");
    EXPECT_EQ(state()["count"], "3 of 3");
    click("Close find");
    EXPECT_FALSE(state()["shown"].get<bool>());
}

TEST_F(FindInPage, StepWhileHiddenOpensWithoutMovingOn) {
    load(page("<p>alpha beta alpha</p>"));
    search("alpha");
    close();
    step(1);
    auto s = state();
    EXPECT_TRUE(s["shown"].get<bool>());
    EXPECT_TRUE(s["focused"].get<bool>());
    EXPECT_EQ(s["count"], "1 of 2");
    auto selected = js("(() => { const i = document.querySelector('tovra-find').shadowRoot"
                       ".querySelector('input'); return [i.selectionStart, i.selectionEnd]; })()");
    EXPECT_EQ(selected, json::parse("[0, 5]")) << "the field's whole text is selected";
}

// The page changes and the step comes at once, before the quiet re-search
// could.
TEST_F(FindInPage, StepWithoutMatchesSearchesAgain) {
    load(page("<p id=\"p\">nothing yet</p>"));
    search("later");
    EXPECT_EQ(state()["count"], "No results");
    run("document.getElementById('p').textContent = 'later later';"
        " window.__tovraFind?.step(1)");
    EXPECT_EQ(state()["count"], "1 of 2");
}

TEST_F(FindInPage, CloseRemovesBarAndMarksAndKeepsTheText) {
    load(page("<p>alpha beta alpha</p>"));
    search("alpha");
    close();
    auto gone = js("[document.querySelector('tovra-find'), CSS.highlights.has('tovra-find'),"
                   " CSS.highlights.has('tovra-find-current')]");
    EXPECT_EQ(gone, json::parse("[null, false, false]"));
    close(); // nothing happens when the bar is hidden
    open();
    auto s = state();
    EXPECT_EQ(s["field"], "alpha");
    EXPECT_EQ(s["count"], "1 of 2");
    EXPECT_EQ(js("document.querySelectorAll('tovra-find').length"), 1);
}

// Without an earlier match to stay with, the first match that is not above
// the viewport becomes the current one.
TEST_F(FindInPage, FirstChoiceIsTheFirstMatchNotAboveTheView) {
    load(page("<p>mark</p><div style=\"height:2000px\"></div><p>mark</p><p>mark</p>"
              "<div style=\"height:2000px\"></div>"));
    run("window.scrollTo(0, 1500)");
    search("mark");
    EXPECT_EQ(state()["count"], "2 of 3");
    close();
    run("window.scrollTo(0, document.body.scrollHeight)");
    open();
    EXPECT_EQ(state()["count"], "1 of 3") << "all matches above the view: the first";
}

TEST_F(FindInPage, TypingMoreStaysOnTheCurrentMatch) {
    load(page("<p>ab abc ab abc</p>"));
    search("ab");
    step(1);
    step(1); // the third "ab", between the two "abc"
    EXPECT_EQ(state()["count"], "3 of 4");
    type("abc");
    EXPECT_EQ(state()["count"], "2 of 2") << "the match at or after the kept one";
}

// --- prefill -----------------------------------------------------------------

struct PrefillCase {
    const char* name;
    std::string selection_js; // selects something in the page
    std::string field;        // the field's text after open
};

class Prefill : public FindInPage, public ::testing::WithParamInterface<PrefillCase> {};

TEST_P(Prefill, FromTheSelectionWhenItSuits) {
    const auto& c = GetParam();
    load(page("<p id=\"one\">  a few words here  </p><p id=\"two\">second line</p>"
              "<p id=\"n99\">" +
              std::string(99, 'x') + "</p><p id=\"n100\">" + std::string(100, 'y') + "</p>"));
    search("earlier");
    close();
    run("const s = getSelection(); s.removeAllRanges(); const r = document.createRange(); " +
        c.selection_js + "; s.addRange(r)");
    open();
    EXPECT_EQ(state()["field"], c.field);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, Prefill,
    ::testing::Values(
        PrefillCase{"OneLineTrimmed", "r.selectNodeContents(document.getElementById('one'))",
                    "a few words here"},
        PrefillCase{"TwoLinesKeepField",
                    "r.setStart(document.getElementById('one').firstChild, 2);"
                    "r.setEnd(document.getElementById('two').firstChild, 6)",
                    "earlier"},
        PrefillCase{"NinetyNineUnits", "r.selectNodeContents(document.getElementById('n99'))",
                    std::string(99, 'x')},
        PrefillCase{"HundredUnitsKeepField",
                    "r.selectNodeContents(document.getElementById('n100'))", "earlier"},
        PrefillCase{"NothingSelectedKeepsField", "r.collapse()", "earlier"}),
    kCaseName);

// --- a page that keeps changing ----------------------------------------------

// Notes, from the page's side, every time the count label is written: the
// time, the text and how many changes the page had made by then. Each search
// writes the label once, so this is a log of the searches.
const char* const kCountLog = R"JS((() => {
  window.changes = 0;
  window.countLog = [];
  const count = document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]');
  new MutationObserver(() => countLog.push([performance.now(), count.textContent, changes]))
      .observe(count, {childList: true, characterData: true, subtree: true});
  return null;
})())JS";

TEST_F(FindInPage, ChangingPageIsSearchedAgainWhenQuiet) {
    load(page("<div id=\"log\"><p id=\"first\">item</p><p id=\"second\">item</p></div>"
              "<div style=\"height:3000px\"></div>"));
    search("item");
    step(1);
    EXPECT_EQ(state()["count"], "2 of 2");
    // The current match goes above the view, where a search that reveals
    // would scroll, even once the new paragraph before it pushes it down.
    run("const top = document.getElementById('second').getBoundingClientRect().top;"
        " scrollTo(0, scrollY + top + 100)");
    const auto scrolled = state()["scrollY"];
    ASSERT_GT(scrolled.get<double>(), 0);
    js(kCountLog);

    // Five changes 100 ms apart, the first one before the current match, as
    // a streamed answer arrives.
    run(R"(const add = () => {
          const p = document.createElement('p');
          p.textContent = 'item';
          const log = document.getElementById('log');
          if (changes === 0) log.insertBefore(p, log.firstChild); else log.appendChild(p);
          window.lastChange = performance.now();
          if (++window.changes < 5) setTimeout(add, 100);
        };
        add())");
    wait("countLog.length > 0", 5s);
    auto log = js("countLog");
    EXPECT_EQ(log[0][2], 5) << "searched again while the page was still changing: " << log;
    EXPECT_GE(log[0][0].get<double>() - js("lastChange").get<double>(), 299.0) << log;
    EXPECT_EQ(log[0][1], "3 of 7") << "the same match, with one more before it";
    EXPECT_EQ(js("[...CSS.highlights.get('tovra-find-current')][0].startContainer.parentElement"
                 ".id"),
              "second");
    EXPECT_EQ(state()["marks"].size(), 7u);
    EXPECT_EQ(state()["scrollY"], scrolled) << "a re-search never scrolls";
}

// A hidden match drops out only with the next change of nodes or text: the
// observer does not follow attributes.
TEST_F(FindInPage, AttributeChangesAloneDoNotSearchAgain) {
    load(page("<p id=\"a\">item</p><p id=\"b\">item</p>"));
    search("item");
    js(kCountLog);
    run("document.getElementById('b').hidden = true;"
        " setTimeout(() => { document.getElementById('a').append(' item');"
        " window.textChange = performance.now(); }, 400)");
    wait("countLog.length > 0", 5s);
    auto log = js("countLog");
    EXPECT_GE(log[0][0].get<double>() - js("textChange").get<double>(), 299.0) << log;
    EXPECT_EQ(log[0][1], "1 of 2") << log;
}

// Closing cancels the pending re-search and stops following the page.
TEST_F(FindInPage, ClosedBarDoesNotSearchAgain) {
    load(page("<p>item</p>"));
    search("item");
    js(kCountLog);
    run("document.body.append('item'); window.__tovraFind.close(); document.body.append('item');"
        " setTimeout(() => { window.later = true; }, 400)");
    wait("window.later === true", 5s);
    EXPECT_EQ(js("countLog"), json::array());
    EXPECT_EQ(js("CSS.highlights.has('tovra-find') || CSS.highlights.has('tovra-find-current')"),
              false);
}

TEST_F(FindInPage, RemovedCurrentMatchMovesToTheNextOne) {
    load(page("<p>item</p><p id=\"gone\">item</p><p id=\"next\">item</p>"));
    search("item");
    step(1);
    run("document.getElementById('gone').remove()");
    wait("document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]')"
         ".textContent === '2 of 2'",
         5s);
    EXPECT_EQ(js("[...CSS.highlights.get('tovra-find-current')][0].startContainer.parentElement"
                 ".id"),
              "next");
}

// --- long pages: only the marks near the view are registered -----------------

// 200 matches 100 pixels apart, each the whole text of its paragraph, in the
// page itself or in an area of the page that scrolls on its own.
std::string long_page(bool in_area) {
    std::string matches;
    for (int i = 0; i < 200; ++i) {
        matches += "<p id=\"m" + std::to_string(i) + "\" style=\"margin:0;height:100px\">mark</p>";
    }
    return in_area ? page("<p>above</p><div id=\"area\" style=\"height:400px;overflow:auto\">" +
                          matches + "</div>")
                   : page(matches);
}

// Which matches the user can see unmarked, and which far-off ones are still
// registered: every match inside the view (and inside its scroll area) must
// be marked; a match more than two view heights away must not be registered.
const char* const kNearView = R"JS((() => {
  const all = CSS.highlights.get('tovra-find');
  const marked = new Set([...all].map((r) => r.startContainer.parentElement.id));
  const area = document.getElementById('area');
  const frame = area ? area.getBoundingClientRect() : {top: 0, bottom: innerHeight};
  const top = Math.max(0, frame.top);
  const bottom = Math.min(innerHeight, frame.bottom);
  const unmarked = [];
  const far = [];
  for (const p of document.querySelectorAll('p[id^="m"]')) {
    const r = document.createRange();
    r.selectNodeContents(p);
    const box = r.getBoundingClientRect();
    if (box.bottom > top && box.top < bottom && !marked.has(p.id)) unmarked.push(p.id);
    if ((box.bottom < -2 * innerHeight || box.top > 3 * innerHeight) && marked.has(p.id)) {
      far.push(p.id);
    }
  }
  const count = document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]');
  return {marked: marked.size, unmarked, far, count: count.textContent};
})())JS";

struct FollowCase {
    const char* name;
    bool in_area;
    double where; // 0 the top, 1 the end of the scrolled area
};

class MarksNearTheView : public FindInPage, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(MarksNearTheView, FollowScrolling) {
    const auto& c = GetParam();
    load(long_page(c.in_area));
    search("mark");
    auto near = js(kNearView);
    EXPECT_EQ(near["unmarked"], json::array()) << "before scrolling";
    EXPECT_EQ(near["far"], json::array()) << "before scrolling";
    settle(); // the marks around the view follow the search's own
    run(std::string("const s = ") +
        (c.in_area ? "document.getElementById('area')" : "document.scrollingElement") +
        "; s.scrollTop = " + std::to_string(c.where) + " * (s.scrollHeight - s.clientHeight)");
    settle();
    near = js(kNearView);
    EXPECT_EQ(near["unmarked"], json::array());
    EXPECT_EQ(near["far"], json::array());
    EXPECT_GT(near["marked"].get<int>(), 0);
    EXPECT_EQ(near["count"], "1 of 200") << "scrolling moves neither the count nor the match";
}

INSTANTIATE_TEST_SUITE_P(Scrolled, MarksNearTheView,
                         ::testing::Values(FollowCase{"PageToTheMiddle", false, 0.5},
                                           FollowCase{"PageToTheEnd", false, 1},
                                           FollowCase{"AreaToTheEnd", true, 1}),
                         kCaseName);

// Each step, forward through every match and round to the first again, shows
// its match marked, and every match in view with it.
TEST_F(FindInPage, SteppingMarksEveryMatchOnALongPage) {
    load(long_page(false));
    search("mark");
    run("window.nearView = () => " + std::string(kNearView));
    auto faults = js(R"((() => {
        const faults = [];
        for (let i = 2; i <= 201; i++) {
          __tovraFind.step(1);
          const near = nearView();
          const all = [...CSS.highlights.get('tovra-find')];
          const current = [...CSS.highlights.get('tovra-find-current')][0];
          const expected = `${(i - 1) % 200 + 1} of 200`;
          const marked = all.some((r) => r.startContainer === current.startContainer &&
                                          r.startOffset === current.startOffset);
          if (near.count !== expected || !marked || near.unmarked.length || near.far.length) {
            faults.push([expected, near, marked]);
          }
        }
        return faults;
    })())");
    EXPECT_EQ(faults, json::array());
}

// A change of the page moves the matches under the view without a scroll:
// the re-search counts them all again and marks the ones now in view.
TEST_F(FindInPage, ChangeOfALongPageMarksWhatItBringsIntoView) {
    load(long_page(false));
    search("mark");
    run("scrollTo(0, 10000)");
    settle();
    js(kCountLog);
    run("const p = document.createElement('p');"
        " p.id = 'm-new'; p.textContent = 'mark'; p.style.height = '5000px';"
        " document.body.prepend(p)");
    wait("countLog.length > 0", 5s);
    auto near = js(kNearView);
    EXPECT_EQ(near["unmarked"], json::array());
    EXPECT_EQ(near["far"], json::array());
    EXPECT_EQ(near["count"], "2 of 201") << "the same current match, one more before it";
    EXPECT_EQ(js("scrollY"), 10000) << "a re-search never scrolls";
}

// --- scrolling ---------------------------------------------------------------

struct ScrollCase {
    const char* name;
    // Where the match's top (or, when negative, its bottom, measured up from
    // the view's bottom) is placed before opening.
    double top;
    bool from_bottom;
    bool scrolls;
};

class Scrolls : public FindInPage, public ::testing::WithParamInterface<ScrollCase> {};

// The page scrolls smoothly by its own style: the find bar's scrolling must
// still be instant, so the position is checked in the same turn as open().
TEST_P(Scrolls, KeepsMarginsToTheViewEdges) {
    const auto& c = GetParam();
    load(page("<div style=\"height:1500px\"></div><p id=\"m\" style=\"margin:0\">needle</p>"
              "<div style=\"height:3000px\"></div>",
              "<style>html { scroll-behavior: smooth }</style>"));
    const std::string place = c.from_bottom
                                  ? "innerHeight - " + std::to_string(c.top) + " - box.height"
                                  : std::to_string(c.top);
    auto after = js(R"((() => {
        const r = document.createRange();
        r.selectNodeContents(document.getElementById('m'));
        let box = r.getBoundingClientRect();
        const docTop = box.top + scrollY;
        document.documentElement.style.scrollBehavior = 'auto';
        scrollTo(0, Math.round(docTop - ()" +
                    place + R"()));
        document.documentElement.style.scrollBehavior = '';
        box = r.getBoundingClientRect();
        const before = [box.top, innerHeight - box.bottom];
        __tovraFind.open();
        const input = document.querySelector('tovra-find').shadowRoot.querySelector('input');
        input.value = 'needle';
        input.dispatchEvent(new Event('input'));
        const now = r.getBoundingClientRect();
        return {before, top: now.top, middle: innerHeight / 2};
    })())");
    const double top = after["top"].get<double>();
    if (c.scrolls) {
        EXPECT_NEAR(top, after["middle"].get<double>(), 1.0) << after.dump();
    } else {
        EXPECT_NEAR(top, after["before"][0].get<double>(), 0.01) << after.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, Scrolls,
                         ::testing::Values(ScrollCase{"WellInView", 250, false, false},
                                           ScrollCase{"JustBelowTopMargin", 62, false, false},
                                           ScrollCase{"UnderTheBar", 57, false, true},
                                           ScrollCase{"AboveTheView", -200, false, true},
                                           ScrollCase{"JustAboveBottomMargin", 22, true, false},
                                           ScrollCase{"InBottomMargin", 17, true, true},
                                           ScrollCase{"BelowTheView", -400, true, true}),
                         kCaseName);

TEST_F(FindInPage, ScrollsOnlyTheInnermostScrollArea) {
    load(page("<div style=\"height:100px\"></div>"
              "<div id=\"outer\" style=\"height:400px;overflow:auto\">"
              "<div style=\"height:50px\"></div>"
              "<div id=\"inner\" style=\"height:200px;overflow-y:scroll\">"
              "<div style=\"height:600px\"></div><p id=\"m\" style=\"margin:0\">needle</p>"
              "<div style=\"height:600px\"></div></div>"
              "<div style=\"height:1000px\"></div></div>"
              "<div style=\"height:600px\"></div>"
              "<div id=\"fits\" style=\"overflow:auto\"><p>needle two</p></div>"
              "<div style=\"height:3000px\"></div>"));
    search("needle");
    auto where = js(R"((() => {
        const r = document.createRange();
        r.selectNodeContents(document.getElementById('m'));
        const area = document.getElementById('inner').getBoundingClientRect();
        return {top: r.getBoundingClientRect().top, middle: (area.top + area.bottom) / 2,
                inner: document.getElementById('inner').scrollTop,
                outer: document.getElementById('outer').scrollTop, page: scrollY};
    })())");
    EXPECT_NEAR(where["top"].get<double>(), where["middle"].get<double>(), 1.0) << where.dump();
    EXPECT_GT(where["inner"].get<double>(), 0);
    EXPECT_EQ(where["outer"], 0);
    EXPECT_EQ(where["page"], 0);

    // The second match, below the view, lies in an element that allows
    // scrolling but has nothing to scroll, so the page itself is the area.
    step(1);
    auto second = js(R"((() => {
        const r = [...CSS.highlights.get('tovra-find-current')][0];
        return {top: r.getBoundingClientRect().top, middle: innerHeight / 2, page: scrollY};
    })())");
    EXPECT_GT(second["page"].get<double>(), 0);
    EXPECT_NEAR(second["top"].get<double>(), second["middle"].get<double>(), 1.0) << second.dump();
}

// --- keys --------------------------------------------------------------------

void send_key(WebKitWebView* view, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    ASSERT_TRUE(tovra::test::send_key(GTK_WIDGET(view), keyval, modifiers));
}

// The page listens for keys everywhere it can: the window and the document,
// in both phases, and the body.
const std::string kKeyLogger = R"(<script>
  window.keys = [];
  for (const type of ['keydown', 'keypress', 'keyup']) {
    const log = (where) => (e) => keys.push(where + ':' + e.type + ':' + e.key);
    window.addEventListener(type, log('window-capture'), true);
    window.addEventListener(type, log('window'));
    document.addEventListener(type, log('document-capture'), true);
    document.addEventListener(type, log('document'));
    document.body.addEventListener(type, log('body'));
  }
</script>)";

TEST_F(FindInPage, KeysTypedInTheFieldNeverReachThePage) {
    load(page("<p>ab1 ab2 ab3</p>" + kKeyLogger));
    gtk_widget_grab_focus(GTK_WIDGET(web->view()));

    // The page hears keys while the bar is hidden, so the logger works.
    send_key(web->view(), GDK_KEY_q);
    wait("keys.includes('body:keyup:q')");
    run("keys.length = 0");

    open();
    send_key(web->view(), GDK_KEY_a);
    send_key(web->view(), GDK_KEY_b);
    // Keys still type into the field, and each change searches.
    wait("document.querySelector('tovra-find').shadowRoot.querySelector('input').value === 'ab'");
    EXPECT_EQ(state()["count"], "1 of 3");

    send_key(web->view(), GDK_KEY_Return);
    wait("document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]')"
         ".textContent === '2 of 3'");
    send_key(web->view(), GDK_KEY_Return, GDK_SHIFT_MASK);
    send_key(web->view(), GDK_KEY_Return, GDK_SHIFT_MASK);
    wait("document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]')"
         ".textContent === '3 of 3'");
    // Escape closes the bar on its way down; its way up, which comes to the
    // page's body, is kept from the page too.
    send_key(web->view(), GDK_KEY_Escape);
    wait("!document.querySelector('tovra-find')");

    // The page hears keys again once the bar is gone. By the time it hears
    // this one, every key before it has been handled.
    send_key(web->view(), GDK_KEY_z);
    wait("keys.includes('body:keyup:z')");
    EXPECT_EQ(js("keys.filter((k) => !k.endsWith(':z'))"), json::array())
        << "the page heard keys typed into the bar";
}

TEST_F(FindInPage, EnterAndEscapeHaveTheirDefaultPrevented) {
    load(page("<p>ab1 ab2</p>"));
    search("ab");
    auto prevented = js(R"((() => {
        const input = document.querySelector('tovra-find').shadowRoot.querySelector('input');
        const press = (init) => {
          const e = new KeyboardEvent('keydown', {bubbles: true, composed: true, cancelable: true,
                                                  ...init});
          input.dispatchEvent(e);
          return e.defaultPrevented;
        };
        const a = press({key: 'a'});
        const enter = press({key: 'Enter'});
        const escape = press({key: 'Escape'});
        return [a, enter, escape];
    })())");
    EXPECT_EQ(prevented, json::parse("[false, true, true]"));
    EXPECT_FALSE(state()["shown"].get<bool>());
}

// --- the bar itself ----------------------------------------------------------

TEST_F(FindInPage, BarHasItsElementsInAnOpenShadowRoot) {
    load(page("<p>one two</p>"));
    open();
    auto bar = js(R"((() => {
        const host = document.querySelector('tovra-find');
        const root = host.shadowRoot;
        const box = root.querySelector('[role="search"]');
        const [input, count, prev, next, close] = box.children;
        const icon = (b) => {
          const svg = b.querySelector('svg');
          return [svg.getAttribute('viewBox'), svg.getAttribute('width'),
                  svg.getAttribute('height'), svg.getAttribute('fill'),
                  svg.getAttribute('stroke'), svg.getAttribute('stroke-width'),
                  svg.getAttribute('stroke-linecap'), svg.getAttribute('stroke-linejoin'),
                  svg.querySelector('path').getAttribute('d')];
        };
        return {
          mode: root.mode,
          last: document.body.lastElementChild === host,
          children: box.children.length,
          input: [input.tagName, input.placeholder, input.getAttribute('aria-label'),
                  input.getAttribute('spellcheck'), input.getAttribute('autocomplete')],
          live: count.getAttribute('aria-live'),
          buttons: [prev, next, close].map((b) => [b.title, b.getAttribute('aria-label')]),
          icons: [prev, next, close].map(icon),
        };
    })())");
    EXPECT_EQ(bar["mode"], "open");
    EXPECT_EQ(bar["last"], true);
    EXPECT_EQ(bar["children"], 5);
    EXPECT_EQ(bar["input"],
              json::parse(R"(["INPUT", "Find in page", "Find in page", "false", "off"])"));
    EXPECT_EQ(bar["live"], "polite");
    EXPECT_EQ(bar["buttons"], json::parse(R"J([["Previous (Shift+Enter)", "Previous match"],
                                               ["Next (Enter)", "Next match"],
                                               ["Close (Esc)", "Close find"]])J"));
    const json icon = {"0 0 16 16", "16", "16", "none", "currentColor", "1.5", "round", "round"};
    std::vector<std::string> paths = {"M4 10l4-4 4 4", "M4 6l4 4 4-4",
                                      "M4.5 4.5l7 7M11.5 4.5l-7 7"};
    for (size_t i = 0; i < paths.size(); ++i) {
        json expected = icon;
        expected.push_back(paths[i]);
        EXPECT_EQ(bar["icons"][i], expected);
    }
}

// The bar's look, as the page's style engine computes it: each row is an
// element of the bar (the host, the row, the field, the count, an enabled
// and a disabled button, an icon), a property and its value.
struct Look {
    const char* element;
    const char* property;
    const char* value;
};

const std::vector<Look> kLooks = {
    {"host", "position", "fixed"},
    {"host", "top", "12px"},
    {"host", "right", "16px"},
    {"host", "z-index", "2147483647"},
    {"host", "font-family", "-webkit-standard"}, // reset, not the page's
    {"host", "color", "rgb(0, 0, 0)"},
    {"bar", "display", "flex"},
    {"bar", "flex-direction", "row"},
    {"bar", "align-items", "center"},
    {"bar", "column-gap", "2px"},
    {"bar", "padding-top", "4px"},
    {"bar", "padding-right", "4px"},
    {"bar", "padding-bottom", "4px"},
    {"bar", "padding-left", "10px"},
    {"bar", "font-size", "13px"},
    {"bar", "line-height", "15.6px"},
    {"bar", "font-family", "-apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif"},
    {"bar", "background-color", "rgb(255, 255, 255)"},
    {"bar", "color", "rgb(26, 26, 26)"},
    {"bar", "border-top-width", "1px"},
    {"bar", "border-left-width", "1px"},
    {"bar", "border-bottom-style", "solid"},
    {"bar", "border-right-color", "rgb(229, 229, 227)"},
    {"bar", "border-top-left-radius", "10px"},
    {"bar", "border-bottom-right-radius", "10px"},
    {"bar", "box-shadow", "rgba(0, 0, 0, 0.12) 0px 4px 16px 0px"},
    {"field", "width", "200px"},
    {"field", "border-top-style", "none"},
    {"field", "border-left-width", "0px"},
    {"field", "outline-style", "none"},
    {"field", "background-color", "rgba(0, 0, 0, 0)"},
    {"field", "color", "rgb(26, 26, 26)"},
    {"field", "font-size", "13px"},
    {"field", "font-family", "-apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif"},
    {"field", "padding-top", "4px"},
    {"field", "padding-bottom", "4px"},
    {"count", "min-width", "56px"},
    {"count", "text-align", "right"},
    {"count", "padding-right", "4px"},
    {"count", "opacity", "0.55"},
    {"count", "font-variant-numeric", "tabular-nums"},
    {"next", "width", "26px"},
    {"next", "height", "26px"},
    {"next", "display", "flex"},
    {"next", "align-items", "center"},
    {"next", "justify-content", "center"},
    {"next", "padding-top", "0px"},
    {"next", "padding-left", "0px"},
    {"next", "border-top-style", "none"},
    {"next", "border-top-left-radius", "6px"},
    {"next", "background-color", "rgba(0, 0, 0, 0)"},
    {"next", "color", "rgb(26, 26, 26)"},
    {"next", "cursor", "pointer"},
    {"next", "opacity", "1"},
    {"disabled", "opacity", "0.35"},
    {"disabled", "cursor", "default"},
    {"icon", "width", "16px"},
    {"icon", "height", "16px"},
};

TEST_F(FindInPage, BarLooksAsDesigned) {
    load(page("<p>one one two</p>"));
    search("one"); // two matches: the arrows are enabled
    auto computed = js(R"((() => {
        const host = document.querySelector('tovra-find');
        const q = (s) => host.shadowRoot.querySelector(s);
        const next = q('[aria-label="Next match"]');
        const elements = {host, bar: q('[role="search"]'), field: q('input'),
                          count: q('[aria-live]'), next, icon: next.querySelector('svg')};
        const all = {};
        for (const [name, e] of Object.entries(elements)) {
          const s = getComputedStyle(e);
          all[name] = Object.fromEntries([...s].map((p) => [p, s.getPropertyValue(p)]));
        }
        __tovraFind.close();
        __tovraFind.open();
        const input = q('input');
        input.value = 'two';
        input.dispatchEvent(new Event('input'));
        const s = getComputedStyle(q('[aria-label="Previous match"]'));
        all.disabled = {opacity: s.opacity, cursor: s.cursor};
        return all;
    })())");
    for (const auto& look : kLooks) {
        EXPECT_EQ(computed[look.element][look.property], look.value)
            << look.element << " " << look.property;
    }
}

// The pointer over a button, as the mouse moves it there.
struct HoverCase {
    const char* name;
    std::string query; // "one" has two matches, "two" one
    std::string button;
    std::string background;
};

class Hover : public FindInPage, public ::testing::WithParamInterface<HoverCase> {};

void move_pointer(WebKitWebView* view, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.send_event = FALSE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    gint left = 0;
    gint top = 0;
    gdk_window_get_origin(window, &left, &top);
    event->motion.x_root = left + x;
    event->motion.y_root = top + y;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget))));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

TEST_P(Hover, ShowsOnEnabledButtonsOnly) {
    const auto& c = GetParam();
    load(page("<p>one one two</p>"));
    search(c.query);
    const std::string button = "document.querySelector('tovra-find').shadowRoot.querySelector("
                               "'[aria-label=\"" +
                               c.button + "\"]')";
    auto middle = js("(() => { const r = " + button +
                     ".getBoundingClientRect(); return [r.left + r.width / 2,"
                     " r.top + r.height / 2]; })()");
    move_pointer(web->view(), middle[0].get<double>(), middle[1].get<double>());
    wait(button + ".matches(':hover')", 5s);
    EXPECT_EQ(js("getComputedStyle(" + button + ").backgroundColor"), c.background);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, Hover,
    ::testing::Values(HoverCase{"Next", "one", "Next match", "rgba(127, 127, 127, 0.15)"},
                      HoverCase{"Close", "two", "Close find", "rgba(127, 127, 127, 0.15)"},
                      HoverCase{"DisabledPrevious", "two", "Previous match", "rgba(0, 0, 0, 0)"}),
    kCaseName);

// The page's own styles aim at the bar's tag and at every element; none of
// it may reach the bar.
TEST_F(FindInPage, PageStylesDoNotReachTheBar) {
    load(page("<p>one</p>", "<style>tovra-find { display: none !important; top: 300px !important; }"
                            " * { color: red !important; font-size: 40px !important; }"
                            " input, button { border: 5px solid red !important; }</style>"));
    open();
    auto looks = js(R"((() => {
        const host = document.querySelector('tovra-find');
        const root = host.shadowRoot;
        const box = root.querySelector('[role="search"]');
        const s = getComputedStyle(box);
        return [getComputedStyle(host).display !== 'none', getComputedStyle(host).top,
                s.color, s.fontSize, getComputedStyle(root.querySelector('input')).borderTopWidth,
                host.getBoundingClientRect().height > 0];
    })())");
    EXPECT_EQ(looks, json::parse(R"J([true, "12px", "rgb(26, 26, 26)", "13px", "0px", true])J"));
}

// The background, text and border colours of the bar's row.
const json kLightColours = {"rgb(255, 255, 255)", "rgb(26, 26, 26)", "rgb(229, 229, 227)"};
const json kDarkColours = {"rgb(38, 38, 38)", "rgb(245, 245, 245)", "rgb(58, 58, 58)"};

struct ColourCase {
    const char* name;
    bool dark_class;    // the page's root element has the class "dark" at first
    bool dark_view;     // the system asks for the dark appearance
    bool close_between; // the bar is closed before the class changes
};

class Colours : public FindInPage, public ::testing::WithParamInterface<ColourCase> {};

const char* const kColours = R"((() => {
    const s = getComputedStyle(document.querySelector('tovra-find').shadowRoot
                               .querySelector('[role="search"]'));
    return [s.backgroundColor, s.color, s.borderTopColor];
})())";

TEST_P(Colours, FollowTheRootClassAtEachOpen) {
    const auto& c = GetParam();
    WebViewOptions options;
    options.dark = c.dark_view;
    load(page("<p>one</p>", {}, c.dark_class ? " class=\"dark\"" : ""), options);
    open();
    EXPECT_EQ(js(kColours), c.dark_class ? kDarkColours : kLightColours);
    if (c.close_between) {
        close();
    }
    run("document.documentElement.classList.toggle('dark')");
    open();
    EXPECT_EQ(js(kColours), c.dark_class ? kLightColours : kDarkColours);
}

INSTANTIATE_TEST_SUITE_P(Roots, Colours,
                         ::testing::Values(ColourCase{"Light", false, false, true},
                                           ColourCase{"DarkClass", true, false, true},
                                           // The system's appearance alone does not decide.
                                           ColourCase{"DarkViewLightPage", false, true, true},
                                           ColourCase{"OpenedAgainWhileShown", true, false, false}),
                         kCaseName);

TEST_F(FindInPage, MarksAreStyledAndTheCurrentOneDrawnOnTop) {
    load(page("<p>one one</p>"));
    search("one");
    close();
    open();
    auto marks = js(R"((() => {
        const rules = {};
        let sheets = 0;
        for (const sheet of document.styleSheets) {
          let found = false;
          for (const rule of sheet.cssRules) {
            if (rule.selectorText && rule.selectorText.includes('::highlight(')) {
              rules[rule.selectorText] = [rule.style.backgroundColor, rule.style.color];
              found = true;
            }
          }
          if (found) sheets++;
        }
        return {rules, sheets, inHead: sheets > 0 && [...document.styleSheets].some(
                  (s) => s.ownerNode.parentNode === document.head),
                priority: CSS.highlights.get('tovra-find-current').priority,
                current: CSS.highlights.get('tovra-find-current').size,
                all: CSS.highlights.get('tovra-find').size};
    })())");
    EXPECT_EQ(marks["rules"]["::highlight(tovra-find)"],
              json::parse(R"J(["rgb(253, 230, 138)", "rgb(26, 26, 26)"])J"));
    EXPECT_EQ(marks["rules"]["::highlight(tovra-find-current)"],
              json::parse(R"J(["rgb(245, 158, 11)", "rgb(26, 26, 26)"])J"));
    EXPECT_EQ(marks["sheets"], 1) << "the style is added once per page";
    EXPECT_EQ(marks["inHead"], true);
    EXPECT_EQ(marks["priority"], 1);
    EXPECT_EQ(marks["current"], 1);
    EXPECT_EQ(marks["all"], 2);
}

// An older web view without the highlight API: the selection shows the
// current match and everything else works the same.
TEST_F(FindInPage, WithoutHighlightsTheSelectionShowsTheCurrentMatch) {
    load(page("<p><span id=\"a\">one</span> <span id=\"b\">one</span></p>"
              "<div style=\"height:3000px\"></div><p id=\"c\">one</p>"),
         {}, "delete window.Highlight;\n");
    open();
    // Focusing the field puts the page's selection there; the match takes
    // it over with the first change of the field's text.
    settle();
    type("one");
    auto selected = [&] {
        return js("(() => { const r = getSelection().getRangeAt(0);"
                  " return [r.toString(), r.startContainer.parentElement.id]; })()");
    };
    EXPECT_EQ(state()["count"], "1 of 3");
    EXPECT_EQ(selected(), json::parse(R"(["one", "a"])"));
    step(-1);
    EXPECT_EQ(state()["count"], "3 of 3");
    EXPECT_EQ(selected(), json::parse(R"(["one", "c"])"));
    const auto scrolled = state()["scrollY"];
    EXPECT_GT(scrolled.get<double>(), 0) << "still scrolls to the match";
    EXPECT_EQ(js("CSS.highlights.has('tovra-find') || [...document.querySelectorAll('style')]"
                 ".some((s) => s.textContent.includes('::highlight'))"),
              false);

    // A re-search after a change of the page moves neither the selection
    // nor the view.
    run("getSelection().collapseToStart();"
        " document.body.append(Object.assign(document.createElement('p'), {textContent: 'one'}))");
    wait("document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]')"
         ".textContent === '3 of 4'",
         5s);
    EXPECT_EQ(js("getSelection().isCollapsed"), true);
    EXPECT_EQ(state()["scrollY"], scrolled);

    step(1);
    EXPECT_EQ(selected(), json::parse(R"(["one", ""])")) << "the new paragraph, after c";
    close();
    EXPECT_EQ(selected(), json::parse(R"(["one", ""])")) << "close leaves the selection";
}

// --- the script among the page's own -----------------------------------------

TEST_F(FindInPage, LeavesOnlyItsOneGlobal) {
    const std::string names = "Object.getOwnPropertyNames(window).sort()";
    auto bare_made = WebViewHarness::create({});
    ASSERT_TRUE(bare_made.ok()) << bare_made.error().message;
    auto bare = std::move(bare_made.value());
    bare->serve("/index.html", page("<p>one</p>"));
    bare->load(bare->url("/index.html"));
    ASSERT_TRUE(bare->wait_for("location.href === " + js_string(bare->url("/index.html")) +
                                   " && document.readyState === 'complete'",
                               10s)
                    .ok());
    auto before = bare->eval_json(names);
    ASSERT_TRUE(before.ok()) << before.error().message;

    load(page("<p>one</p>"));
    auto with = js(names);
    json added = json::array();
    for (const auto& name : with) {
        if (std::find(before->begin(), before->end(), name) == before->end()) {
            added.push_back(name);
        }
    }
    EXPECT_EQ(added, json::parse(R"(["__tovraFind"])"));
    EXPECT_EQ(js("Object.keys(__tovraFind).sort()"), json::parse(R"(["close", "open", "step"])"));
}

TEST_F(FindInPage, PageThatThrowsStillGetsItsBar) {
    load(page("<p>one</p><script>window.addEventListener('error', () => {});"
              " throw new Error('the page broke');</script><p>one</p>",
              "<script>null.property;</script>"));
    search("one");
    EXPECT_EQ(state()["count"], "1 of 2");
}

// A single-page site takes over the history calls and changes its route in
// place: the document stays, and with it the bar and its search, which
// follows the new content.
TEST_F(FindInPage, PageThatTakesOverHistoryKeepsItsBar) {
    load(page("<main id=\"app\"><p>item</p></main><script>"
              "const push = history.pushState.bind(history);"
              "history.pushState = (state, title, url) => { push(state, title, url);"
              " document.getElementById('app').innerHTML = '<p>item</p><p>item</p>'; };"
              "history.replaceState = () => { throw new Error('not here'); };"
              "</script>"));
    search("item");
    EXPECT_EQ(state()["count"], "1 of 1");
    run("history.pushState({}, '', '/two')");
    wait("document.querySelector('tovra-find').shadowRoot.querySelector('[aria-live]')"
         ".textContent === '1 of 2'",
         5s);
    EXPECT_EQ(js("location.pathname"), "/two");
    step(1);
    auto s = state();
    EXPECT_TRUE(s["shown"].get<bool>());
    EXPECT_EQ(s["field"], "item");
    EXPECT_EQ(s["count"], "2 of 2");
}

TEST_F(FindInPage, PageWithoutABodyDoesNotBreakIt) {
    load_as("/image.svg",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
            "<text>one</text></svg>",
            "image/svg+xml");
    ASSERT_EQ(js("typeof __tovraFind"), "object");
    EXPECT_EQ(js("(() => { __tovraFind.open(); __tovraFind.step(1); __tovraFind.close();"
                 " return document.body === null && !document.querySelector('tovra-find'); })()"),
              true);

    // An HTML page whose body is taken away and put back.
    load(page("<p>one</p>"));
    run("window.saved = document.body; document.body.remove()");
    EXPECT_EQ(js("(() => { __tovraFind.open(); __tovraFind.step(-1); __tovraFind.close();"
                 " return true; })()"),
              true);
    run("document.documentElement.appendChild(window.saved)");
    search("one");
    EXPECT_EQ(state()["count"], "1 of 1");
}

TEST_F(FindInPage, SubFrameGetsNothing) {
    load(page("<iframe id=\"f\" srcdoc=\"<p>one</p>\"></iframe>"));
    wait("frames[0] && frames[0].document.readyState === 'complete'");
    EXPECT_EQ(js("typeof frames[0].__tovraFind"), "undefined");
    // Run in the frame directly, the script still holds back.
    EXPECT_EQ(js("(() => { frames[0].eval(" + js_string(script_text()) +
                 "); return typeof frames[0].__tovraFind; })()"),
              "undefined");
}

// A pop-up the page opens gets a view of its own, related to the main one
// and so running the same user scripts.
} // namespace
