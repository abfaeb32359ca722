#pragma once

#include "common/json.hpp"
#include "common/settings_json.hpp"
#include "desktop/credential_store.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pellomar {

// The settings record between runs: "settings.json" in the hidden folder "." + app name of the home
// directory, with the two secrets in the credential store instead of the file.
class SettingsStore {
public:
    // `credentials` defaults to the platform's store filed under `app_name`; `home` defaults to the
    // user's home directory. Creates the folder; throws when it cannot.
    explicit SettingsStore(const std::string& app_name, std::shared_ptr<CredentialStore> credentials = nullptr,
                           std::optional<std::filesystem::path> home = std::nullopt);

    json load();
    void save(const json& settings);

    std::filesystem::path base;
    std::filesystem::path path;

private:
    std::shared_ptr<CredentialStore> _credentials;
    // Secrets the last load could not read from the store: an empty value for one of them is what the
    // failed read left in the form, not the user's wish, so a save keeps the stored entry.
    std::set<std::string> _unread_secrets;
};

} // namespace pellomar
