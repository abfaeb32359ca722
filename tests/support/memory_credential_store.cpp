/*
 * Holds credentials in a map and guards read() and write() with one mutex. The failure switches
 * are tested before the map is touched, so a refused write leaves the old value in place. An
 * unknown account gives nullopt, while a failed read throws.
 */
#include "support/memory_credential_store.hpp"

namespace pellomar::testing {

std::optional<std::string> MemoryCredentialStore::read(const std::string& account) {
    std::lock_guard lock(_mutex);
    if (fail_reads) throw CredentialStoreError("credential store: cannot read " + account);
    const auto found = entries.find(account);
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

void MemoryCredentialStore::write(const std::string& account, const std::string& value) {
    std::lock_guard lock(_mutex);
    if (fail_writes) throw CredentialStoreError("credential store: cannot write " + account);
    entries[account] = value;
}

} // namespace pellomar::testing
