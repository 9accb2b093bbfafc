#include "tavik/io/libarchive_api.hpp"

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace tavik::io::libarchive {

namespace {

Result<const Api*> open_libarchive() {
    // RTLD_LOCAL: libarchive's codecs must not stand in for symbols of the rest of the program.
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", kLibrary, why ? why : "unknown reason"));
    }
    static Api api;
    std::string missing;
    auto resolve = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        if (!slot) missing += missing.empty() ? name : std::string(", ") + name;
    };
    resolve(api.read_new, "archive_read_new");
    resolve(api.read_free, "archive_read_free");
    resolve(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
    resolve(api.read_support_format_tar, "archive_read_support_format_tar");
    resolve(api.read_support_format_zip, "archive_read_support_format_zip");
    resolve(api.read_open_filename, "archive_read_open_filename");
    resolve(api.read_next_header, "archive_read_next_header");
    resolve(api.read_data_block, "archive_read_data_block");
    resolve(api.error_string, "archive_error_string");
    resolve(api.write_disk_new, "archive_write_disk_new");
    resolve(api.write_free, "archive_write_free");
    resolve(api.write_disk_set_options, "archive_write_disk_set_options");
    resolve(api.write_disk_set_standard_lookup, "archive_write_disk_set_standard_lookup");
    resolve(api.write_header, "archive_write_header");
    resolve(api.write_data_block, "archive_write_data_block");
    resolve(api.write_finish_entry, "archive_write_finish_entry");
    resolve(api.write_close, "archive_write_close");
    resolve(api.entry_pathname, "archive_entry_pathname");
    resolve(api.entry_hardlink, "archive_entry_hardlink");
    resolve(api.entry_symlink, "archive_entry_symlink");
    resolve(api.entry_filetype, "archive_entry_filetype");
    resolve(api.entry_perm, "archive_entry_perm");
    resolve(api.entry_size, "archive_entry_size");
    resolve(api.entry_set_pathname, "archive_entry_set_pathname");
    resolve(api.entry_set_hardlink, "archive_entry_set_hardlink");
    resolve(api.entry_set_perm, "archive_entry_set_perm");
    resolve(api.entry_set_uid, "archive_entry_set_uid");
    resolve(api.entry_set_gid, "archive_entry_set_gid");
    if (!missing.empty()) return fail(fmt::format("{} lacks {}", kLibrary, missing));
    // Kept loaded for the life of the process: unpacking is rare, reloading buys nothing.
    return &api;
}

}  // namespace

Result<const Api*> load() {
    static const Result<const Api*> loaded = open_libarchive();
    return loaded;
}

}  // namespace tavik::io::libarchive
