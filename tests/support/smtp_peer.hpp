#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pellomar::testing {

// A throw-away certificate authority and one server certificate it signed, written as PEM files into a
// fresh temporary folder that is removed again with the object.
class TestCertificates {
public:
    // `server_names`: DNS names and IP literals put into the certificate's subjectAltName.
    explicit TestCertificates(const std::vector<std::string>& server_names = {"localhost", "127.0.0.1"});
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string ca_file() const { return (_dir / "ca.pem").string(); }
    std::string cert_file() const { return (_dir / "server.pem").string(); }
    std::string key_file() const { return (_dir / "server.key").string(); }
    const std::filesystem::path& dir() const { return _dir; }

private:
    std::filesystem::path _dir;
};

enum class SmtpTls {
    implicit, // TLS from the first byte (port 465 style)
    starttls, // plain greeting, STARTTLS offered
    none,     // plain only, STARTTLS never offered
};

struct SmtpPeerOptions {
    SmtpTls tls = SmtpTls::implicit;
    // Advertised in this order after "AUTH"; CRAM-MD5, PLAIN and LOGIN work, other names are only
    // advertised. Empty: no AUTH line at all.
    std::vector<std::string> auth_mechanisms = {"CRAM-MD5", "PLAIN", "LOGIN"};
    // The only login that succeeds.
    std::string user = "bot@example.com";
    std::string password = "s3cret-Pa55";
    bool refuse_login = false;                  // every login answered 535
    std::vector<std::string> refuse_mechanisms; // these answer 535 even to the right password
    std::vector<std::string> refuse_recipients; // RCPT TO answered 550 (case-insensitive)
    // "CONNECT" or a command verb ("EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", ...): the server
    // closes the connection at that point without answering.
    std::string close_on;
    // Same points, but the server keeps the connection open and never answers (for time-out tests).
    std::string stall_on;
    // Names in the server certificate (signed by the peer's own CA).
    std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};
};

// One command as the server read it. For AUTH only the mechanism is kept.
struct SmtpCommand {
    std::string verb;
    std::string arg;
    bool tls = false; // the command arrived over TLS
};

struct SmtpReceivedMessage {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string data; // raw DATA content, dot-stuffing removed, CRLF line ends as sent
    // As Python's email package (policy.default) reads the data: header names and decoded values in
    // order, the decoded body with "\n" line ends, and the names of any defects it found.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_decoded = false;
    std::vector<std::string> defects;

    // Decoded value of the first header called `name` (case-insensitive); empty when absent.
    std::string header(const std::string& name) const;
    std::vector<std::string> header_names() const;
};

struct SmtpLogin {
    std::string mechanism;
    std::string login;
    bool ok = false;
};

// A real SMTP server (aiosmtpd, run by python3) on a free port of 127.0.0.1 with its own throw-away CA.
// Clients must verify against ca_file(). Each instance is its own process, ended with the object.
class SmtpPeer {
public:
    explicit SmtpPeer(SmtpPeerOptions options = {});
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return _port; }
    // The authority that signed the server certificate.
    std::string ca_file() const { return _certs.ca_file(); }
    const SmtpPeerOptions& options() const { return _options; }

    std::vector<SmtpReceivedMessage> messages() const;
    std::vector<SmtpCommand> commands() const;
    std::vector<std::string> command_verbs() const;
    // Mechanisms named by the client's AUTH commands, in order.
    std::vector<std::string> auth_tried() const;
    // Logins the server checked (mechanisms it implements), with the outcome.
    std::vector<SmtpLogin> logins() const;
    int connections() const;
    int disconnections() const;
    // Waits (a few seconds at most) until every connection the server saw has ended; false on time-out.
    bool wait_until_disconnected(double timeout_s = 5.0) const;
    // Forgets everything recorded so far, so that one peer can serve several tests. Call it once the
    // previous client has disconnected.
    void clear_events();

private:
    std::vector<std::string> event_lines() const;

    SmtpPeerOptions _options;
    TestCertificates _certs;
    std::filesystem::path _events;
    int _pid = -1;
    int _stdin_fd = -1;
    int _port = 0;
};

// A loopback listener that accepts TCP connections (through the kernel's backlog) and never says anything:
// the far end of a server that hangs before its greeting.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// A loopback port on which nothing listens (connecting is refused).
int unused_loopback_port();

} // namespace pellomar::testing
