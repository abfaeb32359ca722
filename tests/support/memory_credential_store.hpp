#pragma once

#include "desktop/credential_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pellomar::testing {

// A credential store in memory that can be told to fail, standing in for the platform's store.
class MemoryCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& account) override;
    void write(const std::string& account, const std::string& value) override;

    bool fail_reads = false;
    bool fail_writes = false;
    std::map<std::string, std::string> entries;

private:
    std::mutex _mutex;
};

} // namespace pellomar::testing
