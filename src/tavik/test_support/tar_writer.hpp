/*
 * Turns a list of entry descriptions into one gzip-compressed tar through libarchive. Each entry
 * becomes a header in the order given, followed by its bytes if it is a non-empty file. Names and
 * link targets are passed on as they stand, which is what lets a test build hostile archives.
 */
#pragma once
// Writes small .tar.gz archives for the tests of archive readers: files, directories, links and
// the entries no reader should accept (FIFOs, escaping names).

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavik::test_support {

struct TarEntry {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo };
    Kind kind = File;
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    int mode = 0644;
};

inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // This format is plain ustar with pax headers added just where an entry needs them.
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed time keeps the clock out of the entries.
        archive_entry_set_mtime(entry, 0, 0);
        switch (e.kind) {
        case TarEntry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size belongs in the header, so it has to be set before the header is written,
            // and it bounds the data that may follow.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case TarEntry::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case TarEntry::Hardlink:
            // Tar marks a hard link by its target rather than by a file type; no size is set and
            // no data follows, even though `data` is filled.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        case TarEntry::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor; the free then releases the
    // handle.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace tavik::test_support
