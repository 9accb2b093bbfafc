#pragma once
// The Secret Service (GNOME Keyring, KeePassXC, KWallet's bridge, ...) through libsecret.
//
// Entries carry the attributes service=<service> and account=<account> and match items made by
// other tools with the same attributes (for example `secret-tool store --label=auth_token.tavik
// service tavik account auth_token`). Every call runs its own GLib main context on the calling
// thread and is cancelled when it takes longer than the time bound.
//
// libsecret itself is loaded on the first call (libsecret_api.hpp); when it cannot be loaded the
// service counts as unavailable, as when nothing on the bus offers it.

#include <chrono>
#include <memory>
#include <string>

#include "tavik/secret/credential_store.hpp"
#include "tavik/secret/libsecret_api.hpp"

namespace tavik::secret {

class LibsecretStore final : public CredentialStore {
public:
    // `library` is the file name dlopen looks for.
    explicit LibsecretStore(std::chrono::milliseconds timeout, std::string library = glib::kLibsecretLibrary);

    CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    CredentialResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                                 std::string_view secret) override;
    CredentialResult<bool> remove(std::string_view service, std::string_view account) override;

private:
    std::chrono::milliseconds timeout_;
    std::string library_;
};

}  // namespace tavik::secret
