// Inlined into index.html by the build (see vite.config.ts). Finds the base
// path the page was served under and loads the app's script and style sheet
// from BASE/assets/. The base is the address bar's path without the app's own
// route (containers/ID/logs and the like); should that guess be wrong (a base
// path that itself looks like a route), the next shorter prefix is tried when
// the script fails to load, since the server answers a missing asset with the
// index page, which a browser refuses to run as a module. A script refused
// for want of a login (401 with the login address) sends the top window to
// that login, with this page as the address to come back to.
(function () {
  var assets = __BK_ASSETS__;
  // The theme first, so that a dark page does not flash light (see lib/theme.ts).
  var theme = null;
  try {
    theme = localStorage.getItem('berth-keeper.theme');
  } catch (e) {
    theme = null;
  }
  if (theme !== 'light' && theme !== 'dark') theme = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', theme);
  var path = location.pathname;
  var candidates = [];
  function add(base) {
    if (candidates.indexOf(base) < 0) candidates.push(base);
  }
  // Built from the patterns of src/lib/routes.ts (see vite.config.ts).
  var route = new RegExp(__BK_ROUTE__).exec(path);
  add(route ? path.slice(0, route.index + 1) : path.slice(0, path.lastIndexOf('/') + 1));
  for (var i = path.length - 1; i >= 0; i--) {
    if (path.charAt(i) === '/') add(path.slice(0, i + 1));
  }
  // The list the containers page shows is asked for right away, while the
  // scripts load; the app takes this answer instead of asking again.
  var early = {};
  window.__bkEarly = early;
  if (/\/containers$/.test(path)) {
    var url = new URL(candidates[0] + 'api/containers?all=' + (/[?&]show=running(&|$)/.test(location.search) ? 'false' : 'true'), location.href).href;
    early[url] = fetch(url, { credentials: 'same-origin' });
  }
  var added = [];
  function attempt(n) {
    if (n >= candidates.length) {
      document.body.textContent = 'berth-keeper could not load its scripts from this address.';
      return;
    }
    var base = candidates[n];
    for (var j = 0; j < assets.css.length; j++) {
      var link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = base + assets.css[j];
      document.head.appendChild(link);
      added.push(link);
    }
    var script = document.createElement('script');
    script.type = 'module';
    script.src = base + assets.js;
    script.onerror = function () {
      while (added.length) added.pop().remove();
      fetch(script.src, { credentials: 'same-origin' }).then(function (res) {
        var login = res.status === 401 && res.headers.get('Location');
        if (!login) return attempt(n + 1);
        var url = new URL(login, location.href);
        var back = url.searchParams.get('return');
        if (back) url.searchParams.set('return', /^https?:/.test(back) ? location.href : location.pathname + location.search);
        try {
          window.top.location.href = url.href;
        } catch (e) {
          location.href = url.href;
        }
      }, function () {
        attempt(n + 1);
      });
    };
    document.head.appendChild(script);
    added.push(script);
    var icon = document.querySelector('link[rel=icon]');
    if (icon) icon.href = base + 'assets/icon.svg';
  }
  attempt(0);
})();
