/*
 * Puts a secret into the system keyring when that accepts it and otherwise into an encrypted file,
 * and looks for it in the same order when reading. Storing ends at the keyring on success and
 * reading ends there when it finds a value, while removal goes on to the file in either case. The
 * fallback folder is settled once at construction, but a failure to find it stays silent until an
 * operation needs the folder. The awaitable variants run the blocking ones on a copy of the store,
 * which shares the credential store with the original.
 */
#include "tavik/secret/secret_store.hpp"

#include <string.h>

#include "tavik/async/blocking.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/log/log.hpp"
#include "tavik/secret/fallback_file.hpp"
#include "tavik/secret/libsecret_store.hpp"
#include "tavik/secret/machine_id.hpp"

namespace tavik::secret {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik::config";

// Without a home folder there is no data directory, and no place for the files either.
Result<fs::path> default_fallback_dir() {
    // The first lookup may come back empty without a reason; the second one either gives a path or
    // an error, which TRY hands to the caller.
    if (auto dir = config::data_dir()) return *dir / "secrets";
    return TRY(config::data_dir_path()) / "secrets";
}

// The machine id feeds the key; wipe our copy once the key is made.
struct WipedString {
    std::string text;
    // A plain memset on an object about to die may be dropped by the optimiser, explicit_bzero may
    // not. Being a destructor, it also runs when a TRY leaves the function early.
    ~WipedString() { ::explicit_bzero(text.data(), text.size()); }
};

}  // namespace

SecretStore SecretStore::open(SecretSettings settings) {
    auto credentials = std::make_shared<LibsecretStore>(settings.keyring_timeout);
    return SecretStore(std::move(credentials), std::move(settings));
}

SecretStore::SecretStore(std::shared_ptr<CredentialStore> credentials, SecretSettings settings)
    : credentials_(std::move(credentials)), settings_(std::move(settings)) {
    // A folder given in the settings skips the lookup. Otherwise a failed lookup is kept rather
    // than reported, so a store without a home folder can still save to and read from the keyring.
    if (!settings_.fallback_dir.empty()) return;
    auto dir = default_fallback_dir();
    if (dir)
        settings_.fallback_dir = std::move(*dir);
    else
        no_fallback_dir_ = std::move(dir.error());
}

Result<fs::path> SecretStore::fallback_folder() const {
    // An empty path is the mark for having no folder; the constructor has then left the reason in
    // no_fallback_dir_.
    if (settings_.fallback_dir.empty()) return std::unexpected(no_fallback_dir_);
    return settings_.fallback_dir;
}

std::string SecretStore::machine_id() const {
    return settings_.machine_id.empty() ? secret::machine_id() : settings_.machine_id;
}

Result<void> SecretStore::store(std::string_view key, std::string_view value) const {
    const std::string label = std::string(key) + "." + std::string(kService);
    auto written = credentials_->write(kService, key, label, value);
    if (written) {
        TLOG_INFO(kTarget, "secret stored in keyring", {"key", key}, {"op", "store"});
        // A stale file must not outlive the new secret (a failure is logged; the keyring wins).
        (void)remove_fallback_secret(settings_.fallback_dir, key);
        return {};
    }
    TLOG_WARN(kTarget, "keyring store failed, falling back to encrypted file", {"key", key},
              {"error", written.error().error});
    // From here on a missing folder or a failed write is the caller's error, since no place has
    // taken the secret.
    const fs::path dir = TRY(fallback_folder());
    WipedString id{machine_id()};
    TRY(write_fallback_secret(dir, key, value, {settings_.fallback_key_context, id.text}));
    TLOG_INFO(kTarget, "secret stored in encrypted file (keyring unavailable)", {"key", key}, {"op", "store_fallback"});
    return {};
}

Result<std::optional<std::string>> SecretStore::retrieve(std::string_view key) const {
    auto read = credentials_->read(kService, key);
    // Success with an empty optional means that the keyring answered but has no such entry. Like a
    // failure, this leads to the file, where an earlier store may have put the secret. An empty
    // string counts as a value and is returned.
    if (read && *read) {
        TLOG_INFO(kTarget, "secret retrieved from keyring", {"key", key}, {"op", "retrieve"});
        return std::move(*read);
    }
    if (!read) {
        // No bus or no service is the normal state of a headless machine and is met on every
        // request there; only a service that answered badly is worth a warning.
        if (read.error().kind == CredentialError::Kind::Unavailable)
            TLOG_DEBUG(kTarget, "keyring read failed, trying fallback file", {"key", key},
                       {"error", read.error().error});
        else
            TLOG_WARN(kTarget, "keyring read failed, trying fallback file", {"key", key},
                      {"error", read.error().error});
    }
    const fs::path dir = TRY(fallback_folder());
    WipedString id{machine_id()};
    return read_fallback_secret(dir, key, {settings_.fallback_key_context, id.text});
}

Result<void> SecretStore::remove(std::string_view key) const {
    // A secret that survives the removal is reported: callers must not claim it is gone.
    std::optional<Error> survived;
    auto removed = credentials_->remove(kService, key);
    if (removed && *removed) {
        TLOG_INFO(kTarget, "secret deleted from keyring", {"key", key}, {"op", "delete"});
    } else if (!removed) {
        if (removed.error().kind == CredentialError::Kind::Unavailable) {
            TLOG_DEBUG(kTarget, "keyring delete failed", {"key", key}, {"error", removed.error().error});
        } else {
            TLOG_WARN(kTarget, "keyring delete failed", {"key", key}, {"error", removed.error().error});
            survived = Error(removed.error().error).context("keyring delete failed");
        }
    }
    // The file is tried even after a refused keyring delete, so that one failing place does not
    // keep the copy in the other. When both fail, the keyring's error is the one returned.
    auto dir = fallback_folder();
    Result<void> file = dir ? remove_fallback_secret(*dir, key) : std::unexpected(std::move(dir.error()));
    if (!file && !survived) survived = std::move(file.error());
    if (survived) return std::unexpected(std::move(*survived));
    return {};
}

// The work owns its copies of the store, key and value because it runs on another thread and must
// not depend on the caller's objects.
asio::awaitable<Result<void>> SecretStore::async_store(std::string key, std::string value) const {
    return async::run_blocking<Result<void>>(
        [self = *this, key = std::move(key), value = std::move(value)] { return self.store(key, value); });
}

asio::awaitable<Result<std::optional<std::string>>> SecretStore::async_retrieve(std::string key) const {
    return async::run_blocking<Result<std::optional<std::string>>>(
        [self = *this, key = std::move(key)] { return self.retrieve(key); });
}

asio::awaitable<Result<void>> SecretStore::async_remove(std::string key) const {
    return async::run_blocking<Result<void>>([self = *this, key = std::move(key)] { return self.remove(key); });
}

}  // namespace tavik::secret
