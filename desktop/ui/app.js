// The placeholder page: what the shell hands every page, the daemon's health, and a button per
// command of the shell's bridge with its last answer.
(function () {
  'use strict';
  var ipc = window.__TAVIK_IPC__;
  var daemon = window.__TAVIK_DAEMON_URL__ || '';
  var $ = function (id) { return document.getElementById(id); };

  $('locale').textContent = window.__TAVIK_LOCALE__ || '';
  $('theme').textContent = window.__TAVIK_THEME__ || '';
  $('daemon').textContent = daemon || '(none)';

  var band = $('band');
  function setBand(kind, text) { band.className = 'band ' + kind; band.textContent = text; }

  var health = daemon
    ? fetch(daemon + '/health').then(function (r) {
        return r.text().then(function (t) {
          $('health').textContent = r.status + ' ' + t;
          if (r.ok) setBand('healthy', 'daemon: healthy'); else setBand('down', 'daemon: HTTP ' + r.status);
        });
      }).catch(function (e) { $('health').textContent = String(e); setBand('down', 'daemon: unreachable'); })
    : Promise.resolve(setBand('down', 'daemon: none'));

  var commands = [
    ['get_daemon_status'], ['get_daemon_url'], ['get_ws_url'], ['get_app_version'],
    ['set_theme', {theme: 'dark'}], ['set_theme', {theme: 'light'}], ['set_window_title', {title: 'Tavik'}],
    ['duplicate_window'], ['set_locale', {lang: 'en'}], ['set_locale', {lang: 'zh'}],
    ['send_notification', {title: 'Tavik', body: 'Hello'}],
    ['send_approval_notification', {approvalId: '1', tool: 'tool', description: 'description'}],
    ['open_file_dialog', {}], ['open_directory_dialog', {}], ['check_update'], ['install_update']
  ];
  var list = $('commands');
  commands.forEach(function (c) {
    var row = document.createElement('div');
    var button = document.createElement('button');
    var out = document.createElement('code');
    button.textContent = c[0] + (c[1] ? ' ' + JSON.stringify(c[1]) : '');
    button.onclick = function () {
      if (!ipc) { out.textContent = 'no bridge'; return; }
      ipc.invoke(c[0], c[1]).then(function (v) { out.textContent = '→ ' + JSON.stringify(v); },
                                  function (e) { out.textContent = '✗ ' + e; });
    };
    row.appendChild(button);
    row.appendChild(out);
    list.appendChild(row);
  });

  if (ipc) {
    ipc.invoke('get_app_version').then(function (v) { $('version').textContent = v; }, function () {});
    health.then(function () { return ipc.invoke('frontend_ready'); }).catch(function () {});
  }
})();
