#pragma once
// Each app's own virtual environment, `venv` in its app directory, made from the managed
// runtime and holding the manifest's dependencies. `deps_hash.txt` beside it names the list it
// was built for; a changed list means a rebuild from nothing, never an upgrade in place.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/pyapp/runtime.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::pyapp {

// Refused before anything is touched: a dependency whose normalised name is on the block list,
// and one that starts with "-", which pip would read as an option of its own.
bool is_refused_dependency(std::string_view dependency);

std::filesystem::path venv_python_path(std::string_view app_id, const std::filesystem::path& app_dir);
std::filesystem::path venv_pip_path(const std::filesystem::path& venv);

// `Installed` when the environment is current or was just built; `Failed` with the standard
// error of the venv module or pip when either exited non-zero. A refused dependency and
// file-system, runtime or spawn failures are errors.
boost::asio::awaitable<Result<registry::InstallStatus>> ensure_venv(std::string app_id, std::filesystem::path app_dir,
                                                                    std::vector<std::string> dependencies,
                                                                    RuntimeResolver& runtime = process_runtime());

}  // namespace tavik::pyapp
