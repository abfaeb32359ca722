#pragma once

#include "common/json.hpp"
#include "common/runtime_settings.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace pellomar {

// Any failure of a send or of reading the mail settings; the message comes from the SMTP or TLS layer.
class MailError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Delivers one plain-text notice over its own SMTP connection.
class EmailSender {
public:
    EmailSender(std::string host, long long port, bool secure, std::string user, std::string password,
                std::string mail_to);

    // Resolves the provider preset; throws MailError for a port text that is not a whole number.
    static EmailSender from_settings(const RuntimeSettings& settings);
    static EmailSender from_settings(const json& settings);

    // Returns once the server accepted the message; throws MailError otherwise.
    void send(const std::string& subject, const std::string& body) const;

    std::string host;
    long long port = 0;
    bool secure = true;
    std::string user;
    std::string password;
    std::string mail_to;

    // Test-only: an extra certificate authority to trust (verification stays on), a shorter wait, and the
    // addresses `host` resolves to (IP literals, tried in this order) in place of the system's resolver.
    std::string ca_file;
    double timeout_s = 20.0;
    std::vector<std::string> resolved_addresses;
};

} // namespace pellomar
