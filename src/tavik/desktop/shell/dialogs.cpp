/*
 * Shows GTK's native choosers and delivers the choice through a callback. The three public
 * functions differ only in action and result shape and all go through show_chooser, which returns
 * at once; on_dialog_response later collects the paths, releases the dialog and calls back. The
 * callback travels in a heap object that the response handler owns and frees.
 */
#include "tavik/desktop/shell/dialogs.hpp"

#include <memory>

#include <gtk/gtk.h>

#include "tavik/text/utf8.hpp"

namespace tavik::desktop::shell {
namespace {

// Carries the callback from show_chooser to the response, as a signal's user data is a bare
// pointer.
struct DialogAnswer {
    std::function<void(std::vector<std::string>)> done;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* f = files; f; f = f->next) {
        char* path = g_file_get_path(G_FILE(f->data));
        // A file without a local path gives null and is left out, so the result can be shorter
        // than the selection.
        if (path) paths.push_back(text::decode_utf8_lossy(path));  // file names need not be UTF-8
        g_free(path);
    }
    // The list and the reference on each file are the caller's to release.
    g_slist_free_full(files, g_object_unref);
    return paths;
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership, so the callback is freed on every way out; the handler must therefore run
    // just once per dialog.
    std::unique_ptr<DialogAnswer> answer(static_cast<DialogAnswer*>(data));
    std::vector<std::string> paths;
    // Any other response, such as cancel or closing the dialog, leaves the list empty.
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    // Drops the reference made in show_chooser. It comes after the paths are read and before the
    // callback, which may itself open another dialog.
    g_object_unref(dialog);
    answer->done(std::move(paths));
}

void show_chooser(GtkFileChooserAction action, const std::optional<std::string>& title, bool multiple,
                  const std::vector<DialogFilter>& filters, std::function<void(std::vector<std::string>)> done) {
    // A native chooser is no widget and no window owns it, so this reference keeps it alive until
    // its response.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, nullptr, action,
                                                               nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogAnswer{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Works byte by byte with ASCII case rules, whatever the locale: "mp3" becomes "*.[mM][pP]3", and
// the bytes of a non-ASCII letter pass through unchanged.
std::string extension_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // A one-character set matches that character literally, so "a*" becomes "*.[aA][*]"
            // and the star is no wildcard.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void open_file_dialog(const FileDialogRequest& request, std::function<void(std::vector<std::string>)> done) {
    show_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, request.title, request.multiple, request.filters, std::move(done));
}

void save_file_dialog(const FileDialogRequest& request, std::function<void(std::optional<std::string>)> done) {
    show_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, request.title, false, request.filters,
                 [done = std::move(done)](std::vector<std::string> paths) {
                     // Multiple selection is off, so the list has at most one path; an empty one
                     // means that nothing was chosen.
                     done(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
                 });
}

void open_folder_dialog(const std::optional<std::string>& title, std::function<void(std::optional<std::string>)> done) {
    show_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, false, {},
                 [done = std::move(done)](std::vector<std::string> paths) {
                     done(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
                 });
}

}  // namespace tavik::desktop::shell
