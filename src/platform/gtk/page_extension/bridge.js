// The page-side bridge: window.__TOVRA_IPC__.invoke(command, args) sends the
// call to the application and answers a promise that always settles. The
// page extension evaluates this function in a window's top frame and calls
// it with `post`, its native sender, which stays inside this closure: the
// page reaches the application only through invoke().
(function (post) {
    "use strict";
    if (Object.prototype.hasOwnProperty.call(window, "__TOVRA_IPC__")) {
        return;
    }
    const stringify = JSON.stringify;
    const PromiseType = Promise;

    const textOf = (error) => {
        if (typeof error === "string") {
            return error;
        }
        if (error && typeof error.message === "string") {
            return error.message;
        }
        return String(error);
    };

    const invoke = (command, args) =>
        new PromiseType((resolve, reject) => {
            let message;
            try {
                message = stringify({ command: String(command), args: args === undefined ? {} : args });
            } catch (error) {
                reject("the arguments cannot be sent: " + textOf(error));
                return;
            }
            try {
                post(message, resolve, (error) => reject(textOf(error)));
            } catch (error) {
                reject(textOf(error));
            }
        });

    Object.defineProperty(window, "__TOVRA_IPC__", {
        value: Object.freeze({ invoke }),
        writable: false,
        configurable: false,
        enumerable: false,
    });
})
