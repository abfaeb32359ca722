#pragma once

// One SMTP connection: TCP, optionally TLS from the first byte or after STARTTLS, line-based replies.
// Every wait (connecting, the TLS handshake, each reply, each write) is bounded by the time-out.

#include <chrono>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace pellomar::mail {

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines; // the texts after "NNN-" / "NNN "

    // "535 5.7.8 Authentication credentials invalid", control characters replaced, lines joined by blanks.
    std::string text() const;
};

class SmtpConnection {
public:
    explicit SmtpConnection(double timeout_s);
    ~SmtpConnection();
    SmtpConnection(const SmtpConnection&) = delete;
    SmtpConnection& operator=(const SmtpConnection&) = delete;

    // Throws MailError when the host is unknown, refuses, or does not answer in time.
    void connect(const std::string& host, int port);
    // Handshake over the open connection; the certificate must chain to the system's authorities (or
    // `ca_file`, when given) and name `host`.
    void start_tls(const std::string& host, const std::string& ca_file);

    void send_line(const std::string& line);
    void send_raw(const std::string& data);
    SmtpReply read_reply();

    // False once a transport failure (time-out, reset, closed by the server) made the connection useless.
    bool usable() const { return _fd >= 0 && !_broken; }
    // The local address in the "[192.0.2.1]" form a client names itself with when it has no host name.
    std::string local_address_literal() const;
    void close();

private:
    using Deadline = std::chrono::steady_clock::time_point;

    Deadline deadline() const;
    void wait_for(short events, Deadline deadline, const char* waiting_for);
    std::size_t read_some(char* buffer, std::size_t size, Deadline deadline);
    std::string read_line(Deadline deadline);
    [[noreturn]] void fail(const std::string& message);

    double _timeout_s;
    int _fd = -1;
    bool _broken = false;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    std::string _inbuf;
};

} // namespace pellomar::mail
