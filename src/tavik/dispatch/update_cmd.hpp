#pragma once
// `tavik update [--check]`: asks the download site for the newest version and, unless only
// checking, downloads its archive and signature, verifies the signature against the built-in
// key, unpacks it and puts the new program in place of the running one (the previous one stays
// as `tavik.old`). No daemon is involved.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/update/download.hpp"
#include "tavik/update/fetch.hpp"

namespace tavik::dispatch {

struct UpdateSettings {
    std::string base_url;    // the download base, "<site>/cli"
    std::string public_key;  // minisign public-key line
    std::string triple;      // of the archive name
    update::FetchLimits fetch;
    update::DownloadLimits download;
};

// The build's site, key and triple with the standard limits.
UpdateSettings default_update_settings();

// "tavik-<version>-<triple>.zip".
std::string archive_file_name(std::string_view version, std::string_view triple);

boost::asio::awaitable<Result<void>> run_update_command(bool check);
boost::asio::awaitable<Result<void>> run_update_command_with(bool check, UpdateSettings settings);

}  // namespace tavik::dispatch
