#pragma once
// The system credential store as the secret store sees it: one secret per (service, account).
//
// Implementations block the calling thread for at most their own time bound and never throw.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::secret {

struct CredentialError {
    enum class Kind {
        // Nothing answers: no session bus, or no credential service on it. Normal on headless
        // machines; the caller goes to the fallback file without raising its voice.
        Unavailable,
        // The service answered with a failure, or did not answer in time.
        Failed,
    };
    Kind kind = Kind::Failed;
    Error error;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret, or no value when the service holds none for the account.
    virtual CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the secret of the account; `label` names the entry for people.
    virtual CredentialResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                                         std::string_view secret) = 0;
    // True when an entry was removed, false when there was none.
    virtual CredentialResult<bool> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tavik::secret
