#include "desktop/credential_store.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <qt6keychain/keychain.h>

namespace pellomar {

namespace {

// QtKeychain jobs report their result through the event loop, while the settings store is called
// synchronously (start-up, a button handler). A local loop waits for the one job; user input stays
// queued meanwhile so that a second click cannot start a save inside the first one.
void run_to_end(QKeychain::Job& job) {
    if (QCoreApplication::instance() == nullptr)
        throw CredentialStoreError("credential store: no Qt application is running");
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(const std::string& service) : _service(QString::fromStdString(service)) {}

    std::optional<std::string> read(const std::string& account) override {
        QKeychain::ReadPasswordJob job(_service);
        job.setAutoDelete(false);
        job.setKey(QString::fromStdString(account));
        run_to_end(job);
        if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
        if (job.error() != QKeychain::NoError)
            throw CredentialStoreError("credential store: cannot read " + account + ": " +
                                       job.errorString().toStdString());
        return job.textData().toStdString();
    }

    void write(const std::string& account, const std::string& value) override {
        QKeychain::WritePasswordJob job(_service);
        job.setAutoDelete(false);
        job.setKey(QString::fromStdString(account));
        job.setTextData(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
        run_to_end(job);
        if (job.error() != QKeychain::NoError)
            throw CredentialStoreError("credential store: cannot write " + account + ": " +
                                       job.errorString().toStdString());
    }

private:
    QString _service;
};

} // namespace

std::shared_ptr<CredentialStore> make_keychain_store(const std::string& service) {
    return std::make_shared<KeychainCredentialStore>(service);
}

} // namespace pellomar
