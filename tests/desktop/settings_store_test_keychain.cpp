// The platform credential store against a real Secret Service. scripts/run-tests starts a private D-Bus
// session with an unlocked gnome-keyring and sets PELLOMAR_TEST_SECRET_SERVICE; elsewhere these tests
// are skipped so that they never touch a user's own keyring.
#include "desktop/settings_store.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

bool secret_service_available() {
    const char* flag = std::getenv("PELLOMAR_TEST_SECRET_SERVICE");
    return flag != nullptr && std::string(flag) == "1";
}

// A service name of its own per run, so that runs never see each other's entries.
std::string unique_service(const std::string& what) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "pellomar_test_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(now);
}

void remove_entry(const std::string& service, const std::string& account) {
    QKeychain::DeletePasswordJob job(QString::fromStdString(service));
    job.setAutoDelete(false);
    job.setKey(QString::fromStdString(account));
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

// Runs `body` from inside the application's event loop, where the window calls the store from its
// button handlers.
void inside_event_loop(const std::function<void()>& body) {
    std::exception_ptr failure;
    QTimer::singleShot(0, [&body, &failure] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception(); // Qt must not see it
        }
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    if (failure) std::rethrow_exception(failure);
}

class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!secret_service_available()) GTEST_SKIP() << "no private Secret Service (run through scripts/run-tests)";
    }
};

TEST_F(KeychainStoreTest, WritesReadsAndReplacesEntriesOfItsOwnService) {
    const std::string service = unique_service("entries");
    const std::string other_service = unique_service("other");
    auto store = make_keychain_store(service);
    auto other = make_keychain_store(other_service);

    EXPECT_EQ(store->read("api_secret"), std::nullopt) << "no entry yet";

    const std::string secret = "s3cr3t \xc3\xa8 \xf0\x9f\x9b\xa1 \"quoted\"";
    store->write("api_secret", secret);
    EXPECT_EQ(store->read("api_secret"), secret);
    EXPECT_EQ(store->read("smtp_pass"), std::nullopt) << "accounts are separate";
    EXPECT_EQ(other->read("api_secret"), std::nullopt) << "services are separate";

    store->write("api_secret", "second");
    EXPECT_EQ(store->read("api_secret"), "second");
    EXPECT_EQ(make_keychain_store(service)->read("api_secret"), "second") << "a new store object finds it";

    store->write("api_secret", "");
    EXPECT_EQ(store->read("api_secret"), "") << "an empty text is an entry, not a missing one";

    remove_entry(service, "api_secret");
    EXPECT_EQ(store->read("api_secret"), std::nullopt);
}

TEST_F(KeychainStoreTest, TheSettingsStoreKeepsItsSecretsThereWhenCalledFromTheEventLoop) {
    const std::string app = unique_service("app");
    std::string pattern = (fs::temp_directory_path() / "settings-keychain-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path home = pattern;

    json record = json::object();
    record["api_key"] = "K";
    record["api_secret"] = "exchange-secret-\xe2\x82\xac";
    record["symbol"] = "BTCUSDC";
    record["smtp_pass"] = "mail-secret";

    json loaded;
    std::string file_text;
    inside_event_loop([&] {
        SettingsStore first(app, nullptr, home);
        first.save(record);
        std::ifstream in(first.path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        file_text = bytes.str();
        loaded = SettingsStore(app, nullptr, home).load();
    });

    EXPECT_EQ(file_text, "{\n  \"api_key\": \"K\",\n  \"symbol\": \"BTCUSDC\"\n}");
    EXPECT_EQ(loaded.dump(),
              R"({"api_key":"K","symbol":"BTCUSDC","api_secret":"exchange-secret-€","smtp_pass":"mail-secret"})");
    EXPECT_EQ(make_keychain_store(app)->read("smtp_pass"), "mail-secret");

    remove_entry(app, "api_secret");
    remove_entry(app, "smtp_pass");
    fs::remove_all(home);
}

// An error of the store (here: no D-Bus session to reach) must not read as "no entry": saving would go on
// without the secrets. The child process gets a bus address that leads nowhere.
TEST(KeychainStoreUnreachable, ReportsAnErrorInsteadOfNoEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = old_address ? old_address : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellomar-test-bus", 1);
    EXPECT_EXIT(
        {
            int wrong = 0;
            const std::string app = unique_service("unreachable");
            try {
                make_keychain_store(app)->read("api_secret");
                wrong |= 1;
            } catch (const CredentialStoreError&) {
            }
            try {
                make_keychain_store(app)->write("api_secret", "s");
                wrong |= 2;
            } catch (const CredentialStoreError&) {
            }
            std::string pattern = (fs::temp_directory_path() / "settings-unreachable-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) std::exit(64);
            SettingsStore store(app, nullptr, fs::path(pattern));
            std::ofstream(store.path) << R"({"symbol": "BTCUSDC"})";
            if (store.load().dump() != R"({"symbol":"BTCUSDC"})") wrong |= 4;
            try {
                store.save(json{{"symbol", "ETHUSDC"}, {"smtp_pass", "p"}});
                wrong |= 8;
            } catch (const CredentialStoreError&) {
            }
            std::ifstream in(store.path);
            std::string first_line;
            std::getline(in, first_line);
            if (first_line != R"({"symbol": "BTCUSDC"})") wrong |= 16;
            fs::remove_all(pattern);
            std::exit(wrong);
        },
        ::testing::ExitedWithCode(0), "");
    if (old_address)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
} // namespace pellomar

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The store's jobs answer through Qt's event loop, as they do in the window.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
