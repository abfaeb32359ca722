/*
 * Turns mail settings into an EmailSender and carries out one SMTP conversation per send. The
 * settings are read leniently, filled in from a provider preset and checked only when a send
 * starts. A send builds the message first, then connects, sets up TLS, logs in and hands over
 * envelope and text through a Dialogue, which pairs each command with its reply. The order
 * matters: login comes after TLS in both modes, and the capabilities used for it are those
 * announced inside the encrypted session. Failures leave as MailError, after the password and its
 * encoded forms known by then have been replaced in the text.
 */
#include "emailer.hpp"

#include "mail_message.hpp"
#include "smtp_connection.hpp"

#include "common/number_text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <iterator>
#include <string_view>

namespace pellomar {

namespace {

using mail::SmtpConnection;
using mail::SmtpReply;

// Connection values for a known provider. A true secure means TLS from the first byte, false means
// a plain greeting followed by STARTTLS.
struct MailProviderPreset {
    const char* provider;
    const char* host;
    long long port;
    bool secure;
};

constexpr std::array<MailProviderPreset, 3> kPresets{{
    {"gmail", "smtp.gmail.com", 465, true},
    {"outlook", "smtp-mail.outlook.com", 587, false},
    {"yahoo", "smtp.mail.yahoo.com", 465, true},
}};

// Login mechanisms in the order they are tried: the one that keeps the password off the wire first.
constexpr std::array<const char*, 3> kAuthPreference{"CRAM-MD5", "PLAIN", "LOGIN"};

// Returns null both for a missing key and for settings that are not an object, so callers test one
// thing. The pointer refers into settings and is usable only while that object lives unchanged.
const json* member(const json& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

// Missing and null both read as empty text. Other types fall back to their JSON form, so a
// password stored as the number 12345 becomes the text 12345.
std::string text_of(const json* v) {
    if (v == nullptr || v->is_null()) return {};
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

// Zero stands for "no port given": a missing, null or empty value yields it, and a preset or the
// default chosen in send() replaces it later. The range is not checked here but in send().
long long port_of(const json* v) {
    if (v == nullptr || v->is_null()) return 0;
    if (v->is_string() && v->get_ref<const std::string&>().empty()) return 0;
    if (const auto port = json_to_integer(*v)) return *port;
    throw MailError("invalid SMTP port: " + (v->is_string() ? "\"" + v->get<std::string>() + "\"" : v->dump()));
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : separator) + item;
    return out;
}

// Lower-case hex of the MAC, the form CRAM-MD5 expects. Each byte gives two digits, high half
// first, so 0xAF becomes "af" and the 16 bytes of MD5 become 32 characters.
std::string hmac_md5_hex(const std::string& key, const std::string& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), digest.data(), &len) == nullptr)
        throw MailError("SMTP AUTH CRAM-MD5: HMAC-MD5 is not available");
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// What one EHLO reply announced. The auth flag is kept apart from the list because a server can
// announce AUTH without naming a mechanism, and authenticate() words that failure differently.
struct Capabilities {
    bool starttls = false;
    bool auth = false;
    std::vector<std::string> mechanisms;
};

// One SMTP dialogue over an open connection; the password-bearing texts it sends are remembered so that
// they can be kept out of any error message.
class Dialogue {
public:
    // Keeps references only, so the connection and the sender must outlive the dialogue. The
    // password is registered at once; plain() and login() add the encoded forms they send.
    Dialogue(SmtpConnection& conn, const EmailSender& sender) : _conn(conn), _sender(sender) {
        if (!sender.password.empty()) _secrets.push_back(sender.password);
    }

    const std::vector<std::string>& secrets() const { return _secrets; }

    SmtpReply command(const std::string& line) {
        // The texts in commands come from settings; a line break would smuggle in a command of its own.
        if (line.find_first_of("\r\n") != std::string::npos) throw MailError("SMTP command with a line break refused");
        _conn.send_line(line);
        return _conn.read_reply();
    }

    void expect(const SmtpReply& reply, int code, const std::string& failure) {
        if (reply.code != code) throw MailError(failure + reply.text());
    }

