#pragma once
// The few libarchive functions we call (unpacking the Python runtime and an update), loaded with
// dlopen on first use rather than linked. libarchive brings its whole chain of codecs and helpers
// (libxml2, nettle, lzma, zstd, lz4, bz2, acl); linking it made every command pay for mapping and
// relocating them before main, although only those two rare operations ever need them.
//
// Declared from libarchive's documented interface: the two handles stay incomplete types, and
// the status codes, extraction flags and file-type bits are those the manual pages name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tavik/error.hpp"

namespace tavik::io::libarchive {

// The run-time name of libarchive (its soname).
inline constexpr const char* kLibrary = "libarchive.so.13";

struct Archive;  // a reader or a disk writer
struct Entry;    // one header: name, type, mode, owner, size, link target

// Status codes: anything below kWarn is a failure.
inline constexpr int kOk = 0;
inline constexpr int kEof = 1;
inline constexpr int kWarn = -20;
inline constexpr int kFatal = -30;

// Options of a disk writer.
inline constexpr int kExtractPerm = 0x0002;
inline constexpr int kExtractTime = 0x0004;
inline constexpr int kExtractSecureSymlinks = 0x0100;
inline constexpr int kExtractSecureNoDotDot = 0x0200;
inline constexpr int kExtractSecureNoAbsolutePaths = 0x10000;

// File types, as archive_entry_filetype() reports them (the usual S_IF* values).
inline constexpr mode_t kTypeRegular = 0100000;
inline constexpr mode_t kTypeSymlink = 0120000;
inline constexpr mode_t kTypeDirectory = 0040000;

// The name of each member is that of libarchive's function without its archive_ prefix.
struct Api {
    Archive* (*read_new)();
    int (*read_free)(Archive*);
    int (*read_support_filter_gzip)(Archive*);
    int (*read_support_format_tar)(Archive*);
    int (*read_support_format_zip)(Archive*);
    int (*read_open_filename)(Archive*, const char* filename, std::size_t block_size);
    int (*read_next_header)(Archive*, Entry** entry);
    int (*read_data_block)(Archive*, const void** block, std::size_t* size, std::int64_t* offset);
    const char* (*error_string)(Archive*);
    Archive* (*write_disk_new)();
    int (*write_free)(Archive*);
    int (*write_disk_set_options)(Archive*, int flags);
    int (*write_disk_set_standard_lookup)(Archive*);
    int (*write_header)(Archive*, Entry*);
    ssize_t (*write_data_block)(Archive*, const void* block, std::size_t size, std::int64_t offset);
    int (*write_finish_entry)(Archive*);
    int (*write_close)(Archive*);
    const char* (*entry_pathname)(Entry*);
    const char* (*entry_hardlink)(Entry*);
    const char* (*entry_symlink)(Entry*);
    mode_t (*entry_filetype)(Entry*);
    mode_t (*entry_perm)(Entry*);
    std::int64_t (*entry_size)(Entry*);
    void (*entry_set_pathname)(Entry*, const char*);
    void (*entry_set_hardlink)(Entry*, const char*);
    void (*entry_set_perm)(Entry*, mode_t);
    void (*entry_set_uid)(Entry*, std::int64_t);
    void (*entry_set_gid)(Entry*, std::int64_t);
};

// Loads libarchive once per process; later calls give the same answer. An error when the
// library or one of its functions is missing.
Result<const Api*> load();

}  // namespace tavik::io::libarchive
