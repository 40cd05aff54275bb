'use strict';
'require view';
'require uci';

// Services > Berth Keeper: opens the manager, which listens on a port of its
// own (option listen of /etc/config/berth-keeper) under its base path
// (option base_path), on the host this page was loaded from. The manager
// serves plain HTTP. Its own login check sends a visitor without a session
// through admin/services/berth-keeper/auth, which hands the LuCI session over.

var DEFAULT_PORT = '8192';
var DEFAULT_BASE = '/apps/berthkeeper/';

function managerPort(listen) {
	var m = /^(?:.*:)?([0-9]{1,5})$/.exec(String(listen || '').trim());
	var port = m ? parseInt(m[1], 10) : 0;
	return (port >= 1 && port <= 65535) ? String(port) : DEFAULT_PORT;
}

function managerBase(base) {
	base = String(base || '').trim();
	if (base === '')
		return DEFAULT_BASE;
	if (base.charAt(0) !== '/')
		base = '/' + base;
	if (base.charAt(base.length - 1) !== '/')
		base += '/';
	return /^(\/[A-Za-z0-9._~-]+)*\/$/.test(base) ? base : DEFAULT_BASE;
}

function managerURL() {
	// hostname keeps the brackets of an IPv6 address.
	var host = window.location.hostname;
	if (host.indexOf(':') >= 0 && host.charAt(0) !== '[')
		host = '[' + host + ']';
	return 'http://' + host + ':' +
		managerPort(uci.get('berth-keeper', 'main', 'listen')) +
		managerBase(uci.get('berth-keeper', 'main', 'base_path'));
}

return view.extend({
	load: function() {
		return uci.load('berth-keeper');
	},

	render: function() {
		var url = managerURL();

		return E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, _('Berth Keeper')),
			E('div', { 'class': 'cbi-map-descr' },
				_('Containers, images, volumes, networks and compose projects of the Docker Engine on this router.')),
			E('p', {}, [
				E('a', {
					'class': 'btn cbi-button cbi-button-action',
					'href': url,
					'target': '_blank',
					'rel': 'noopener noreferrer'
				}, _('Open Berth Keeper in a new tab'))
			]),
			E('iframe', {
				'src': url,
				'title': _('Berth Keeper'),
				'style': 'width:100%;min-height:75vh;border:0'
			})
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