    Capabilities ehlo() {
        const SmtpReply reply = command("EHLO " + _conn.local_address_literal());
        expect(reply, 250, "SMTP EHLO failed: ");
        Capabilities caps;
        for (std::size_t i = 1; i < reply.lines.size(); ++i) {
            std::vector<std::string> words;
            std::string word;
            // The appended blank ends the last word, which would otherwise never be pushed.
            for (char c : to_upper_ascii(reply.lines[i]) + " ") {
                if (c == ' ' || c == '\t') {
                    if (!word.empty()) words.push_back(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            if (words.empty()) continue;
            if (words[0] == "STARTTLS") caps.starttls = true;
            // Some servers still announce "AUTH=LOGIN PLAIN", the form of an early draft.
            if (words[0] == "AUTH" || words[0].rfind("AUTH=", 0) == 0) {
                caps.auth = true;
                // Cutting off "AUTH=" leaves the first mechanism in words[0], so "AUTH=LOGIN
                // PLAIN" yields LOGIN and PLAIN. In the modern form words[0] stays "AUTH" and the
                // loop below skips it.
                if (words[0] != "AUTH") words[0] = words[0].substr(5);
                for (const std::string& w : words)
                    if (w != "AUTH" && !w.empty()) caps.mechanisms.push_back(w);
            }
        }
        return caps;
    }

    void authenticate(const Capabilities& caps) {
        if (!caps.auth) throw MailError("SMTP AUTH not offered by the server");
        std::vector<std::string> usable;
        for (const char* mech : kAuthPreference)
            for (const std::string& offered : caps.mechanisms)
                if (offered == mech) {
                    usable.emplace_back(mech);
                    // A mechanism announced twice, for instance in both AUTH forms, is still tried
                    // once.
                    break;
                }
        if (usable.empty())
            throw MailError("SMTP AUTH: the server offers none of CRAM-MD5, PLAIN, LOGIN (it offers: " +
                            join(caps.mechanisms, " ") + ")");

        SmtpReply last;
        std::vector<std::string> tried;
        // A refusal moves on to the next mechanism on the same connection; 235 is the reply for a
        // successful login. If CRAM-MD5 gets 535 and PLAIN gets 235, the login counts as done.
        // When all fail, the error quotes the last reply and names the mechanisms tried.
        for (const std::string& mech : usable) {
            last = mech == "CRAM-MD5" ? cram_md5() : mech == "PLAIN" ? plain() : login();
            tried.push_back(mech);
            if (last.code == 235) return;
            // 421: the server is closing the connection, there is nobody left to try the next mechanism with.
            if (last.code == 421) break;
        }
        throw MailError("SMTP AUTH failed: " + last.text() + " (tried " + join(tried, ", ") + ")");
    }

    // The protocol fixes the order: sender, recipients, then data. One accepted recipient is
    // enough to continue, and refusals are reported only if nobody was accepted.
    void deliver(const std::string& from, const std::vector<std::string>& recipients, const std::string& message) {
        if (recipients.empty()) throw MailError("SMTP: no recipient address in \"" + _sender.mail_to + "\"");
        expect(command("MAIL FROM:<" + from + ">"), 250, "SMTP sender refused: ");

        std::vector<std::string> refused;
        std::size_t accepted = 0;
        for (const std::string& to : recipients) {
            const SmtpReply reply = command("RCPT TO:<" + to + ">");
            // 251 also means accepted: the server will forward the mail for a recipient that is
            // not local.
            if (reply.code == 250 || reply.code == 251) {
                ++accepted;
                continue;
            }
            if (reply.code == 421) throw MailError("SMTP recipient refused: " + to + ": " + reply.text());
            refused.push_back(to + ": " + reply.text());
        }
        if (accepted == 0) throw MailError("SMTP recipients refused: " + join(refused, "; "));

        expect(command("DATA"), 354, "SMTP DATA refused: ");
        // dot_stuff() appends the line that ends the data, and the server answers only after that,
        // so there is one reply to read for the whole message.
        _conn.send_raw(mail::dot_stuff(message));
        expect(_conn.read_reply(), 250, "SMTP message refused: ");
    }

private:
    // A server asking for more than the mechanism has to give is told the exchange is over.
    SmtpReply finish(const SmtpReply& reply) { return reply.code == 334 ? command("*") : reply; }

    SmtpReply cram_md5() {
        SmtpReply challenge = command("AUTH CRAM-MD5");
        if (challenge.code != 334) return challenge;
        std::string nonce;
        // A challenge that cannot be decoded is answered with "*", which cancels the exchange. The
        // server's reply to that becomes the result, so authenticate() can go on to the next
        // mechanism.
        if (!mail::base64_decode(trim(challenge.lines.empty() ? std::string() : challenge.lines[0]), nonce))
            return command("*");
        return finish(command(mail::base64_encode(_sender.user + " " + hmac_md5_hex(_sender.password, nonce))));
    }

    SmtpReply plain() {
        // The fields are separated by NUL bytes, with an empty authorization identity in front.
        // The first NUL is built by count because a "\0" literal would convert to an empty string.
        const std::string blob = mail::base64_encode(std::string(1, '\0') + _sender.user + '\0' + _sender.password);
        // Registered before it is sent, so that an error raised while sending is covered as well.
        _secrets.push_back(blob);
        return finish(command("AUTH PLAIN " + blob));
    }

    // The server asks twice with 334, first for the user name and then for the password; any other
    // reply ends the attempt and is returned as its result.
    SmtpReply login() {
        SmtpReply reply = command("AUTH LOGIN");
        if (reply.code != 334) return reply;
        reply = command(mail::base64_encode(_sender.user));
        if (reply.code != 334) return reply;
        const std::string secret = mail::base64_encode(_sender.password);
        _secrets.push_back(secret);
        return finish(command(secret));
    }

    SmtpConnection& _conn;
    const EmailSender& _sender;
    std::vector<std::string> _secrets;
};

std::string redact(std::string message, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes behind the three asterisks just written. Starting again at pos would
        // loop forever for a password of "*".
        for (std::size_t pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + 3))
            message.replace(pos, secret.size(), "***");
    }
    return message;
}

} // namespace

EmailSender::EmailSender(std::string host_, long long port_, bool secure_, std::string user_, std::string password_,
                         std::string mail_to_)
    : host(std::move(host_)), port(port_), secure(secure_), user(std::move(user_)), password(std::move(password_)),
      mail_to(std::move(mail_to_)) {}

EmailSender EmailSender::from_settings(const RuntimeSettings& settings) {
    return from_settings(to_json(settings));
}

// The provider name is matched without regard to case. A name without a preset, including the
// default "custom", leaves host, port and secure as the settings give them.
EmailSender EmailSender::from_settings(const json& settings) {
    std::string provider = text_of(member(settings, "email_provider"));
    if (provider.empty()) provider = "custom";
    provider = to_lower_ascii(provider);

    const json* secure_value = member(settings, "smtp_secure");
    bool secure = secure_value == nullptr || json_truthy(*secure_value);
    std::string host = trim(text_of(member(settings, "smtp_host")));
    long long port = port_of(member(settings, "smtp_port"));

    // Host and port from the settings win over the preset, but its secure flag replaces the
    // configured one. With "gmail", an empty host and port 2525, the result is smtp.gmail.com,
    // 2525, secure.
    for (const MailProviderPreset& preset : kPresets) {
        if (provider != preset.provider) continue;
        if (host.empty()) host = preset.host;
        if (port == 0) port = preset.port;
        secure = preset.secure;
    }

    return {host,
            port,
            secure,
            trim(text_of(member(settings, "smtp_user"))),
            trim(text_of(member(settings, "smtp_pass"))),
            trim(text_of(member(settings, "mail_to")))};
}

void EmailSender::send(const std::string& subject, const std::string& body) const {
    std::vector<std::string> secrets;
    // Covers failures that happen before a Dialogue exists, such as a refused connection.
    if (!password.empty()) secrets.push_back(password);
    try {
        if (host.empty()) throw MailError("SMTP host is empty");
        // Without a configured port, 465 serves TLS from the start and 25 the STARTTLS route. The
        // range check must precede the narrowing cast to int further down.
        const long long target_port = port != 0 ? port : (secure ? 465 : 25);
        if (target_port < 1 || target_port > 65535) throw MailError("invalid SMTP port: " + std::to_string(port));

        const std::string message = mail::build_message(subject, user, mail_to, body);
        const std::vector<std::string> senders = mail::split_addresses(user);
        // The envelope carries a single sender, so only the first address in user counts; the From
        // header shows the whole text.
        const std::string from = senders.empty() ? std::string() : senders.front();

        SmtpConnection conn(timeout_s);
        conn.connect(host, static_cast<int>(target_port), resolved_addresses);
        Dialogue dialogue(conn, *this);
        try {
            // With secure set, the handshake precedes the greeting; otherwise greeting and first
            // EHLO travel in plain text.
            if (secure) conn.start_tls(host, ca_file);
            dialogue.expect(conn.read_reply(), 220, "SMTP server refused the connection: ");
            Capabilities caps = dialogue.ehlo();
            if (!secure) {
                if (!caps.starttls) throw MailError("SMTP server does not offer STARTTLS");
                dialogue.expect(dialogue.command("STARTTLS"), 220, "SMTP STARTTLS refused: ");
                conn.start_tls(host, ca_file);
                // Capabilities have to be asked for again after the handshake: those from the
                // plain session no longer apply, and servers commonly offer AUTH only now.
                caps = dialogue.ehlo();
            }
            dialogue.authenticate(caps);
            dialogue.deliver(from, mail::split_addresses(mail_to), message);
        } catch (const MailError&) {
            // The dialogue is destroyed before the outer handler runs, so its list has to be
            // copied here for the redaction there.
            secrets = dialogue.secrets();
            if (conn.usable()) {
                try {
                    dialogue.command("QUIT");
                } catch (const MailError&) {
                    // The step that failed is what the caller hears about.
                }
            }
            throw;
        }
        // The message is accepted; a server that drops the line instead of answering QUIT changes nothing.
        try {
            dialogue.command("QUIT");
        } catch (const MailError&) {
        }
    } catch (const MailError& e) {
        throw MailError(redact(e.what(), secrets));
    } catch (const std::exception& e) {
        throw MailError(redact(std::string("SMTP send failed: ") + e.what(), secrets));
    }
}

} // namespace pellomar
