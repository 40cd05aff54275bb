// Placeholder entry script: asks the API whether the Docker Engine answers.
(function () {
  "use strict";
  var out = document.getElementById("engine-status");
  if (!out || !window.fetch) {
    return;
  }
  // The page is served at the base path, so "api/..." is relative to it.
  fetch("api/status", { credentials: "same-origin" })
    .then(function (res) { return res.json(); })
    .then(function (body) {
      var running = body && body.data && body.data.running;
      out.textContent = running ? "running" : (body && body.message) || "not running";
    })
    .catch(function (err) { out.textContent = "unreachable (" + err + ")"; });
})();
