/*
 * Fills a table of libarchive function pointers on the first call of load() and hands out the same
 * pointer to it from then on. The library is opened, each slot is resolved by name, and a single
 * check at the end decides whether the table may be used. Callers therefore get either a full
 * table or an error, not a table with null entries.
 */
#include "tavik/io/libarchive_api.hpp"

#include <string>

#include "tavik/io/shared_library.hpp"

namespace tavik::io::libarchive {

namespace {

Result<const Api*> open_libarchive() {
    auto lib = SharedLibrary::open(kLibrary);
    if (!lib) return std::unexpected(std::move(lib.error()));
    // Static because load() hands out its address for the rest of the process.
    static Api api;
    // The slot's declared type decides the cast, and dlsym knows nothing of signatures: a wrong
    // declaration in Api would still resolve here and fail only when called.
    lib->resolve(api.read_new, "archive_read_new");
    lib->resolve(api.read_free, "archive_read_free");
    lib->resolve(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
    lib->resolve(api.read_support_format_tar, "archive_read_support_format_tar");
    lib->resolve(api.read_support_format_zip, "archive_read_support_format_zip");
    lib->resolve(api.read_open_filename, "archive_read_open_filename");
    lib->resolve(api.read_next_header, "archive_read_next_header");
    lib->resolve(api.read_data_block, "archive_read_data_block");
    lib->resolve(api.error_string, "archive_error_string");
    lib->resolve(api.write_disk_new, "archive_write_disk_new");
    lib->resolve(api.write_free, "archive_write_free");
    lib->resolve(api.write_disk_set_options, "archive_write_disk_set_options");
    lib->resolve(api.write_disk_set_standard_lookup, "archive_write_disk_set_standard_lookup");
    lib->resolve(api.write_header, "archive_write_header");
    lib->resolve(api.write_data_block, "archive_write_data_block");
    lib->resolve(api.write_finish_entry, "archive_write_finish_entry");
    lib->resolve(api.write_close, "archive_write_close");
    lib->resolve(api.entry_pathname, "archive_entry_pathname");
    lib->resolve(api.entry_hardlink, "archive_entry_hardlink");
    lib->resolve(api.entry_symlink, "archive_entry_symlink");
    lib->resolve(api.entry_filetype, "archive_entry_filetype");
    lib->resolve(api.entry_perm, "archive_entry_perm");
    lib->resolve(api.entry_size, "archive_entry_size");
    lib->resolve(api.entry_set_pathname, "archive_entry_set_pathname");
    lib->resolve(api.entry_set_hardlink, "archive_entry_set_hardlink");
    lib->resolve(api.entry_set_perm, "archive_entry_set_perm");
    lib->resolve(api.entry_set_uid, "archive_entry_set_uid");
    lib->resolve(api.entry_set_gid, "archive_entry_set_gid");
    // A failed resolve only leaves a null slot and a note, so this check must come after the last
    // one; its error then names all missing functions at once.
    if (auto done = lib->complete(); !done) return std::unexpected(std::move(done.error()));
    // Kept loaded for the life of the process: unpacking is rare, reloading buys nothing.
    return &api;
}

}  // namespace

Result<const Api*> load() {
    // The static is initialised once, even when several threads arrive together. A failure is kept
    // too: a library installed later is not noticed until the process restarts.
    static const Result<const Api*> loaded = open_libarchive();
    return loaded;
}

}  // namespace tavik::io::libarchive
