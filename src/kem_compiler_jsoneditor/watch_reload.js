"use strict";
// Reloads the preview when a recompile published a new tree; shows a failed recompile's error,
// and that nothing has been compiled yet while no compile succeeded.
(function () {
  // The server's status route (STATUS_URL in preview.py), asked twice a second.
  const STATUS_URL = "/_watch/status.json";
  const POLL_MILLISECONDS = 500;
  let seen = null;
  let box = null;

  function show(text) {
    if (!box) {
      box = document.createElement("pre");
      box.id = "kem-watch-error";
      box.setAttribute("role", "alert");
      Object.assign(box.style, {
        position: "fixed", left: "0", right: "0", bottom: "0", margin: "0", zIndex: "1000",
        maxHeight: "40vh", overflow: "auto", padding: "10px 24px", whiteSpace: "pre-wrap",
        background: "#fcf0f1", color: "#b32d2e", borderTop: "2px solid #b32d2e",
        font: "13px/1.4 ui-monospace, monospace",
      });
      document.body.appendChild(box);
    }
    box.textContent = text;
  }

  function clear() {
    if (box) {
      box.remove();
      box = null;
    }
  }

  function poll() {
    fetch(STATUS_URL, { cache: "no-store" })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function (status) {
        if (!status) return;
        if (seen === null) seen = status.version;
        if (status.version !== seen) {
          window.location.reload();
          return;
        }
        if (!status.compiled) {
          show(status.error
            ? "Nothing has been compiled yet: the first compile failed.\n\n" + status.error
            : "Nothing has been compiled yet: the first compile is running.");
        } else if (status.error) {
          show("The last recompile failed; this page shows the last good tree.\n\n" + status.error);
        } else {
          clear();
        }
      })
      .catch(function () { /* the server is gone or restarting: try again */ })
      .finally(function () { window.setTimeout(poll, POLL_MILLISECONDS); });
  }

  poll();
})();
