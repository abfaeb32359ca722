#include "smtp_connection.hpp"

#include "emailer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellomar::mail {

namespace {

constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr std::size_t kMaxReplyLines = 1000;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a connection the server has already
// closed. Where the socket cannot be told not to (SO_NOSIGPIPE), the signal is held back for this thread
// while OpenSSL runs and swallowed if it came, so a vanished server is an error and not the end of the process.
class SigpipeGuard {
public:
#ifdef SO_NOSIGPIPE
    SigpipeGuard() = default;
#else
    SigpipeGuard() {
        sigemptyset(&_pipe_only);
        sigaddset(&_pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &_pipe_only, &_previous);
        sigset_t pending;
        sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!_was_pending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec no_wait{0, 0};
                sigtimedwait(&_pipe_only, nullptr, &no_wait);
            }
        }
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }

private:
    sigset_t _pipe_only{};
    sigset_t _previous{};
    bool _was_pending = false;
#endif
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
};

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

std::string openssl_errors() {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

bool is_ip_literal(const std::string& host) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

void set_socket_options(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

} // namespace

std::string SmtpReply::text() const {
    std::string out = std::to_string(code);
    for (const std::string& line : lines)
        if (!line.empty()) out += " " + printable(line);
    return out;
}

SmtpConnection::SmtpConnection(double timeout_s) : _timeout_s(timeout_s) {}

SmtpConnection::~SmtpConnection() {
    close();
}

SmtpConnection::Deadline SmtpConnection::deadline() const {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(_timeout_s));
}

void SmtpConnection::fail(const std::string& message) {
    _broken = true;
    throw MailError(message);
}

void SmtpConnection::wait_for(short events, Deadline deadline, const char* waiting_for) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            fail("SMTP time-out: no answer within " + seconds_text(_timeout_s) + " s while waiting for " + waiting_for);
        pollfd p{_fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) fail(std::string("SMTP connection error: ") + std::strerror(errno));
    }
}

void SmtpConnection::connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string where = host + ":" + std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw MailError("SMTP host not found: " + host + " (" + gai_strerror(rc) + ")");

    const Deadline until = deadline();
    std::string last_error = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        set_socket_options(fd);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            _fd = fd;
            break;
        }
        if (errno != EINPROGRESS) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        _fd = fd;
        try {
            wait_for(POLLOUT, until, "the connection");
        } catch (const MailError& e) {
            ::freeaddrinfo(found);
            close();
            const bool timed_out = std::string(e.what()).rfind("SMTP time-out", 0) == 0;
            const std::string why =
                timed_out ? " timed out after " + seconds_text(_timeout_s) + " s" : std::string(" failed: ") + e.what();
            throw MailError("SMTP connection to " + where + why);
        }
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == 0) break;
        last_error = std::strerror(error);
        ::close(fd);
        _fd = -1;
    }
    ::freeaddrinfo(found);
    if (_fd < 0) throw MailError("SMTP connection to " + where + " failed: " + last_error);
    _broken = false;
}

void SmtpConnection::start_tls(const std::string& host, const std::string& ca_file) {
    ERR_clear_error();
    _ctx = SSL_CTX_new(TLS_client_method());
    if (_ctx == nullptr) fail("TLS setup failed: " + openssl_errors());
    SSL_CTX_set_default_verify_paths(_ctx);
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(_ctx, ca_file.c_str(), nullptr) != 1)
        fail("TLS setup failed: cannot load the authority file " + ca_file + ": " + openssl_errors());
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    _ssl = SSL_new(_ctx);
    if (_ssl == nullptr || SSL_set_fd(_ssl, _fd) != 1) fail("TLS setup failed: " + openssl_errors());
    X509_VERIFY_PARAM* param = SSL_get0_param(_ssl);
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(_ssl, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(_ssl, host.c_str());
    }
    SSL_set_connect_state(_ssl);

    // Bytes the server sent before the handshake are outside the protection of TLS and are not trusted.
    _inbuf.clear();

    const Deadline until = deadline();
    SigpipeGuard guard;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(_ssl);
        if (rc == 1) return;
        const int err = SSL_get_error(_ssl, rc);
        if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, until, "the TLS handshake");
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, until, "the TLS handshake");
            continue;
        }
        const long verify = SSL_get_verify_result(_ssl);
        if (verify != X509_V_OK)
            fail("TLS certificate of " + host + " not accepted: " + X509_verify_cert_error_string(verify));
        std::string detail = openssl_errors();
        if (detail.empty())
            detail =
                (err == SSL_ERROR_SYSCALL && errno != 0) ? std::strerror(errno) : "connection closed by the server";
        fail("TLS handshake with " + host + " failed: " + detail);
    }
}

