#pragma once
// What an app's source says about itself, found without running it: a compile check with the
// runtime's py_compile, then the embedded introspection script, which reads the source as a syntax
// tree and prints the manifest as one JSON line.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/pyapp/runtime.hpp"
#include "tavik/records/app_manifest.hpp"

namespace tavik::pyapp {

// `python -m py_compile <script>`; a non-zero exit is "pyapp.script_compile_failed: …" with the
// compiler's standard error, after a WARN "py_compile failed".
boost::asio::awaitable<Result<void>> check_py_compile(std::filesystem::path script,
                                                      RuntimeResolver& runtime = process_runtime());

// The introspection script, written to a private temporary file for the call and removed
// afterwards, run as `python <tmp> <script>`; its line read as a manifest.
boost::asio::awaitable<Result<records::PyAppManifest>> introspect_manifest(
    std::filesystem::path script, RuntimeResolver& runtime = process_runtime());

// The embedded script's text.
std::string_view introspect_script_text();

}  // namespace tavik::pyapp
