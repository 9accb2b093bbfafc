// The placeholder page: what the shell hands every page, the daemon's health (checked again and
// again, so a daemon that stops shows as such), what to do without one, and a button per command
// of the shell's bridge with its last answer. In the UI language and the theme of the start.
(function () {
  'use strict';
  var POLL_MS = 2000;   // a daemon that stops shows as unreachable within one poll and one limit
  var LIMIT_MS = 1500;  // a check that gets no answer by then counts as unreachable

  var TEXTS = {
    en: {
      about: 'This is the placeholder page of the Tavik desktop program. The full interface is a ' +
             'separate web project; this page shows the state of the program and lets you try its commands.',
      version: 'Version', locale: 'Language', theme: 'Theme', daemon: 'Daemon', health: 'Health',
      commands: 'Commands', none: '(none)', noBridge: 'no bridge',
      checking: 'Daemon: checking…', healthy: 'Daemon: running', error: 'Daemon: answered HTTP {status}',
      unreachable: 'Daemon: unreachable', missing: 'Daemon: not running',
      helpMissing: 'Tavik could not start its daemon, the local service that every page talks to. ' +
                   'Either no tavik program was found (neither in the bin folder beside Tavik nor on ' +
                   'your PATH), or tavik was found but its daemon did not start in time.',
      doMissing: 'Install the Tavik command-line program so that tavik is on your PATH, or run ' +
                 '"tavik start" in a terminal to see why it does not start. Then choose "Restart App" ' +
                 'in the Tavik tray menu.',
      helpUnreachable: 'The daemon at {url} does not answer: it has stopped, or something keeps it from answering.',
      helpError: 'The daemon at {url} answers, but with an error (HTTP {status}).',
      doRestart: 'Choose "Restart App" in the Tavik tray menu: Tavik then starts a new daemon. ' +
                 'If that does not help, run "tavik start" in a terminal to see what goes wrong.'
    },
    zh: {
      about: '这是 Tavik 桌面程序的占位页面。完整的界面是一个单独的网页项目；本页显示程序的状态，并可试用它的命令。',
      version: '版本', locale: '语言', theme: '主题', daemon: '守护进程', health: '健康状态',
      commands: '命令', none: '（无）', noBridge: '没有桥接',
      checking: '守护进程：检查中…', healthy: '守护进程：运行中', error: '守护进程：返回 HTTP {status}',
      unreachable: '守护进程：无法连接', missing: '守护进程：未运行',
      helpMissing: 'Tavik 无法启动它的守护进程（每个页面都要连接的本地服务）：可能没有找到 tavik 程序' +
                   '（Tavik 旁边的 bin 文件夹和 PATH 中都没有），也可能找到了 tavik，但它的守护进程没有及时启动。',
      doMissing: '请安装 Tavik 命令行程序，使 tavik 位于 PATH 中；或在终端中运行“tavik start”查看无法启动的原因。' +
                 '然后在 Tavik 托盘菜单中选择“重启应用”。',
      helpUnreachable: '位于 {url} 的守护进程没有应答：它已停止，或有其他原因使它无法应答。',
      helpError: '位于 {url} 的守护进程有应答，但返回了错误（HTTP {status}）。',
      doRestart: '请在 Tavik 托盘菜单中选择“重启应用”：Tavik 会启动一个新的守护进程。' +
                 '如果仍然不行，请在终端中运行“tavik start”查看出错的原因。'
    }
  };

  var ipc = window.__TAVIK_IPC__;
  var daemon = window.__TAVIK_DAEMON_URL__ || '';
  var locale = window.__TAVIK_LOCALE__ === 'zh' ? 'zh' : 'en';
  var texts = TEXTS[locale];
  var $ = function (id) { return document.getElementById(id); };
  function say(key, values) {
    return texts[key].replace(/\{(\w+)\}/g, function (all, name) { return values && name in values ? values[name] : all; });
  }

  // "light" and "dark" as the shell's windows take them; any other text follows the system.
  function applyTheme(theme) {
    var root = document.documentElement;
    root.classList.toggle('theme-light', theme === 'light');
    root.classList.toggle('theme-dark', theme === 'dark');
    $('theme').textContent = theme || '';
  }

  document.documentElement.lang = locale === 'zh' ? 'zh-CN' : 'en';
  Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (el) {
    el.textContent = say(el.getAttribute('data-text'));
  });
  $('about').textContent = say('about');
  $('locale').textContent = window.__TAVIK_LOCALE__ || '';
  $('daemon').textContent = daemon || say('none');
  applyTheme(window.__TAVIK_THEME__);

  var band = $('band');
  var help = $('help');
  // One state at a time: healthy, error (an HTTP status), unreachable, missing (no daemon).
  function show(state, detail, status) {
    band.className = 'band ' + (state === 'healthy' ? 'healthy' : 'down');
    band.textContent = say(state, {status: status});
    $('health').textContent = detail || '';
    help.textContent = '';
    var lines = state === 'missing' ? ['helpMissing', 'doMissing']
              : state === 'unreachable' ? ['helpUnreachable', 'doRestart']
              : state === 'error' ? ['helpError', 'doRestart'] : [];
    lines.forEach(function (key) {
      var p = document.createElement('p');
      p.textContent = say(key, {url: daemon, status: status});
      help.appendChild(p);
    });
    help.hidden = lines.length === 0;
  }
  band.textContent = say('checking');

  function checkHealth() {
    var abort = new AbortController();
    var limit = setTimeout(function () { abort.abort(); }, LIMIT_MS);
    return fetch(daemon + '/health', {cache: 'no-store', signal: abort.signal}).then(function (r) {
      return r.text().then(function (t) {
        show(r.ok ? 'healthy' : 'error', r.status + ' ' + t, r.status);
      });
    }).catch(function (e) {
      show('unreachable', String(e));
    }).then(function () { clearTimeout(limit); });
  }
  function keepChecking() {
    setTimeout(function () { checkHealth().then(keepChecking); }, POLL_MS);
  }
  var firstCheck = daemon ? checkHealth() : Promise.resolve(show('missing'));
  if (daemon) firstCheck.then(keepChecking);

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
      if (!ipc) { out.textContent = say('noBridge'); return; }
      ipc.invoke(c[0], c[1]).then(function (v) {
        out.textContent = '→ ' + JSON.stringify(v);
        if (c[0] === 'set_theme') applyTheme(c[1].theme);  // the window took it: so does the page
      }, function (e) { out.textContent = '✗ ' + e; });
    };
    row.appendChild(button);
    row.appendChild(out);
    list.appendChild(row);
  });

  if (ipc) {
    ipc.invoke('get_app_version').then(function (v) { $('version').textContent = v; }, function () {});
    firstCheck.then(function () { return ipc.invoke('frontend_ready'); }).catch(function () {});
  }
})();
