#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellomar {

// The store could not be reached or refused the operation.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Holds secrets between runs, one entry per (service, account).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The entry's value, or nothing when there is no entry. Throws CredentialStoreError when the store
    // cannot be read.
    virtual std::optional<std::string> read(const std::string& account) = 0;
    // Creates or replaces the entry. Throws CredentialStoreError on failure.
    virtual void write(const std::string& account, const std::string& value) = 0;
};

// The platform's store through QtKeychain: Keychain on macOS, Credential Manager on Windows, the Secret
// Service on Linux. Entries are filed under `service` with the settings key as account.
std::shared_ptr<CredentialStore> make_keychain_store(const std::string& service);

} // namespace pellomar
