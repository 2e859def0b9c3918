// Printing: the web view cannot print from inside the page, so print() asks
// the app instead by navigating to "tovra-print:". The window's navigation
// policy denies that navigation (the page stays) and prints the window that
// asked. Blank windows the page opens and writes into print the same way.
(() => {
    // A pop-up is left alone: WebKit runs the opener's user scripts in a
    // pop-up's documents too. A blank one gets its print() from the opener's
    // window.open below.
    if (window.top !== window || window.opener) {
        return;
    }

    const usePrint = (target) => {
        target.print = () => {
            target.location.href = "tovra-print:";
        };
    };

    usePrint(window);

    const open = window.open;
    window.open = function (...args) {
        const opened = open.apply(window, args);
        const address = args[0];
        if (opened && (address === undefined || address === "" || address === "about:blank")) {
            try {
                usePrint(opened);
            } catch (error) {
                // A window that cannot be changed prints natively, if at all.
            }
        }
        return opened;
    };
})()
