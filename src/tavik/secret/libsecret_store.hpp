#pragma once
// The Secret Service (GNOME Keyring, KeePassXC, KWallet's bridge, ...) through libsecret.
//
// Entries carry the attributes service=<service> and account=<account> and match items made by
// other tools with the same attributes (for example `secret-tool store --label=auth_token.tavik
// service tavik account auth_token`). Every call runs its own GLib main context on the calling
// thread and is cancelled when it takes longer than the time bound.

#include <chrono>
#include <memory>

#include "tavik/secret/credential_store.hpp"

namespace tavik::secret {

class LibsecretStore final : public CredentialStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds timeout);

    CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    CredentialResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                                 std::string_view secret) override;
    CredentialResult<bool> remove(std::string_view service, std::string_view account) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace tavik::secret
