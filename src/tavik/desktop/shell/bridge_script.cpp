/*
 * Builds the JavaScript that links a page and the shell. Calls go out as JSON text through the
 * WebKit message handler, and the text that comes back settles the page's Promise; events come in
 * as scripts that call a fixed function on window. Both directions carry the same token, so the
 * two builders must be given the same one for a page.
 */
#include "tavik/desktop/shell/bridge_script.hpp"

#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::desktop::shell {

std::string bridge_script(std::string_view token) {
    // The handler is taken before any page script runs, so a page cannot swap it underneath us.
    std::string s = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tavik;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = ')JS";
    // The token goes unescaped into a single-quoted literal, here and in event_script, so it must
    // hold no quote, backslash or line break.
    s += token;
    s += R"JS(';
  var invoke = function (cmd, args) {
    var message = JSON.stringify({token: token, cmd: String(cmd), args: args === undefined ? {} : args});
    return post(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  // Events from the shell: each name has its set of callbacks; listen gives back the function
  // that takes its callback off again.
  var listeners = Object.create(null);
  var listen = function (name, cb) {
    var key = String(name);
    var entry = {cb: cb};
    (listeners[key] = listeners[key] || []).push(entry);
    return function () {
      var list = listeners[key] || [];
      var at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    };
  };
  // The shell's one way in; a call without our token (a page script's) is dropped.
  Object.defineProperty(window, '__TAVIK_EVENT__', {
    value: function (given, name, payload) {
      if (given !== token) return;
      (listeners[name] || []).slice().forEach(function (entry) {
        try { entry.cb({event: name, payload: payload}); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }, writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__TAVIK_IPC__', {
    value: Object.freeze({invoke: invoke, listen: listen}), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
    return s;
}

// The leading && turns the script into a no-op in a page where the bridge was not defined. With
// token t, name x and payload {"a":1} the call reads __TAVIK_EVENT__('t', "x", {"a":1}).
std::string event_script(std::string_view token, std::string_view name, std::string_view payload_json) {
    std::string s = "window.__TAVIK_EVENT__ && window.__TAVIK_EVENT__('";
    s += token;
    s += "', ";
    // Written as a JSON string, so quotes in the name stay inside the literal.
    s += json::write_compact(json::Value(std::string(name)));
    s += ", ";
    // Inserted as is and evaluated as an expression: the caller must pass complete JSON, as an
    // empty text would leave a syntax error.
    s += payload_json;
    s += ");";
    return s;
}

}  // namespace tavik::desktop::shell
