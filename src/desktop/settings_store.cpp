#include "desktop/settings_store.hpp"

#include "common/settings_json.hpp"

#include <QDir>
#include <QFile>
#include <QString>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pellomar {

namespace {

// The two keys kept in the credential store and never in the file.
constexpr std::array<const char*, 2> SECRET_KEYS{"api_secret", "smtp_pass"};

bool is_secret_key(const std::string& key) {
    return key == SECRET_KEYS[0] || key == SECRET_KEYS[1];
}

// ---- files ----

std::filesystem::path home_directory() {
#ifdef _WIN32
    return std::filesystem::path(QDir::homePath().toStdWString());
#else
    return {QFile::encodeName(QDir::homePath()).toStdString()};
#endif
}

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), "settings: " + what + " " + path.string());
}

std::string read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open", path);
    std::string text;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("cannot read", path);
        }
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Writes `text` to `temporary`, flushes it to the disk and renames it onto `target`: a reader (or a
// crash) sees either the old file or the new one, never a part.
void replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                  const std::string& text) {
    // The file holds the exchange API key: readable by its owner only. A leftover of an interrupted save
    // keeps its own mode through O_CREAT, so the mode is set on the open file as well; a leftover that is a
    // link is not followed, or the key would be written wherever it points.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_errno("cannot create", temporary);
    const auto fail = [&](const std::string& what, const std::filesystem::path& where, bool close_fd) {
        const int saved = errno;
        if (close_fd) ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
        throw_errno(what, where);
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("cannot restrict", temporary, true);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail("cannot write", temporary, true);
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) fail("cannot flush", temporary, true);
    if (::close(fd) != 0) fail("cannot close", temporary, false);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace", target, false);
    // Make the rename itself durable; the new content is already in place, so a failure here is not one
    // of the save.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

SettingsStore::SettingsStore(const std::string& app_name, std::shared_ptr<CredentialStore> credentials,
                             std::optional<std::filesystem::path> home)
    : base((home ? *home : home_directory()) / ("." + app_name)), path(base / "settings.json"),
      _credentials(credentials ? std::move(credentials) : make_keychain_store(app_name)) {
    std::filesystem::create_directories(base);
}

json SettingsStore::load() {
    json record = json::object();
    try {
        json decoded = parse_settings_file(read_whole_file(path));
        if (decoded.is_object()) record = std::move(decoded);
    } catch (const std::exception&) {
        // A missing, unreadable or damaged file is a first start; the next save writes a good one.
    }
    _unread_secrets.clear();
    bool store_readable = true;
    for (const char* key : SECRET_KEYS) {
        if (record.contains(key)) continue; // an older file still carrying it wins until the next save
        if (!store_readable) {
            _unread_secrets.insert(key);
            continue;
        }
        try {
            if (auto value = _credentials->read(key)) record[key] = std::move(*value);
        } catch (const std::exception&) {
            // A store that cannot be read holds nothing for this run (and is not asked again).
            store_readable = false;
            _unread_secrets.insert(key);
        }
    }
    return record;
}

void SettingsStore::save(const json& settings) {
    if (!settings.is_object()) throw std::runtime_error("settings: the record is not an object");
    // Everything that can be refused without touching the disk or the store is checked first.
    std::vector<std::pair<std::string, std::string>> secrets;
    json file_object = json::object();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (!is_secret_key(it.key())) {
            file_object[it.key()] = *it;
            continue;
        }
        if (!it->is_string()) throw std::runtime_error("settings: " + it.key() + " must be a text");
        const auto& value = it->get_ref<const std::string&>();
        if (!is_valid_utf8(value)) throw std::runtime_error("settings: " + it.key() + " is not valid UTF-8");
        secrets.emplace_back(it.key(), value);
    }
    const std::string text = dump_settings_file(file_object);

    for (const auto& [key, value] : secrets) {
        if (value.empty() && _unread_secrets.count(key)) continue;
        _credentials->write(key, value);
    }

    std::filesystem::path temporary = path;
    temporary.replace_extension(".tmp");
    replace_file(temporary, path, text);
    for (const auto& [key, value] : secrets)
        if (!value.empty()) _unread_secrets.erase(key);
}

} // namespace pellomar
