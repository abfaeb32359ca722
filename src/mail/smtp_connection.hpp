#pragma once

// One SMTP connection: TCP, optionally TLS from the first byte or after STARTTLS, line-based replies.
// Every wait (connecting to one address, the TLS handshake, each reply, each write) is bounded by the
// time-out.
//
// The mail client is the project's own rather than libcurl's SMTP because libcurl cannot give what a send
// needs: it picks one AUTH mechanism and gives up when the server refuses it, where a send here tries
// CRAM-MD5, PLAIN and LOGIN in turn on the same connection; it goes on without logging in when the server
// offers no AUTH, where a send here fails; and it either fails the whole mail when one recipient is refused
// or (CURLOPT_MAIL_RCPT_ALLOWFAILS) hides which ones were, where a send here delivers to the accepted ones
// and names the refused ones when none was accepted.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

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

    // Tries each address of `host` in turn, each with the whole time-out, and keeps the first connection
    // that opens. Throws MailError when the host is unknown or no address could be reached. `addresses`
    // (test-only), when not empty, stands in for what the system's resolver would return for `host`.
    void connect(const std::string& host, int port, const std::vector<std::string>& addresses = {});
    // Handshake over the open connection; the certificate must chain to the system's authorities (or
    // `ca_file`, when given) and name `host`.
    void start_tls(const std::string& host, const std::string& ca_file);

    void send_line(const std::string& line);
    void send_raw(const std::string& data);
    SmtpReply read_reply();

    // False once a transport failure (time-out, reset, closed by the server) made the connection useless.
    bool usable() const { return _socket.open() && !_broken; }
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

    // Owns one socket descriptor; closes it when dropped.
    class Socket {
    public:
        Socket() = default;
        explicit Socket(int fd) : _fd(fd) {}
        Socket(Socket&& other) noexcept : _fd(other._fd) { other._fd = -1; }
        Socket& operator=(Socket&& other) noexcept;
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        ~Socket() { reset(); }
        int fd() const { return _fd; }
        bool open() const { return _fd >= 0; }
        void reset();

    private:
        int _fd = -1;
    };
    struct SslCtxFree {
        void operator()(SSL_CTX* ctx) const;
    };
    struct SslFree {
        void operator()(SSL* ssl) const;
    };

    double _timeout_s;
    bool _broken = false;
    // Declared in the order they are made, so they go in reverse: the TLS session before the context it
    // uses, both before the socket.
    Socket _socket;
    std::unique_ptr<SSL_CTX, SslCtxFree> _ctx;
    std::unique_ptr<SSL, SslFree> _ssl;
    std::string _inbuf;
};

} // namespace pellomar::mail
