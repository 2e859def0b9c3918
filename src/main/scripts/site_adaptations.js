// Site adaptations: the changes to the maker's site that only the desktop app
// needs. On the site's own pages it hides the offers to download the apps,
// tells the site and its server (by cookies) that it runs in the app, turns
// the download handler's call into a page event, keeps the title bar in the
// colour of the top of the page on macOS, and keeps the user away from the
// landing page and guest mode.
(() => {
    // Only the top window. The test comes first, so a frame never reads the
    // start address.
    if (window.top !== window) {
        return;
    }
    let siteOrigin;
    try {
        siteOrigin = new URL(window.__TOVRA_START__).origin;
    } catch (error) {
        return;
    }
    // An opaque origin ("null") equals no other, not even another "null".
    if (siteOrigin === "null" || location.origin !== siteOrigin) {
        return;
    }

    // Kept now, before the page's own scripts can replace them.
    const later = window.setTimeout.bind(window);
    const cancel = window.clearTimeout.bind(window);
    const EventType = window.CustomEvent;
    const pageHistory = window.history;

    const SIGN_UP = "/onboarding/signup";
    const GUEST = "/try";
    const LANDING = "/";
    const PAINT_DELAY_MS = 100;
    const LANDING_WAIT_MS = 4000;
    const COOKIE_SUFFIX = "; path=/; max-age=31536000; samesite=lax";

    // The style goes onto the root element at once: at document start the
    // page has neither a head nor a body yet.
    try {
        const style = document.createElement("style");
        style.textContent =
            'button:has(img[src*="/downloads/icon-apple-btn.svg"]) { display: none !important; }\n' +
            "html.tovra-landing body { visibility: hidden !important; }\n";
        document.documentElement.appendChild(style);
    } catch (error) {
        // A document without a root element has nothing to hide.
    }

    // The site's own marker that its banner offering the app was dismissed.
    try {
        document.cookie = "tovra_mab_dismissed=1" + COOKIE_SUFFIX;
    } catch (error) {
        // Without the cookie the banner shows; nothing else depends on it.
    }
    // The site's server tells desktop requests apart by these two.
    try {
        const version = window.__TOVRA_DESKTOP__ || "1";
        const os = window.__TOVRA_DESKTOP_OS__ || "";
        document.cookie = "tovra_desktop=" + encodeURIComponent(version) + COOKIE_SUFFIX;
        document.cookie = "tovra_desktop_os=" + encodeURIComponent(os) + COOKIE_SUFFIX;
    } catch (error) {
        // The server then sees a browser; the page itself still works.
    }

    // Called by the app when a download ends. A site with a toast of its own
    // cancels the event; otherwise the app shows a notification.
    window.__tovraDownloadDone = (detail) => {
        const event = new EventType("tovra:download", {
            detail,
            cancelable: true,
            bubbles: false,
        });
        if (window.dispatchEvent(event)) {
            location.href = "tovra-download:notify/" + detail.id;
        }
    };

    // The title bar shows the window's background colour; keeping that equal
    // to the top of the page makes the bar look like part of the page.
    if (String(navigator.platform).includes("Mac")) {
        let last = "";
        let queued = false;

        // The first colour up the element's chain that is clearly opaque.
        const opaqueColour = (element) => {
            for (let node = element; node; node = node.parentElement) {
                const numbers = getComputedStyle(node).backgroundColor.match(/[\d.]+/g) || [];
                if (numbers.length > 0 && (numbers.length < 4 || Number(numbers[3]) > 0.5)) {
                    return numbers.slice(0, 3).map((number) => Math.round(Number(number)));
                }
            }
            return null;
        };

        const paint = () => {
            const bridge = window.__TOVRA_IPC__;
            if (!document.body || !bridge || typeof bridge.invoke !== "function") {
                return;
            }
            const top = document.elementFromPoint(window.innerWidth / 2, 1);
            const colour = (top && opaqueColour(top)) ||
                           opaqueColour(document.body) || [255, 255, 255];
            const key = colour.join(",");
            if (key === last) {
                return;
            }
            // Recorded before sending: a failed command is not retried until
            // the colour changes.
            last = key;
            try {
                Promise.resolve(
                    bridge.invoke("plugin:window|set_background_color", {
                        value: [colour[0], colour[1], colour[2], 255],
                    })
                ).catch(() => {});
            } catch (error) {
                // The bar keeps its colour.
            }
        };

        // One paint per burst of changes, a fixed time after its first one.
        const schedule = () => {
            if (queued) {
                return;
            }
            queued = true;
            later(() => {
                queued = false;
                paint();
            }, PAINT_DELAY_MS);
        };

        // No paint now: the parser's first insertions trigger the first one.
        new MutationObserver(schedule).observe(document.documentElement, {
            childList: true,
            subtree: true,
            attributes: true,
            attributeFilter: ["class", "style", "data-theme"],
        });
        window.addEventListener("resize", schedule);
        try {
            window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", schedule);
        } catch (error) {
            // Without the media query a theme change waits for the next mutation.
        }
    }

    // Routing: a signed-out user sees only the sign-up flow and the legal
    // pages; nobody stays on the landing page or in guest mode.
    let timer = null;

    const signedOutPath = (path) =>
        path === "/onboarding" ||
        path.startsWith("/onboarding/") ||
        path === "/terms-and-conditions" ||
        path === "/privacy-policy" ||
        path === "/cookie-policy";

    // Stopped first, so that none of the left page's scripts run (the guest
    // page starts a guest session as it loads).
    const leave = (target) => {
        window.stop();
        location.replace(target);
    };

    const check = () => {
        const path = location.pathname;
        const landing =
            path === LANDING &&
            !/[?&](redirectUrl|payment_id|subscription_id)=/.test(location.search);
        const root = document.documentElement;
        if (root) {
            root.classList.toggle("tovra-landing", landing);
        }
        if (timer !== null) {
            cancel(timer);
            timer = null;
        }
        const signedIn = /(^|; )refreshToken=/.test(document.cookie);
        if (path === GUEST || path.startsWith(GUEST + "/")) {
            leave(signedIn ? LANDING : SIGN_UP);
            return;
        }
        if (!signedIn && path !== LANDING && !signedOutPath(path)) {
            leave(SIGN_UP);
            return;
        }
        if (!landing) {
            return;
        }
        const redirect = () => {
            timer = null;
            if (location.pathname === LANDING) {
                location.replace(SIGN_UP);
            }
        };
        // The site moves a signed-in user on to the workspace by itself, and
        // that move cancels the timer; the timer catches a guest or an ended
        // session.
        if (signedIn) {
            timer = later(redirect, LANDING_WAIT_MS);
        } else {
            redirect();
        }
    };

    for (const name of ["pushState", "replaceState"]) {
        try {
            const original = pageHistory[name];
            if (typeof original === "function") {
                pageHistory[name] = function (...args) {
                    const result = original.apply(this, args);
                    check();
                    return result;
                };
            }
        } catch (error) {
            // Without the wrapper, the site's own route changes go unchecked.
        }
    }
    window.addEventListener("popstate", check);
    window.addEventListener("pageshow", check);
    check();
})()