std::size_t SmtpConnection::read_some(char* buffer, std::size_t size, Deadline until) {
    if (_ssl == nullptr) {
        for (;;) {
            const ssize_t n = ::recv(_fd, buffer, size, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) fail("SMTP server closed the connection");
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLIN, until, "the server's reply");
            } else if (errno != EINTR) {
                fail(std::string("SMTP connection error: ") + std::strerror(errno));
            }
        }
    }
    SigpipeGuard guard;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(_ssl, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) return static_cast<std::size_t>(n);
        const int err = SSL_get_error(_ssl, n);
        if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, until, "the server's reply");
        } else if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, until, "the server's reply");
        } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
            fail("SMTP server closed the connection");
        } else if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            fail("SMTP server closed the connection");
        } else {
            std::string detail = openssl_errors();
            if (detail.empty()) detail = std::strerror(errno);
            fail("TLS error while reading: " + detail);
        }
    }
}

std::string SmtpConnection::read_line(Deadline until) {
    for (;;) {
        const std::size_t eol = _inbuf.find('\n');
        if (eol != std::string::npos) {
            std::string line = _inbuf.substr(0, eol);
            _inbuf.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (_inbuf.size() > kMaxReplyLine) fail("SMTP reply line too long");
        char chunk[4096];
        const std::size_t n = read_some(chunk, sizeof chunk, until);
        _inbuf.append(chunk, n);
    }
}

SmtpReply SmtpConnection::read_reply() {
    const Deadline until = deadline();
    SmtpReply reply;
    for (;;) {
        const std::string line = read_line(until);
        const bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                            std::isdigit(static_cast<unsigned char>(line[1])) &&
                            std::isdigit(static_cast<unsigned char>(line[2]));
        if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            fail("SMTP server sent a malformed reply: " + printable(line.substr(0, 200)));
        reply.code = std::stoi(line.substr(0, 3));
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        if (line.size() <= 3 || line[3] == ' ') return reply;
        if (reply.lines.size() > kMaxReplyLines) fail("SMTP reply too long");
    }
}

void SmtpConnection::send_line(const std::string& line) {
    send_raw(line + "\r\n");
}

void SmtpConnection::send_raw(const std::string& data) {
    if (!usable()) throw MailError("SMTP connection is not open");
    const Deadline until = deadline();
    std::size_t sent = 0;
    if (_ssl == nullptr) {
        while (sent < data.size()) {
            const ssize_t n = ::send(_fd, data.data() + sent, data.size() - sent, kSendFlags);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                wait_for(POLLOUT, until, "the server to take the data");
            } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                fail("SMTP server closed the connection");
            } else if (n < 0 && errno != EINTR) {
                fail(std::string("SMTP connection error: ") + std::strerror(errno));
            }
        }
        return;
    }
    SigpipeGuard guard;
    while (sent < data.size()) {
        ERR_clear_error();
        const std::size_t chunk = std::min<std::size_t>(data.size() - sent, 1 << 20);
        const int n = SSL_write(_ssl, data.data() + sent, static_cast<int>(chunk));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int err = SSL_get_error(_ssl, n);
        if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, until, "the server to take the data");
        } else if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, until, "the server to take the data");
        } else if (err == SSL_ERROR_ZERO_RETURN ||
                   (err == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET))) {
            fail("SMTP server closed the connection");
        } else {
            std::string detail = openssl_errors();
            if (detail.empty()) detail = std::strerror(errno);
            fail("TLS error while sending: " + detail);
        }
    }
}

std::string SmtpConnection::local_address_literal() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (_fd >= 0 && getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        if (addr.ss_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text) != nullptr)
            return std::string("[") + text + "]";
        if (addr.ss_family == AF_INET6 &&
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text) != nullptr)
            return std::string("[IPv6:") + text + "]";
    }
    return "[127.0.0.1]";
}

void SmtpConnection::close() {
    if (_ssl != nullptr) {
        if (!_broken) {
            // One close_notify without waiting for the server's: the connection ends here either way.
            SigpipeGuard guard;
            ERR_clear_error();
            SSL_shutdown(_ssl);
        }
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_ctx != nullptr) {
        SSL_CTX_free(_ctx);
        _ctx = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    ERR_clear_error();
    _inbuf.clear();
}

} // namespace pellomar::mail
