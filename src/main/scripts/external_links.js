// External links: a plain click on a link to another web origin would load
// that site inside the app's window. Such clicks are turned into a request
// for a new window, which the app's new-window policy hands to the default
// browser (or, for a link to the site, loads in the main window).
(() => {
    // Only the top window's clicks are the app's business.
    if (window.top !== window) {
        return;
    }

    // Kept now, before the page's own scripts can replace them.
    const ElementType = Element;
    const UrlType = URL;

    document.addEventListener("click", (event) => {
        // Middle and right clicks, and clicks the page has handled itself,
        // keep what the web view does with them.
        if (event.defaultPrevented || event.button !== 0) {
            return;
        }
        const target = event.target;
        const link = target instanceof ElementType ? target.closest("a[href]") : null;
        if (!link) {
            return;
        }
        // A "_blank" link reaches the new-window policy by itself, and a
        // download link belongs to the download handler.
        if (link.target === "_blank" || link.hasAttribute("download")) {
            return;
        }
        // The link's own address (after the document's base) is where the
        // click would go.
        let address;
        try {
            address = new UrlType(link.href, location.href);
        } catch (error) {
            return;
        }
        if (!/^https?:$/.test(address.protocol) || address.origin === location.origin) {
            return;
        }
        event.preventDefault();
        window.open(address.href, "_blank");
    });
})()
