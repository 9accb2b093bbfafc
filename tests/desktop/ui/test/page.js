// The test page: polls the plan of the test through the daemon address it was given (or the
// harness's fixed port when it has none), runs each new step's bridge calls and reports what came
// back, together with the four page globals.
(function () {
  'use strict';
  var FALLBACK = 'http://127.0.0.1:18939';
  var base = window.__TAVIK_DAEMON_URL__ || FALLBACK;
  // A real daemon has no plan: the harness may then serve it on the fallback port.
  var leftDaemon = false;
  var ipc = window.__TAVIK_IPC__;
  var done = null;

  // Reports go one after the other, so the harness reads them in the order the page made them
  // (requests sent side by side may arrive in any order).
  var reports = Promise.resolve();
  function report(body) {
    var url = base + '/test/report', text = JSON.stringify(body);
    var send = function () { return fetch(url, {method: 'POST', body: text}); };
    reports = reports.then(send, send);
    return reports;
  }

  function globals() {
    return {url: window.__TAVIK_DAEMON_URL__, ws: window.__TAVIK_DAEMON_WS__,
            locale: window.__TAVIK_LOCALE__, theme: window.__TAVIK_THEME__};
  }

  function settle(promise) {
    return promise.then(function (v) { return {ok: true, value: v}; },
                        function (e) { return {ok: false, error: typeof e === 'string' ? e : String(e && e.message)}; });
  }

  function runInvokes(list, results) {
    var chain = Promise.resolve();
    (list || []).forEach(function (call) {
      chain = chain.then(function () {
        return settle(ipc.invoke(call[0], call[1])).then(function (r) { results.push(r); });
      });
    });
    return chain;
  }

  // The updater's events are reported as they come, from the page's start on.
  if (ipc && ipc.listen) {
    ['update-available', 'update-progress', 'update-downloaded'].forEach(function (name) {
      ipc.listen(name, function (e) { report({event: e.event, payload: e.payload}); });
    });
  }

  var heard = [];

  // All calls at once; `order` lists their indices as their answers came.
  function runConcurrent(list, results, order) {
    return Promise.all((list || []).map(function (call, i) {
      return settle(ipc.invoke(call[0], call[1])).then(function (r) { results[i] = r; order.push(i); });
    }));
  }

  // The placeholder page in a frame of this page, with this page's globals (the shell hands them
  // to the top frame only): what it says once its first health check is done, in which language,
  // and on which background.
  function inspectPlaceholder() {
    return fetch('/index.html').then(function (r) { return r.text(); }).then(function (html) {
      var copy = '<script>' + ['__TAVIK_DAEMON_URL__', '__TAVIK_DAEMON_WS__', '__TAVIK_LOCALE__', '__TAVIK_THEME__']
        .map(function (k) { return 'window.' + k + ' = parent.' + k + ';'; }).join(' ') + '</script>';
      var frame = document.createElement('iframe');
      frame.style.width = '800px';
      frame.style.height = '600px';
      frame.srcdoc = html.replace('<head>', '<head>' + copy);
      document.body.appendChild(frame);
      return new Promise(function (resolve) {
        (function look() {
          var doc = frame.contentDocument;
          var band = doc && doc.getElementById('band');
          if (!band || /unknown/.test(band.className)) { setTimeout(look, 50); return; }
          resolve({lang: doc.documentElement.lang, band: band.className, text: doc.body.innerText,
                   background: doc.defaultView.getComputedStyle(doc.body).backgroundColor});
          frame.remove();
        })();
      });
    });
  }

  function runStep(plan) {
    var results = [];
    var fetched = [];
    var order = [];
    var chain = plan.concurrent ? runConcurrent(plan.invokes, results, order) : runInvokes(plan.invokes, results);
    if (plan.unlisten) {
      // Two listeners of one event, the first taken off at once; a forged event (without the
      // shell's token) must reach neither.
      chain = chain.then(function () {
        var off = ipc.listen(plan.unlisten, function () { heard.push('off'); });
        ipc.listen(plan.unlisten, function (e) { heard.push('kept ' + JSON.stringify(e.payload)); });
        off();
        window.__TAVIK_EVENT__('guess', plan.unlisten, {forged: true});
      });
    }
    if (plan.heard) chain = chain.then(function () { results.push({ok: true, value: heard.slice()}); });
    var placeholder = null;
    if (plan.placeholder) chain = chain.then(inspectPlaceholder).then(function (seen) { placeholder = seen; });
    (plan.fetches || []).forEach(function (path) {
      chain = chain.then(function () {
        return fetch(path).then(function (r) {
          return r.text().then(function (body) {
            fetched.push({path: path, status: r.status, type: r.headers.get('Content-Type'), body: body});
          });
        });
      });
    });
    if (plan.raw) {
      chain = chain.then(function () {
        var raw = window.webkit.messageHandlers.tavik.postMessage(
          JSON.stringify({cmd: 'set_window_title', args: {title: 'no token'}}));
        return settle(raw).then(function (r) { results.push(r); });
      });
    }
    if (plan.open) window.open(plan.open);
    (plan.links || []).forEach(function (address) {
      var link = document.createElement('a');
      link.href = address;
      link.textContent = address;
      document.body.appendChild(link);
      link.click();
    });
    if (plan.frame) {
      var frame = document.createElement('iframe');
      frame.src = base + '/test/frame';
      document.body.appendChild(frame);
    }
    chain.then(function () {
      return report({step: plan.step, results: results, fetched: fetched, globals: globals(),
                     href: location.href, bridge: typeof ipc, order: order, placeholder: placeholder});
    }).then(function () {
      if (plan.navigate) location.href = plan.navigate;
    });
  }

  // The step current when a page loads belongs to the page that asked for a new window, unless
  // it is the plan's first: a new page runs only the step's `fresh` calls and says hello.
  var first = true;

  function poll() {
    fetch(base + '/test/plan').then(function (r) {
      if (r.status === 404) throw new Error('no harness');
      return r.json();
    }).then(function (plan) {
      if (first && plan.step !== undefined) {
        first = false;
        if (!plan.initial) {
          done = plan.step;
          var results = [];
          runInvokes(plan.fresh, results).then(function () {
            return report({hello: true, step: plan.step, results: results, globals: globals(), href: location.href});
          });
        }
      }
      if (plan.step !== undefined && plan.step !== done) {
        done = plan.step;
        runStep(plan);
      }
      setTimeout(poll, 100);
    }).catch(function (e) {
      var noHarness = String(e && e.message) === 'no harness';
      if (noHarness && base !== FALLBACK) {
        base = FALLBACK;
        leftDaemon = true;
        setTimeout(poll, 0);
        return;
      }
      if (noHarness || leftDaemon) {
        // A real daemon and no harness: show the placeholder, which checks its health.
        location.href = '/index.html';
        return;
      }
      setTimeout(poll, 100);
    });
  }
  poll();
})();
