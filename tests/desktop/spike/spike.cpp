// A bare GTK 3 + WebKitGTK window that settles what the desktop shell relies on: a page on our own
// scheme (registered secure and CORS-enabled) reaching a loopback server by fetch and WebSocket,
// a script-message handler that replies, and the page's view of the colour scheme.
//
//   tavik_desktop_spike <port>
//
// The page reports each finding through the handler; the program prints them to stdout as one
// JSON text per line and ends once the page says it is done (or after 20 s).

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// The port is spliced in twice, for fetch and for the WebSocket, so the raw string is closed and
// reopened around it. The awaits run the probes one after another, and each catch turns a failure
// into a finding, so 'done' still follows. A socket that closes with neither a message nor an
// error leaves the run to the timeout.
std::string page_html(const std::string& port) {
    return R"(<!doctype html><html><head><title>spike</title></head><body><p id="s">spike</p><script>
const base = 'http://127.0.0.1:)" +
           port + R"(';
const post = (o) => window.webkit.messageHandlers.spike.postMessage(JSON.stringify(o));
(async () => {
  post({kind: 'origin', value: location.origin});
  post({kind: 'scheme', value: matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'});
  try { const r = await fetch(base + '/probe'); post({kind: 'fetch', value: r.status + ' ' + await r.text()}); }
  catch (e) { post({kind: 'fetch', value: 'error ' + e}); }
  await new Promise((done) => {
    const ws = new WebSocket('ws://127.0.0.1:)" +
           port + R"(/ws');
    ws.onmessage = (m) => { post({kind: 'ws', value: String(m.data)}); ws.close(); done(); };
    ws.onerror = () => { post({kind: 'ws', value: 'error'}); done(); };
  });
  try { const v = await post({kind: 'echo', value: 'ping'}); post({kind: 'reply', value: String(v)}); }
  catch (e) { post({kind: 'reply', value: 'error ' + e}); }
  try { await post({kind: 'fail', value: 'x'}); post({kind: 'rejected', value: 'no'}); }
  catch (e) { post({kind: 'rejected', value: typeof e + ':' + (e && e.message !== undefined ? e.message : e)}); }
  post({kind: 'done', value: ''});
})();
</script></body></html>)";
}

// Prints the page's text as it came, then answers it: a 'fail' message gets an error, which
// rejects the page's promise, and every other kind gets "pong". Each path replies exactly once.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    // Stdout is usually block-buffered when piped, so flushing lets a reader see each finding as
    // it arrives.
    std::fflush(stdout);
    std::string s = text;
    g_free(text);
    // A plain search is enough because JSON.stringify puts no spaces around the colon and escapes
    // quotes inside values, so a value holding this text cannot match.
    if (s.find("\"kind\":\"fail\"") != std::string::npos) {
        webkit_script_message_reply_return_error_message(reply, "refused here");
    } else {
        // The answer is created in the context of the incoming value; the reference held here is
        // dropped once the reply is sent.
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
    }
    // Tested after the reply, so 'done' is answered too; the main loop ends after this handler
    // returns.
    if (s.find("\"kind\":\"done\"") != std::string::npos) gtk_main_quit();
    return TRUE;
}

// Serves the same page for every path of the scheme. The stream reads the string's bytes in place
// and has no free function, so the string behind data must outlive the request.
void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const auto* html = static_cast<const std::string*>(data);
    GInputStream* stream = g_memory_input_stream_new_from_data(html->data(), static_cast<gssize>(html->size()),
                                                               nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(html->size()), "text/html");
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavik_desktop_spike <port>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    // Static because the scheme handler keeps a pointer to it for as long as the context may serve
    // requests.
    static const std::string html = page_html(argv[1]);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "tavik-app", on_scheme, const_cast<std::string*>(&html), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tavik-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavik-app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name "spike" has to agree in three places: here, in the signal detail below and in the
    // page's messageHandlers.spike.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "spike", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::spike", G_CALLBACK(on_message), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tavik spike");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    // Both properties can be set only at construction, hence g_object_new. Without this context
    // the view would not know the scheme, and without this manager the page would have no handler
    // to post to.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavik-app://localhost/");
    // Ends a run whose page never reports 'done'. The exit status is 0 then as well, and also when
    // the window is closed, so the printed 'done' line is what tells a complete run.
    g_timeout_add_seconds(
        20,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    return 0;
}
