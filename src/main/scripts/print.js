// Printing: the web view cannot print from inside the page, so print() asks
// the app instead by navigating to "tovra-print:". The window's navigation
// policy denies that navigation (the page stays) and prints the window that
// asked. Blank windows the page opens and writes into print the same way.
(() => {
    // Only the top window; a blank window the page opens gets its print()
    // from the window.open below.
    if (window.top !== window) {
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
