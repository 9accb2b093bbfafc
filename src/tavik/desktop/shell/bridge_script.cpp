#include "tavik/desktop/shell/bridge_script.hpp"

namespace tavik::desktop::shell {

std::string bridge_script(std::string_view token) {
    // The handler is taken before any page script runs, so a page cannot swap it underneath us.
    std::string s = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tavik;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = ')JS";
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
  Object.defineProperty(window, '__TAVIK_IPC__', {
    value: Object.freeze({invoke: invoke}), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
    return s;
}

}  // namespace tavik::desktop::shell
