/*
 * berth-keeper desktop entry: lets a host page (a router's web interface, a
 * dashboard) offer the app without knowing where it is served. Load it with
 *
 *   <script src="http://HOST:8192/apps/berthkeeper/desktop-entry.js"></script>
 *
 * and read window.BerthKeeperEntry: { id, title, description, icon, url,
 * open(path?, target?) }. The addresses derive from this script's own URL,
 * so they follow whatever base path the server uses. The script also fires a
 * "berth-keeper:entry" event on window with the same object as its detail.
 */
(function () {
  'use strict';
  var script = document.currentScript;
  var src = script && script.src ? script.src : '';
  if (!src) return;
  var base = new URL('./', src).href;
  var entry = {
    id: 'berth-keeper',
    title: 'berth-keeper',
    description: 'Manage the Docker containers, images, networks and volumes of this host',
    icon: new URL('assets/icon.svg', base).href,
    url: base,
    /**
     * Opens the app, or one of its pages ("containers", "images", ...), in a
     * new tab (default) or the given window target.
     */
    open: function (path, target) {
      var url = new URL(String(path || '').replace(/^\/+/, ''), base).href;
      return window.open(url, target || '_blank', target && target !== '_blank' ? '' : 'noopener');
    },
  };
  window.BerthKeeperEntry = entry;
  try {
    window.dispatchEvent(new CustomEvent('berth-keeper:entry', { detail: entry }));
  } catch (e) {
    /* very old browsers: the global is enough */
  }
})();
