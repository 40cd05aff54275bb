// Inlined into index.html by the build (see vite.config.ts). Loads the app's
// script and style sheet from BASE/assets/, where BASE is the base path the
// server writes into the page it serves (<meta name="berth-keeper-base">),
// the same for the base page and every deep link under it. A script refused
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
  var meta = document.querySelector('meta[name="berth-keeper-base"]');
  var base = meta && meta.getAttribute('content');
  if (!base || base.charAt(0) !== '/') return failed();
  // The list the containers page shows, or the record a container's page
  // shows, is asked for right away, while the scripts load; the app takes
  // this answer instead of asking again.
  var early = {};
  window.__bkEarly = early;
  var rel = location.pathname.slice(base.length);
  var one = /^containers\/([^/]+)(\/(logs|stats|terminal))?$/.exec(rel);
  var want = rel === 'containers' ? 'containers?all=' + (/[?&]show=running(&|$)/.test(location.search) ? 'false' : 'true') : one && one[1] !== 'new' ? 'containers/' + one[1] : '';
  if (want && location.pathname.indexOf(base) === 0) {
    var url = new URL(base + 'api/' + want, location.href).href;
    early[url] = fetch(url, { credentials: 'same-origin' });
  }
  // A terminal opened by its address: its session (the default shell, at a
  // size the page then corrects) opens while the scripts load, and what it
  // sends is kept for the terminal to show (lib/earlyterminal.ts takes it).
  // Not taken within 20 s, it is closed.
  var terminal = !!one && one[3] === 'terminal';
  if (terminal && typeof WebSocket === 'function') {
    var wsUrl = new URL(base + 'api/containers/' + one[1] + '/exec/ws?cmd=%2Fbin%2Fsh&rows=24&cols=80&tty=true', location.href);
    wsUrl.protocol = wsUrl.protocol === 'https:' ? 'wss:' : 'ws:';
    var term = { id: one[1], rows: 24, cols: 80, received: [], socket: new WebSocket(wsUrl.href, ['berth-keeper.terminal.v1']) };
    term.socket.binaryType = 'arraybuffer';
    term.socket.onmessage = function (ev) {
      term.received.push(ev.data);
    };
    early.terminal = term;
    setTimeout(function () {
      if (early.terminal === term) {
        delete early.terminal;
        term.socket.close();
      }
    }, 20000);
  }
  var added = [];
  // Said in the page's body, once there is one (this script runs in the head).
  function failed() {
    function say() {
      document.body.textContent = 'berth-keeper could not load its scripts from this address.';
    }
    if (document.body) say();
    else document.addEventListener('DOMContentLoaded', say);
  }
  function load() {
    // A terminal's code (see vite.config.ts) comes with the app's, not after it.
    if (terminal) {
      for (var k = 0; k < assets.terminal.length; k++) {
        var hint = document.createElement('link');
        var css = /\.css$/.test(assets.terminal[k]);
        hint.rel = css ? 'preload' : 'modulepreload';
        if (css) hint.as = 'style';
        hint.href = base + assets.terminal[k];
        document.head.appendChild(hint);
      }
    }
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
        if (!login) return failed();
        var url = new URL(login, location.href);
        var back = url.searchParams.get('return');
        if (back) url.searchParams.set('return', /^https?:/.test(back) ? location.href : location.pathname + location.search);
        try {
          window.top.location.href = url.href;
        } catch (e) {
          location.href = url.href;
        }
      }, failed);
    };
    document.head.appendChild(script);
    added.push(script);
    var icon = document.querySelector('link[rel=icon]');
    if (icon) icon.href = base + 'assets/icon.svg';
  }
  load();
})();
