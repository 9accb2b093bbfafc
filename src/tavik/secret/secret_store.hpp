#pragma once
// The few secrets of the signed-in user ("auth_token", "encryption_key"): kept in the system
// credential store (Secret Service) where one answers, else in an encrypted file per secret
// (see fallback_file.hpp). Reads try the credential store first and the file second.
//
// Blocking and asynchronous use:
//   store / retrieve / remove block the calling thread: each credential-store call for at most
//   `keyring_timeout` (3 s), plus the file input and output. Never call them on the event loop.
//   async_store / async_retrieve / async_remove run the same call on the worker threads of the
//   caller's context (async/blocking.hpp) and resume the awaiting coroutine on its own executor:
//
//       const auto store = secret::SecretStore::open();
//       auto token = co_await store.async_retrieve("auth_token");
//       if (!token) ...                 // error: tavik::Error
//       else if (!*token) ...           // not signed in
//       else use(**token);
//
//   The store and the arguments are copied into the work before the call returns. Still, open
//   the store in a statement of its own (HACKING.md, coroutine rule 1: the store and its
//   default settings would be such a temporary).
//
// Callers open a fresh store for each use; nothing is cached between uses.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/secret/credential_store.hpp"
#include "tavik/secret/settings.hpp"

namespace tavik::secret {

class SecretStore {
public:
    // The names every entry of the program is filed under: service "tavik", account = key,
    // label "<key>.tavik".
    static constexpr std::string_view kService = "tavik";

    // The Secret Service through libsecret, and the fallback folder `secrets` in the data
    // directory (else in ~/.tavik, not created here). Without a home folder, what would use the
    // fallback folder fails with the home lookup's error. Creates nothing on disk beyond what the
    // data directory lookup creates; never fails.
    static SecretStore open(SecretSettings settings = {});

    SecretStore(std::shared_ptr<CredentialStore> credentials, SecretSettings settings);

    Result<void> store(std::string_view key, std::string_view value) const;
    // The secret; no value when neither place holds one.
    Result<std::optional<std::string>> retrieve(std::string_view key) const;
    // Removes the credential and the fallback file; succeeds when there was neither.
    Result<void> remove(std::string_view key) const;

    boost::asio::awaitable<Result<void>> async_store(std::string key, std::string value) const;
    boost::asio::awaitable<Result<std::optional<std::string>>> async_retrieve(std::string key) const;
    boost::asio::awaitable<Result<void>> async_remove(std::string key) const;

    const std::filesystem::path& fallback_dir() const { return settings_.fallback_dir; }

private:
    std::string machine_id() const;
    Result<std::filesystem::path> fallback_folder() const;

    std::shared_ptr<CredentialStore> credentials_;
    SecretSettings settings_;
    Error no_fallback_dir_;  // why there is no fallback folder, when settings_ has none
};

}  // namespace tavik::secret
