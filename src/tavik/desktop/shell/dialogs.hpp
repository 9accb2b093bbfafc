#pragma once
// File and folder pickers: GtkFileChooserNative without a parent window, start folder or preset
// name. Each dialog is shown and answers from its own "response" signal on the main loop: no
// nested loop and no waiting thread, so several may be open at once and the windows go on.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/desktop/commands.hpp"

namespace tavik::desktop::shell {

// The GTK pattern of one extension: GTK 3 matches case-sensitively, so "png" is "*.[pP][nN][gG]";
// pattern characters of the extension itself are matched literally.
std::string extension_pattern(std::string_view extension);

// Main thread only. `done` gets the chosen paths in the dialog's order; none when cancelled.
void open_file_dialog(const FileDialogRequest& request, std::function<void(std::vector<std::string>)> done);
// Main thread only. `done` gets the file name to save to (the dialog has asked before it names
// an existing file), or nothing when cancelled.
void save_file_dialog(const FileDialogRequest& request, std::function<void(std::optional<std::string>)> done);
// Main thread only. `done` gets the chosen folder, or nothing when cancelled.
void open_folder_dialog(const std::optional<std::string>& title, std::function<void(std::optional<std::string>)> done);

}  // namespace tavik::desktop::shell
