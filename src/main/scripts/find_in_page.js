// Find in page: the web view has no find bar of its own, so this script draws
// one in the page's top right corner, marks every occurrence of the typed
// text in the page's visible text and steps through them. The Edit menu
// drives it through window.__tovraFind (open, step, close).
(() => {
    // Only the top frame gets a bar.
    if (window.top !== window) {
        return;
    }

    const ALL = "tovra-find";
    const CURRENT = "tovra-find-current";
    const canHighlight =
        typeof Highlight === "function" &&
        typeof CSS !== "undefined" &&
        !!CSS.highlights &&
        typeof CSS.highlights.set === "function";
    const EXCLUDED = "script,style,noscript,textarea,select,option,template";
    const EXCLUDED_NAMES = new Set(EXCLUDED.split(","));
    const VISIBILITY_OPTIONS = { visibilityProperty: true };
    const ELEMENT_NODE = 1;
    const TEXT_NODE = 3;
    const UNKNOWN = 0;
    const VISIBLE = 1;
    const HIDDEN = 2;
    const TOP_MARGIN = 60;
    const BOTTOM_MARGIN = 20;
    const QUIET_MS = 300;
    const PREFILL_LIMIT = 100;

    // The page's state: built on the first open and kept until the page goes.
    let host = null;
    let container = null;
    let input = null;
    let count = null;
    let prevButton = null;
    let nextButton = null;
    let ranges = [];
    let index = -1;
    let query = "";
    let observer = null;
    let timer = 0;
    // The two registered highlights, made once and changed in place, and
    // the matches that `allMarks` holds: ranges[markedFrom] up to, not
    // including, ranges[markedTo]; -1 when it does not hold `ranges`' own.
    let allMarks = null;
    let currentMark = null;
    let markedFrom = -1;
    let markedTo = -1;
    // Per match, the fixed copy of its range that `allMarks` holds, made
    // when it is first registered.
    let copies = [];
    let frameRequest = 0;

    const SVG = "http://www.w3.org/2000/svg";
    const ICONS = {
        up: "M4 10l4-4 4 4",
        down: "M4 6l4 4 4-4",
        cross: "M4.5 4.5l7 7M11.5 4.5l-7 7",
    };

    // The host is styled from inside its shadow root with !important, which
    // wins over anything the page's own style sheets say about the element.
    const BAR_CSS = `
:host {
  all: initial !important;
  position: fixed !important;
  top: 12px !important;
  right: 16px !important;
  z-index: 2147483647 !important;
}
.bar {
  display: flex;
  flex-direction: row;
  align-items: center;
  gap: 2px;
  padding: 4px 4px 4px 10px;
  font: 13px/1.2 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  background: #fff;
  color: #1a1a1a;
  border: 1px solid #e5e5e3;
  border-radius: 10px;
  box-shadow: 0 4px 16px rgba(0, 0, 0, 0.12);
}
.bar.dark {
  background: #262626;
  color: #f5f5f5;
  border-color: #3a3a3a;
}
input {
  width: 200px;
  border: none;
  outline: none;
  background: transparent;
  color: inherit;
  font: inherit;
  padding-top: 4px;
  padding-bottom: 4px;
  margin: 0;
}
.count {
  min-width: 56px;
  text-align: right;
  padding-right: 4px;
  opacity: 0.55;
  font-variant-numeric: tabular-nums;
}
button {
  width: 26px;
  height: 26px;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 0;
  margin: 0;
  border: none;
  border-radius: 6px;
  background: transparent;
  color: inherit;
  font: inherit;
  cursor: pointer;
}
button:hover {
  background: rgba(127, 127, 127, 0.15);
}
button:disabled {
  opacity: 0.35;
  cursor: default;
}
button:disabled:hover {
  background: transparent;
}
svg {
  display: block;
}
`;

    const MARK_CSS =
        `::highlight(${ALL}) { background-color: #fde68a; color: #1a1a1a; }\n` +
        `::highlight(${CURRENT}) { background-color: #f59e0b; color: #1a1a1a; }\n`;

    function icon(path) {
        const svg = document.createElementNS(SVG, "svg");
        svg.setAttribute("width", "16");
        svg.setAttribute("height", "16");
        svg.setAttribute("viewBox", "0 0 16 16");
        svg.setAttribute("fill", "none");
        svg.setAttribute("stroke", "currentColor");
        svg.setAttribute("stroke-width", "1.5");
        svg.setAttribute("stroke-linecap", "round");
        svg.setAttribute("stroke-linejoin", "round");
        svg.setAttribute("aria-hidden", "true");
        const line = document.createElementNS(SVG, "path");
        line.setAttribute("d", path);
        svg.appendChild(line);
        return svg;
    }

    function button(title, label, path, action) {
        const b = document.createElement("button");
        b.type = "button";
        b.title = title;
        b.setAttribute("aria-label", label);
        b.appendChild(icon(path));
        b.addEventListener("click", action);
        return b;
    }

    // The bar is built from elements rather than markup text, so a page that
    // only accepts trusted markup does not stop it.
    function build() {
        host = document.createElement(ALL);
        const shadow = host.attachShadow({ mode: "open" });
        const style = document.createElement("style");
        style.textContent = BAR_CSS;
        shadow.appendChild(style);

        container = document.createElement("div");
        container.className = "bar";
        container.setAttribute("role", "search");

        input = document.createElement("input");
        input.type = "text";
        input.placeholder = "Find in page";
        input.setAttribute("aria-label", "Find in page");
        input.setAttribute("spellcheck", "false");
        input.setAttribute("autocomplete", "off");
        input.addEventListener("input", () => search(input.value, true));

        count = document.createElement("span");
        count.className = "count";
        count.setAttribute("aria-live", "polite");

        prevButton = button("Previous (Shift+Enter)", "Previous match", ICONS.up, () => step(-1));
        nextButton = button("Next (Enter)", "Next match", ICONS.down, () => step(1));
        const closeButton = button("Close (Esc)", "Close find", ICONS.cross, () => close());

        container.append(input, count, prevButton, nextButton, closeButton);
        shadow.appendChild(container);

        if (canHighlight) {
            const marks = document.createElement("style");
            marks.textContent = MARK_CSS;
            (document.head || document.documentElement).appendChild(marks);
        }

        observer = new MutationObserver(() => {
            clearTimeout(timer);
            timer = setTimeout(() => {
                timer = 0;
                if (query) {
                    search(query, false);
                }
            }, QUIET_MS);
        });
    }

    function shown() {
        return !!host && host.isConnected;
    }

    // The page's visible text as one string, with the text nodes it came
    // from and where each one starts in it.
    //
    // One walk over the body's nodes in document order. The elements on the
    // way down from the body to the current node are kept on a stack, and
    // with each one, once asked for, its visibility and its block: that is
    // the cache of this collection, without a lookup table. A node that
    // leaves the walk never comes back, so nothing else needs keeping. An
    // excluded element is skipped with everything inside it.
    //
    // A blank text node stands for the white space between two words when
    // it lies between two accepted nodes of one block (<b>one</b> <i>two</i>
    // shows "one two"); there it is taken as stored, so that the words are
    // not joined into one that the page does not show. Elsewhere, at the
    // edges of blocks, blank nodes are only markup layout and add nothing.
    function collect() {
        const nodes = [];
        const starts = [];
        let text = "";
        let length = 0;
        const body = document.body;
        if (!body || body.closest(EXCLUDED) !== null) {
            return { nodes, starts, text };
        }
        const hasCheck = typeof body.checkVisibility === "function";
        const isInline = (el) => getComputedStyle(el).display.startsWith("inline");

        const elements = [body];
        const visible = [UNKNOWN];
        const blocks = [null];
        let depth = 0;

        // The block of the element at `at` on the stack: walking up from it,
        // the first element that is not laid out inline. Every element passed
        // on the way shares the answer, so a run of inline markup costs one
        // walk.
        const blockAt = (at) => {
            let i = at;
            let block = null;
            for (; i >= 0; i--) {
                if (blocks[i] !== null) {
                    block = blocks[i];
                    break;
                }
                if (!isInline(elements[i])) {
                    block = elements[i];
                    break;
                }
            }
            if (block === null) {
                // The body itself is inline: go on above it.
                i = 0;
                block = body;
                for (let e = body.parentElement; e; e = e.parentElement) {
                    block = e;
                    if (!isInline(e)) {
                        break;
                    }
                }
            }
            for (let j = i; j <= at; j++) {
                blocks[j] = block;
            }
            return block;
        };

        const isVisible = (at) => {
            let shown = visible[at];
            if (shown === UNKNOWN) {
                const el = elements[at];
                const answer = hasCheck
                    ? el.checkVisibility(VISIBILITY_OPTIONS)
                    : el.getClientRects().length > 0;
                shown = answer ? VISIBLE : HIDDEN;
                visible[at] = shown;
            }
            return shown === VISIBLE;
        };
        const append = (textNode, data) => {
            nodes.push(textNode);
            starts.push(length);
            text += data;
            length += data.length;
        };

        let previousBlock = null;
        // Blank nodes met since the last accepted node, in its block.
        const blanks = [];
        let node = body.firstChild;
        while (node !== null) {
            const type = node.nodeType;
            if (type === TEXT_NODE) {
                const data = node.data;
                if (data.trim() !== "") {
                    if (isVisible(depth)) {
                        const block = blockAt(depth);
                        if (block !== previousBlock && length > 0) {
                            text += "\n";
                            length += 1;
                        } else {
                            for (const blank of blanks) {
                                append(blank, blank.data);
                            }
                        }
                        blanks.length = 0;
                        previousBlock = block;
                        append(node, data);
                    }
                } else if (
                    previousBlock !== null &&
                    isVisible(depth) &&
                    blockAt(depth) === previousBlock
                ) {
                    blanks.push(node);
                }
            } else if (
                type === ELEMENT_NODE &&
                node.firstChild !== null &&
                !EXCLUDED_NAMES.has(node.localName)
            ) {
                depth += 1;
                elements[depth] = node;
                visible[depth] = UNKNOWN;
                blocks[depth] = null;
                node = node.firstChild;
                continue;
            }
            // On to the next sibling, or to that of the nearest element on
            // the stack that has one.
            while (node !== null && node.nextSibling === null) {
                if (depth === 0) {
                    node = null;
                } else {
                    node = elements[depth];
                    depth -= 1;
                }
            }
            if (node !== null) {
                node = node.nextSibling;
            }
        }
        return { nodes, starts, text };
    }

    // The text node holding a position of the joined text. An end that falls
    // on a boundary between nodes stays at the end of the earlier node.
    function locate(collected, position, asEnd) {
        const starts = collected.starts;
        let low = 0;
        let high = starts.length - 1;
        let found = 0;
        while (low <= high) {
            const mid = (low + high) >> 1;
            if (asEnd ? starts[mid] < position : starts[mid] <= position) {
                found = mid;
                low = mid + 1;
            } else {
                high = mid - 1;
            }
        }
        const node = collected.nodes[found];
        return { node, offset: Math.min(position - starts[found], node.data.length) };
    }

    function search(text, reveal) {
        const kept = index >= 0 ? ranges[index] : null;
        query = text;
        ranges = [];
        index = -1;
        markedFrom = -1;
        markedTo = -1;
        copies = [];
        if (query) {
            const collected = collect();
            const whole = collected.text;
            const lower = whole.toLowerCase();
            // Lower-casing can change the length of some characters; then the
            // positions would no longer line up with the nodes, and the search
            // keeps to the exact case instead.
            const folded = lower.length === whole.length;
            const haystack = folded ? lower : whole;
            const needle = folded ? query.toLowerCase() : query;
            let at = needle ? haystack.indexOf(needle) : -1;
            while (at !== -1) {
                const start = locate(collected, at, false);
                const end = locate(collected, at + needle.length, true);
                const range = document.createRange();
                range.setStart(start.node, start.offset);
                range.setEnd(end.node, end.offset);
                ranges.push(range);
                at = haystack.indexOf(needle, at + needle.length);
            }
        }
        if (ranges.length > 0) {
            if (kept) {
                try {
                    index = ranges.findIndex(
                        (r) => r.compareBoundaryPoints(Range.START_TO_START, kept) >= 0,
                    );
                } catch (e) {
                    index = -1;
                }
            }
            if (index < 0) {
                index = ranges.findIndex((r) => r.getBoundingClientRect().bottom > 0);
            }
            if (index < 0) {
                index = 0;
            }
        }
        paint(reveal);
    }

    function paint(reveal) {
        if (!query) {
            count.textContent = "";
        } else if (ranges.length === 0) {
            count.textContent = "No results";
        } else {
            count.textContent = `${index + 1} of ${ranges.length}`;
        }
        const single = ranges.length < 2;
        prevButton.disabled = single;
        nextButton.disabled = single;

        const current = index >= 0 ? ranges[index] : null;
        if (canHighlight) {
            if (!allMarks) {
                allMarks = new Highlight();
                currentMark = new Highlight();
                currentMark.priority = 1;
            }
            currentMark.clear();
            // The current match stays live: one range costs little.
            if (current) {
                currentMark.add(current);
            }
            if (CSS.highlights.get(CURRENT) !== currentMark) {
                CSS.highlights.set(ALL, allMarks);
                CSS.highlights.set(CURRENT, currentMark);
            }
        } else if (reveal && current) {
            const selection = window.getSelection();
            if (selection) {
                selection.removeAllRanges();
                selection.addRange(current.cloneRange());
            }
        }
        if (reveal && current) {
            scrollToMatch(current);
        }
        markNearView(reveal && markedFrom < 0);
    }

    // WebKit works out where each registered range lies before drawing it,
    // at a cost of one to five milliseconds a range on a long page, and for
    // a live range again after every change of the layout: a common word on
    // a long page would hold every frame for seconds. So the highlights hold
    // fixed copies of the matches (a re-search follows any change of the
    // page), and only of those on or near the screen: within one view height
    // above or below the view. The view moves at most that far between two
    // updates of the registration (one a frame, see onViewChange), so the
    // marks the user can see are always there. Right after a search that
    // the user typed (`first`), only the matches in the view itself are
    // registered, so that the keystroke shows at once; the others follow two
    // frames later.
    //
    // The matches are in document order, which is their order down the page
    // (and down any area that scrolls them), so the two ends of that stretch
    // are found by binary search, measuring a few dozen matches at most.
    function markNearView(first) {
        if (!canHighlight) {
            return;
        }
        const reach = first ? 0 : window.innerHeight;
        const from = firstBox(0, (box) => box.bottom > -reach);
        const to = firstBox(from, (box) => box.top >= window.innerHeight + reach);
        if (from === markedFrom && to === markedTo) {
            return;
        }
        // Only the matches that come or go are touched: WebKit keeps its
        // work on the others.
        if (markedFrom < 0) {
            allMarks.clear();
        } else {
            for (let i = markedFrom; i < markedTo; i++) {
                if (i < from || i >= to) {
                    allMarks.delete(copies[i]);
                }
            }
        }
        for (let i = from; i < to; i++) {
            if (markedFrom < 0 || i < markedFrom || i >= markedTo) {
                allMarks.add(copyOf(i));
            }
        }
        markedFrom = from;
        markedTo = to;
        if (first && ranges.length > 0) {
            cancelAnimationFrame(frameRequest);
            frameRequest = requestAnimationFrame(() => {
                frameRequest = requestAnimationFrame(() => {
                    frameRequest = 0;
                    markNearView(false);
                });
            });
        }
    }

    function copyOf(i) {
        let copy = copies[i];
        if (!copy) {
            const r = ranges[i];
            copy =
                typeof StaticRange === "function"
                    ? new StaticRange({
                          startContainer: r.startContainer,
                          startOffset: r.startOffset,
                          endContainer: r.endContainer,
                          endOffset: r.endOffset,
                      })
                    : r;
            copies[i] = copy;
        }
        return copy;
    }

    // The first match at or after `from` whose box in viewport coordinates
    // passes `test`, for a test that holds from some match on.
    function firstBox(from, test) {
        let low = from;
        let high = ranges.length;
        while (low < high) {
            const mid = (low + high) >> 1;
            if (test(ranges[mid].getBoundingClientRect())) {
                high = mid;
            } else {
                low = mid + 1;
            }
        }
        return low;
    }

    // Scrolling (of the page or of any area in it) and resizing move the
    // matches against the view; the registration follows once a frame, in
    // the frame that shows the new position.
    function onViewChange() {
        if (frameRequest === 0) {
            frameRequest = requestAnimationFrame(() => {
                frameRequest = 0;
                markNearView(false);
            });
        }
    }
    const VIEW_LISTENING = { capture: true, passive: true };

    // Brings a match into view inside the one area that scrolls it, leaving
    // enclosing areas where they are. Near the top edge, where the bar sits,
    // counts as out of view.
    function scrollToMatch(range) {
        const box = range.getBoundingClientRect();
        const body = document.body;
        const root = document.documentElement;
        let area = null;
        let start = range.startContainer;
        let el = start.nodeType === ELEMENT_NODE ? start : start.parentElement;
        for (; el && el !== body && el !== root; el = el.parentElement) {
            const overflow = getComputedStyle(el).overflowY;
            if (
                (overflow === "auto" || overflow === "scroll" || overflow === "overlay") &&
                el.scrollHeight > el.clientHeight
            ) {
                area = el;
                break;
            }
        }
        let top = 0;
        let bottom = window.innerHeight;
        if (area) {
            const r = area.getBoundingClientRect();
            top = r.top;
            bottom = r.bottom;
        } else {
            area = document.scrollingElement || root;
        }
        if (box.top >= top + TOP_MARGIN && box.bottom <= bottom - BOTTOM_MARGIN) {
            return;
        }
        const delta = box.top - (top + bottom) / 2;
        try {
            area.scrollBy({ top: delta, left: 0, behavior: "instant" });
        } catch (e) {
            // A web view that does not know the "instant" behaviour; a plain
            // assignment is instant unless the page asked for smooth scrolling.
            area.scrollTop += delta;
        }
    }

    function open() {
        if (!document.body) {
            return;
        }
        if (!host) {
            build();
        }
        const root = document.documentElement;
        container.classList.toggle("dark", !!root && root.classList.contains("dark"));
        if (!shown()) {
            document.body.appendChild(host);
            observer.disconnect();
            // Nodes and text, not attributes.
            observer.observe(document.body, {
                childList: true,
                subtree: true,
                characterData: true,
            });
            if (canHighlight) {
                // Capturing on the window hears the scrolling of every area,
                // though scroll events do not bubble.
                window.addEventListener("scroll", onViewChange, VIEW_LISTENING);
                window.addEventListener("resize", onViewChange, VIEW_LISTENING);
            }
        }
        const selection = window.getSelection();
        const selected = selection ? String(selection).trim() : "";
        if (selected && !selected.includes("\n") && selected.length < PREFILL_LIMIT) {
            input.value = selected;
        }
        input.focus();
        input.select();
        search(input.value, true);
    }

    function step(direction) {
        if (!shown()) {
            open();
            return;
        }
        if (ranges.length === 0) {
            search(input.value, true);
            return;
        }
        const n = ranges.length;
        index = (index + (direction < 0 ? -1 : 1) + n) % n;
        paint(true);
    }

    function close() {
        if (!host) {
            return;
        }
        observer.disconnect();
        clearTimeout(timer);
        timer = 0;
        host.remove();
        ranges = [];
        index = -1;
        if (canHighlight) {
            window.removeEventListener("scroll", onViewChange, VIEW_LISTENING);
            window.removeEventListener("resize", onViewChange, VIEW_LISTENING);
            cancelAnimationFrame(frameRequest);
            frameRequest = 0;
            markedFrom = -1;
            markedTo = -1;
            copies = [];
            CSS.highlights.delete(ALL);
            CSS.highlights.delete(CURRENT);
        }
    }

    // Keys pressed in the bar whose key-up is still to come. Escape closes
    // the bar, so its key-up arrives outside it, on the page, which must not
    // hear it either.
    const held = new Set();

    // Keys typed in the bar are handled here, on the window in the capture
    // phase. This listener is added before any of the page's own, so stopping
    // the event here keeps every one of the page's handlers from seeing it,
    // capture-phase ones included; typing itself is a default action and goes
    // on. Outside the bar the event is left alone, but for the rest of a key
    // press that began in the bar.
    function onKey(event) {
        if (!host || event.target !== host) {
            if (event.type === "keydown") {
                held.delete(event.code);
            } else if (held.has(event.code)) {
                if (event.type === "keyup") {
                    held.delete(event.code);
                }
                event.stopImmediatePropagation();
            }
            return;
        }
        event.stopImmediatePropagation();
        if (event.isTrusted) {
            if (event.type === "keydown") {
                held.add(event.code);
            } else if (event.type === "keyup") {
                held.delete(event.code);
            }
        }
        const inField = event.composedPath()[0] === input;
        if (event.type !== "keydown" || !inField || event.isComposing) {
            return;
        }
        if (event.key === "Enter") {
            event.preventDefault();
            step(event.shiftKey ? -1 : 1);
        } else if (event.key === "Escape") {
            event.preventDefault();
            close();
        }
    }
    for (const type of ["keydown", "keypress", "keyup"]) {
        window.addEventListener(type, onKey, true);
    }

    window.__tovraFind = { open, step, close };
})()
