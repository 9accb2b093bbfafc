#include "tavik/files/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "tavik/files/digests.hpp"
#include "tavik/files/file_source.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::files {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

struct Signature {
    std::string_view bytes;
    std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array kSignatures = {
    Signature{"\x89PNG"sv, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{"GIF8"sv, "image/gif"},
    Signature{"BM"sv, "image/bmp"},
    Signature{"II\x2A\x00"sv, "image/tiff"},
    Signature{"MM\x00\x2A"sv, "image/tiff"},
    Signature{"%PDF"sv, "application/pdf"},
    Signature{"PK\x03\x04"sv, "application/zip"},
    Signature{"\xD0\xCF\x11\xE0"sv, "application/msword"},
    Signature{"7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{"Rar!"sv, "application/vnd.rar"},
    Signature{"\x1F\x8B"sv, "application/gzip"},
    Signature{"BZh"sv, "application/x-bzip2"},
    Signature{"ID3"sv, "audio/mpeg"},
    Signature{"\xFF\xFB"sv, "audio/mpeg"},
    Signature{"\xFF\xF3"sv, "audio/mpeg"},
    Signature{"OggS"sv, "audio/ogg"},
    Signature{"fLaC"sv, "audio/flac"},
    Signature{"\x1A\x45\xDF\xA3"sv, "video/webm"},
    Signature{"\x7F"
              "ELF"sv,
              "application/x-elf"},
    Signature{"MZ"sv, "application/x-msdownload"},
};

struct Extension {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array kExtensions = {
    Extension{"png", "image/png"},
    Extension{"jpg", "image/jpeg"},
    Extension{"jpeg", "image/jpeg"},
    Extension{"gif", "image/gif"},
    Extension{"bmp", "image/bmp"},
    Extension{"svg", "image/svg+xml"},
    Extension{"tif", "image/tiff"},
    Extension{"tiff", "image/tiff"},
    Extension{"ico", "image/x-icon"},
    Extension{"webp", "image/webp"},
    Extension{"mp4", "video/mp4"},
    Extension{"mov", "video/quicktime"},
    Extension{"mkv", "video/x-matroska"},
    Extension{"avi", "video/x-msvideo"},
    Extension{"webm", "video/webm"},
    Extension{"mp3", "audio/mpeg"},
    Extension{"wav", "audio/wav"},
    Extension{"ogg", "audio/ogg"},
    Extension{"oga", "audio/ogg"},
    Extension{"m4a", "audio/mp4"},
    Extension{"aac", "audio/aac"},
    Extension{"flac", "audio/flac"},
    Extension{"opus", "audio/opus"},
    Extension{"pdf", "application/pdf"},
    Extension{"doc", "application/msword"},
    Extension{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Extension{"xls", "application/vnd.ms-excel"},
    Extension{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Extension{"ppt", "application/vnd.ms-powerpoint"},
    Extension{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Extension{"rtf", "application/rtf"},
    Extension{"txt", "text/plain"},
    Extension{"log", "text/plain"},
    Extension{"md", "text/markdown"},
    Extension{"csv", "text/csv"},
    Extension{"htm", "text/html"},
    Extension{"html", "text/html"},
    Extension{"json", "application/json"},
    Extension{"xml", "application/xml"},
    Extension{"yml", "application/yaml"},
    Extension{"yaml", "application/yaml"},
    Extension{"toml", "application/toml"},
    Extension{"zip", "application/zip"},
    Extension{"7z", "application/x-7z-compressed"},
    Extension{"gz", "application/gzip"},
    Extension{"bz2", "application/x-bzip2"},
    Extension{"rar", "application/vnd.rar"},
    Extension{"tar", "application/x-tar"},
};

std::optional<std::string_view> type_by_content(std::string_view c) {
    if (c.size() >= 12) {
        if (c.substr(0, 4) == "RIFF") {
            const std::string_view form = c.substr(8, 4);
            if (form == "AVI ") return "video/avi";
            if (form == "WAVE") return "audio/wav";
            if (form == "WEBP") return "image/webp";
            return kOctetStream;  // a RIFF form of another kind: the name is not asked
        }
        if (c.substr(4, 4) == "ftyp") return "video/mp4";
    }
    if (c.size() < 2) return std::nullopt;
    for (const auto& s : kSignatures)
        if (c.starts_with(s.bytes)) return s.type;
    return std::nullopt;
}

std::optional<std::string_view> type_by_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // ".bashrc" has none
    std::string ext(name.substr(dot + 1));
    if (ext.size() < 2 || ext.size() > 4 || !text::is_valid_utf8(ext)) return std::nullopt;
    for (auto& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const auto& e : kExtensions)
        if (e.ext == ext) return e.type;
    return std::nullopt;
}

// SHA-256 of the pieces of a file, taken on a worker while the reading thread takes MD5 of the
// same pieces: the two digests then cost about as much as MD5, the slower one. The reader keeps
// a ring of pieces, so a worker that starts late or is held up for a while does not hold the
// reader up at once.
//
// The worker's part is one task on the pool. Should no worker have begun it by the time the
// reader needs it (the pool busy with other calls, or not run at all), the reader takes the task
// over and hashes inline from then on: a busy pool makes the digests serial, never stuck.
class Sha256Aside {
public:
    Sha256Aside(Digests& digests, const boost::asio::any_io_executor& workers) : shared_(std::make_shared<Shared>()) {
        shared_->digests = &digests;
        boost::asio::post(workers, [shared = shared_] { shared->work(); });
    }
    // Takes the task over if no worker has begun it, and waits for what a worker has.
    ~Sha256Aside() { wait_hashed(pushed_); }
    Sha256Aside(const Sha256Aside&) = delete;
    Sha256Aside& operator=(const Sha256Aside&) = delete;

    // Hands one piece on; its bytes stay untouched until wait_hashed says it is done.
    void push(std::string_view bytes) {
        ++pushed_;
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->stage != Stage::TakenBack) {
                shared_->queue.push_back(bytes);
                shared_->cv.notify_all();
                return;
            }
        }
        shared_->digests->sha256(bytes);
        std::lock_guard lock(shared_->mu);
        ++shared_->hashed;
    }

    // Returns once the first `count` pieces pushed have been hashed.
    void wait_hashed(std::uint64_t count) {
        std::unique_lock lock(shared_->mu);
        if (shared_->stage == Stage::NotBegun) {
            shared_->stage = Stage::TakenBack;
            std::deque<std::string_view> pending;
            pending.swap(shared_->queue);
            lock.unlock();
            for (std::string_view bytes : pending) shared_->digests->sha256(bytes);
            lock.lock();
            shared_->hashed += pending.size();
        }
        if (count == pushed_) {
            shared_->closed = true;
            shared_->cv.notify_all();
        }
        shared_->cv.wait(lock, [&] { return shared_->hashed >= count; });
    }

private:
    enum class Stage : std::uint8_t { NotBegun, Running, TakenBack };
    // What the worker's task and the reader share; the task holds it, since it may begin (and
    // find nothing to do) after the reader has finished.
    struct Shared {
        Digests* digests = nullptr;
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string_view> queue;
        std::uint64_t hashed = 0;
        bool closed = false;
        Stage stage = Stage::NotBegun;

        void work() {
            std::unique_lock lock(mu);
            if (stage != Stage::NotBegun) return;
            stage = Stage::Running;
            for (;;) {
                cv.wait(lock, [this] { return !queue.empty() || closed; });
                if (queue.empty()) return;
                const std::string_view bytes = queue.front();
                queue.pop_front();
                lock.unlock();
                digests->sha256(bytes);
                lock.lock();
                ++hashed;
                cv.notify_all();
            }
        }
    };
    std::shared_ptr<Shared> shared_;
    std::uint64_t pushed_ = 0;
};

// Pieces a digest pass may hold at once while SHA-256 catches up (2 MiB).
constexpr std::size_t kDigestRing = 8;

// Up to one piece from the file's current offset; 0 at its end.
Result<std::size_t> read_piece(int fd, std::vector<char>& into) {
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A file system may hold any 64-bit time (tmpfs does): one beyond what 64-bit milliseconds hold
// stops at the bound instead of overflowing.
std::int64_t ms_of(const struct statx_timestamp& t) {
    const __int128 ms = static_cast<__int128>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
    return static_cast<std::int64_t>(
        std::clamp<__int128>(ms, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Result<json::Value> UploadMetadata::to_json() const {
    json::Value v = json::Value::object();
    v["originalFilename"] = original_filename;
    v["mimeType"] = mime_type;
    v["size"] = size;
    v["createdAt"] = created_at;
    v["updatedAt"] = updated_at;
    v["accessedAt"] = accessed_at;
    v["md5"] = md5;
    v["sha256"] = sha256;
    return v;
}

std::string upload_content_type(std::string_view file_name, std::string_view content,
                                std::optional<std::string_view> declared) {
    if (declared && !declared->empty() && *declared != kOctetStream) return std::string(*declared);
    if (auto t = type_by_content(content)) return std::string(*t);
    if (auto t = type_by_extension(file_name)) return std::string(*t);
    return std::string(kOctetStream);
}

UploadMetadata describe_upload(std::string file_name, std::string_view content,
                               std::optional<std::string_view> declared, std::int64_t created_at,
                               std::int64_t updated_at, std::int64_t accessed_at) {
    UploadMetadata m;
    m.mime_type = upload_content_type(file_name, content, declared);
    m.original_filename = std::move(file_name);
    m.size = content.size();
    m.created_at = created_at;
    m.updated_at = updated_at;
    m.accessed_at = accessed_at;
    Digests d;
    d.update(content);
    std::tie(m.md5, m.sha256) = d.finish();
    return m;
}

Result<DescribedFile> describe_upload_file(const std::string& path, const boost::asio::any_io_executor& workers) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(read_file_failed(path, Error::from_errno(errno)));
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(read_file_failed(path, Error::from_errno(err)));
    }
    // Closes the descriptor on every way out until the source takes it over.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    // The first bytes decide the content type; the rest only feeds the digests.
    Digests digests;
    std::string head;
    std::uint64_t total = 0;
    {
        std::vector<std::vector<char>> ring(kDigestRing, std::vector<char>(kPieceSize));
        Sha256Aside sha(digests, workers);
        for (std::uint64_t i = 0;; ++i) {
            // The ring's slot is free again once SHA-256 has taken the piece it held.
            if (i >= kDigestRing) sha.wait_hashed(i - kDigestRing + 1);
            std::vector<char>& slot = ring[i % kDigestRing];
            auto got = read_piece(fd, slot);
            if (!got) return std::unexpected(read_file_failed(path, std::move(got).error()));
            if (*got == 0) break;
            const std::string_view bytes(slot.data(), *got);
            if (head.size() < 12) head.append(bytes.substr(0, 12 - head.size()));
            total += *got;
            sha.push(bytes);
            digests.md5(bytes);
        }
    }
    // A file that changed while it was read has bytes that match neither its old status nor its
    // new one. One that did not decides its length by the bytes read, whatever size it reports:
    // files under /proc and /sys report 0 or a page.
    {
        struct stat after {};
        if (::fstat(fd, &after) != 0) return std::unexpected(read_file_failed(path, Error::from_errno(errno)));
        if (!same_status(seen, after))
            return std::unexpected(read_file_failed(path, Error("file changed during upload")));
    }

    // The last component, when it is one and valid UTF-8.
    std::string name;
    {
        std::string_view p = path;
        while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
        const auto slash = p.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (!last.empty() && last != "." && last != ".." && last != "/" && text::is_valid_utf8(last))
            name = last;
        else
            name = "upload.bin";
    }

    const std::int64_t now = now_ms();
    std::int64_t created = now, updated = now, accessed = now;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) == 0) {
        auto pick = [now](bool have, const struct statx_timestamp& t) {
            const std::int64_t ms = ms_of(t);
            return have && t.tv_sec >= 0 ? ms : now;
        };
        created = pick(sx.stx_mask & STATX_BTIME, sx.stx_btime);
        updated = pick(sx.stx_mask & STATX_MTIME, sx.stx_mtime);
        accessed = pick(sx.stx_mask & STATX_ATIME, sx.stx_atime);
    }

    UploadMetadata meta = describe_upload(std::move(name), head, std::nullopt, created, updated, accessed);
    meta.size = total;
    std::tie(meta.md5, meta.sha256) = digests.finish();
    auto source = std::make_shared<FileSource>(workers, std::exchange(closer.fd, -1), path, seen, total, meta.sha256);
    return DescribedFile{std::move(meta), std::move(source)};
}

}  // namespace tavik::files
