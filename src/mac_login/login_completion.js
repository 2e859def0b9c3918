// Hands the tokens of a finished native sign-in to the site's page. It first
// merges the guest profile the page was using into the account just signed
// in to, then posts the tokens to the page. Filled in before it is sent: the
// site's origin (as a string literal, twice), the message (a JSON object) and
// the account API's address.
(async () => {
  if (location.origin !== __SITE_ORIGIN__) {
    return;
  }
  const message = __UPDATE_TOKENS_MESSAGE__;

  // The session the page had before the sign-in: the guest's.
  const cookie = (name) => {
    const prefix = name + "=";
    const piece = document.cookie.split("; ").find((part) => part.startsWith(prefix));
    return decodeURIComponent(piece === undefined ? "" : piece.slice(prefix.length));
  };
  const guestAccess = cookie("accessToken");
  const guestRefresh = cookie("refreshToken");

  if (guestAccess !== "" && guestRefresh !== "") {
    try {
      await fetch('__API_BASE__/api/user/v1/merge-profile', {
        method: "PUT",
        headers: {
          "Content-Type": "application/json",
          "Authorization": "Bearer " + message.payload.accessToken,
        },
        body: JSON.stringify({
          guest_user_access_token: guestAccess,
          guest_user_refresh_token: guestRefresh,
        }),
        signal: AbortSignal.timeout(10000),
      });
    } catch (error) {
      // The merge is best effort: the sign-in goes on without it.
    }
  }

  window.postMessage(message, __SITE_ORIGIN__);
})();
