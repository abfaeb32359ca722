#include "emailer.hpp"

namespace pellomar {

EmailSender::EmailSender(std::string host_, long long port_, bool secure_, std::string user_, std::string password_,
                         std::string mail_to_)
    : host(std::move(host_)), port(port_), secure(secure_), user(std::move(user_)), password(std::move(password_)),
      mail_to(std::move(mail_to_)) {}

EmailSender EmailSender::from_settings(const RuntimeSettings& settings) {
    return from_settings(to_json(settings));
}

EmailSender EmailSender::from_settings(const json&) {
    throw MailError("mail sender not built yet");
}

void EmailSender::send(const std::string&, const std::string&) const {
    throw MailError("mail sender not built yet");
}

} // namespace pellomar
