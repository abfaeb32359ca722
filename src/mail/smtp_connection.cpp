/*
 * Opens a TCP connection to a mail server, turns it into a TLS session on request, and moves
 * command lines out and numbered replies in. connect comes first, then start_tls if wanted, then
 * sends and read_reply in turn; whether _ssl is set decides if bytes go through OpenSSL or
 * straight to the socket. The socket never blocks: a call that cannot go on waits in poll_until
 * against a deadline fixed when the operation began. Received bytes gather in _inbuf until
 * read_line can cut a line from them. Transport and protocol failures on an open connection go
 * through fail, which marks it unusable before throwing.
 */
#include "smtp_connection.hpp"

#include "emailer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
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

// Tested before each read, so an unfinished line can grow to 65536 bytes plus one 4096-byte chunk
// before read_line gives up.
constexpr std::size_t kMaxReplyLine = std::size_t{64} * 1024;
// Tested after a continuation line is stored: the 1001st line may still end the reply, but not
// announce another.
constexpr std::size_t kMaxReplyLines = 1000;

#ifdef MSG_NOSIGNAL
// With this flag a send on a closed connection returns EPIPE, which send_raw reports as a closed
// connection, instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a connection the server has already
// closed. Where the socket cannot be told not to (SO_NOSIGPIPE), the signal is held back for this thread
// while OpenSSL runs and swallowed if it came, so a vanished server is an error and not the end of the process.
class SigpipeGuard {
public:
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
#ifdef SO_NOSIGPIPE
    SigpipeGuard() = default;
#else
    // Blocks first and looks second: a SIGPIPE already pending at this point did not come from the
    // guarded calls, and the destructor must leave it alone.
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
                // The zero time-out takes the pending signal without waiting. This has to happen
                // before the mask is restored, since unblocking would deliver it.
                sigtimedwait(&_pipe_only, nullptr, &no_wait);
            }
        }
        // Puts back the whole earlier mask rather than unblocking SIGPIPE, so a caller that
        // already held it back keeps it so.
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }

private:
    sigset_t _pipe_only{};
    sigset_t _previous{};
    bool _was_pending = false;
#endif
};

// Waits until `fd` is ready for `events` or `until` has passed: above 0 ready, 0 timed out, below 0 failed
// (errno says why). An interrupted wait goes on.
int poll_until(int fd, short events, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as timed out,
        // and a passed deadline returns 0 without polling.
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        // One is added to make up for the dropped fraction: 1500.7 ms left becomes 1500 and polls
        // for 1501, rather than waking just short of the deadline. The cap keeps the value within
        // int; a capped wait that ends early just goes round again, because a 0 from poll is not
        // returned here.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (rc > 0 || (rc < 0 && errno != EINTR)) return rc;
    }
}

std::string seconds_text(double s) {
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%g", s);
    return buf.data();
}

// Replaces byte for byte, so the length stays the same. Bytes from 0x80 up are kept, which leaves
// UTF-8 text whole; without the cast they could be negative and count as control characters.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// Empties this thread's OpenSSL error queue, oldest entry first. An empty result means nothing was
// queued, and the callers that read, write or shake hands then fall back on errno or a fixed text.
std::string openssl_errors() {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        if (!out.empty()) out += "; ";
        out += buf.data();
    }
    return out;
}

// Decides in start_tls whether the certificate is matched by address or by name. A bracketed IPv6
// address is not recognised as a literal.
bool is_ip_literal(const std::string& host) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

void set_socket_options(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking mode is what makes the time-out work: connect, recv, send and the OpenSSL calls
    // return at once and leave the waiting to poll_until.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Keeps the descriptor from leaking into a program started by exec, which would hold the
    // connection open.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

} // namespace

// Empty lines are skipped so that no double blanks appear: code 250 with "a", "" and "b" gives
// "250 a b".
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

// Callers take this once per operation and pass it down, so all waits of one reply or one write
// share a single budget. The steady clock keeps changes of the system time out of it.
SmtpConnection::Deadline SmtpConnection::deadline() const {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(_timeout_s));
}

// The flag is set before the throw so that usable() turns false and close() skips the TLS goodbye.
// The socket itself stays open until close() or the destructor.
void SmtpConnection::fail(const std::string& message) {
    _broken = true;
    throw MailError(message);
}

// Returns only when poll reports something, which includes an error or a hang-up; the caller's
// repeated read or write then finds the actual cause.
void SmtpConnection::wait_for(short events, Deadline deadline, const char* waiting_for) {
    const int rc = poll_until(_socket.fd(), events, deadline);
    if (rc == 0)
        fail("SMTP time-out: no answer within " + seconds_text(_timeout_s) + " s while waiting for " + waiting_for);
    if (rc < 0) fail(std::string("SMTP connection error: ") + std::strerror(errno));
}

void SmtpConnection::Socket::reset() {
    // The :: is needed, because a plain close would find SmtpConnection::close. Setting -1
    // afterwards makes a second reset harmless.
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

SmtpConnection::Socket& SmtpConnection::Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

void SmtpConnection::SslCtxFree::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}

// SSL_set_fd does not hand over the descriptor, so freeing the session leaves the socket open for
// Socket to close.
void SmtpConnection::SslFree::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

// Resolves first, then tries the addresses one after another. Failures throw MailError directly
// rather than through fail, as there is no connection yet to mark. An object used before must be
// closed first: the old TLS session and buffered bytes are dropped there, not here.
void SmtpConnection::connect(const std::string& host, int port, const std::vector<std::string>& addresses) {
    struct AddrinfoFree {
        void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
    };
    using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoFree>;
    const std::string service = std::to_string(port);
    const std::string where = host + ":" + service;

    // Every address of the host, in the resolver's order (or the stand-in list, each one a literal).
    std::vector<AddrinfoList> lists;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type, and each would
    // be tried again.
    hints.ai_socktype = SOCK_STREAM;
    if (addresses.empty()) {
        addrinfo* found = nullptr;
        // The lookup takes as long as the resolver does; _timeout_s only starts to count with the
        // connection attempts.
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) throw MailError("SMTP host not found: " + host + " (" + gai_strerror(rc) + ")");
        lists.emplace_back(found);
    } else {
        // Forbids a name lookup, so an entry that is not a literal address fails here and ends the
        // whole call.
        hints.ai_flags = AI_NUMERICHOST;
        for (const std::string& address : addresses) {
            addrinfo* found = nullptr;
            const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
            if (rc != 0) throw MailError("SMTP host not found: " + host + " (" + gai_strerror(rc) + ")");
            lists.emplace_back(found);
        }
    }

    // A host with IPv6 and IPv4 addresses on a network that drops one of them still connects: each address
    // gets the whole time-out, and a failure moves on to the next.
    std::vector<std::string> failures;
    for (const AddrinfoList& list : lists) {
        for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
            // The remaining bytes are zero, so the text reads "?" if the address cannot be
            // converted.
            std::array<char, INET6_ADDRSTRLEN> text{'?'};
            const void* raw =
                ai->ai_family == AF_INET6
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            inet_ntop(ai->ai_family, raw, text.data(), text.size());
            const std::string address = text.data();

            // Owned from the start, so each continue below closes the failed socket.
            Socket candidate(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
            if (!candidate.open()) {
                failures.push_back(address + ": " + std::strerror(errno));
                continue;
            }
            set_socket_options(candidate.fd());
            if (::connect(candidate.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    failures.push_back(address + ": " + std::strerror(errno));
                    continue;
                }
                // A fresh deadline for each address: with 8 s, three silent addresses can take
                // about 24 s in total.
                const int ready = poll_until(candidate.fd(), POLLOUT, deadline());
                if (ready == 0) {
                    failures.push_back(address + ": timed out after " + seconds_text(_timeout_s) + " s");
                    continue;
                }
                if (ready < 0) {
                    failures.push_back(address + ": " + std::strerror(errno));
                    continue;
                }
                // Becoming writable only means that the attempt has ended. SO_ERROR tells how, for
                // example with a refused connection; if it cannot be read, that failure counts
                // instead.
                int error = 0;
                socklen_t len = sizeof error;
                if (getsockopt(candidate.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                if (error != 0) {
                    failures.push_back(address + ": " + std::strerror(error));
                    continue;
                }
            }
            _socket = std::move(candidate);
            _broken = false;
            return;
        }
    }
    std::string reasons;
    for (const std::string& failure : failures)
        reasons += (reasons.empty() ? "" : "; ") + failure;
    throw MailError("SMTP connection to " + where + " failed: " + (reasons.empty() ? "no address" : reasons));
}

// Needs a connected socket; after STARTTLS the server's go-ahead must already have been read.
// Settings go on the context before SSL_new, because a session takes them over when it is made.
// Each failure goes through fail, so a session whose handshake did not finish is always marked
// broken.
void SmtpConnection::start_tls(const std::string& host, const std::string& ca_file) {
    ERR_clear_error();
    _ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!_ctx) fail("TLS setup failed: " + openssl_errors());
    SSL_CTX_set_default_verify_paths(_ctx.get());
    // The file's authorities are added to the system's, not put in their place.
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(_ctx.get(), ca_file.c_str(), nullptr) != 1)
        fail("TLS setup failed: cannot load the authority file " + ca_file + ": " + openssl_errors());
    // An OpenSSL client does not verify by default; with this a bad certificate ends the
    // handshake.
    SSL_CTX_set_verify(_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Lets a repeated SSL_write pass the same bytes from a different address, which OpenSSL
    // otherwise rejects.
    SSL_CTX_set_mode(_ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    _ssl.reset(SSL_new(_ctx.get()));
    if (!_ssl || SSL_set_fd(_ssl.get(), _socket.fd()) != 1) fail("TLS setup failed: " + openssl_errors());
    // Without the name (or address) to check, any certificate of a trusted authority would pass: a step that
    // cannot be set up ends the send.
    X509_VERIFY_PARAM* param = SSL_get0_param(_ssl.get());
    // The server name extension carries host names only, so a literal address is matched against
    // the certificate but not sent.
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            fail("TLS setup failed: cannot check the certificate against " + host + ": " + openssl_errors());
    } else {
        // Tells a server that holds several certificates which one to present.
        if (SSL_set_tlsext_host_name(_ssl.get(), host.c_str()) != 1)
            fail("TLS setup failed: cannot name " + host + " in the handshake: " + openssl_errors());
        // A wildcard must fill the whole label: *.x.com can match, m*.x.com cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(_ssl.get(), host.c_str()) != 1)
            fail("TLS setup failed: cannot check the certificate against " + host + ": " + openssl_errors());
    }
    SSL_set_connect_state(_ssl.get());

    // Bytes the server sent before the handshake are outside the protection of TLS and are not trusted.
    _inbuf.clear();

    const Deadline until = deadline();
    SigpipeGuard guard;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry would make a plain
        // "try again" look like a failure. The reading and writing loops clear it for the same
        // reason.
        ERR_clear_error();
        const int rc = SSL_connect(_ssl.get());
        if (rc == 1) return;
        const int err = SSL_get_error(_ssl.get(), rc);
        if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, until, "the TLS handshake");
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, until, "the TLS handshake");
            continue;
        }
        // Asked first, because the certificate's own reason says more than the general handshake
        // error it causes.
        const long verify = SSL_get_verify_result(_ssl.get());
        if (verify != X509_V_OK)
            fail("TLS certificate of " + host + " not accepted: " + X509_verify_cert_error_string(verify));
        std::string detail = openssl_errors();
        if (detail.empty())
            detail =
                (err == SSL_ERROR_SYSCALL && errno != 0) ? std::strerror(errno) : "connection closed by the server";
        fail(std::string("TLS handshake with ").append(host).append(" failed: ").append(detail));
    }
}

// Returns at least one byte or throws, so callers need no test for 0. The size must be above 0,
// since a recv of nothing returns 0 and would pass for a closed connection.
std::size_t SmtpConnection::read_some(char* buffer, std::size_t size, Deadline until) {
    if (!_ssl) {
        for (;;) {
            const ssize_t n = ::recv(_socket.fd(), buffer, size, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) fail("SMTP server closed the connection");
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLIN, until, "the server's reply");
            } else if (errno != EINTR) {
                fail(std::string("SMTP connection error: ") + std::strerror(errno));
            }
        }
    }
    // Reading can also write to the socket, as TLS may have to answer the server, so the guard is
    // needed here too.
    SigpipeGuard guard;
    for (;;) {
        ERR_clear_error();
        // Reads before waiting: decrypted bytes may already sit in the session while the socket
        // has nothing, and polling first could then time out.
        const int n = SSL_read(_ssl.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) return static_cast<std::size_t>(n);
        const int err = SSL_get_error(_ssl.get(), n);
        if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, until, "the server's reply");
        } else if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, until, "the server's reply");
        } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
            fail("SMTP server closed the connection");
        } else if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            // A connection cut without the TLS goodbye arrives as this protocol error. It gets the
            // same message as an orderly close, and the queue is cleared because openssl_errors
            // does not drain it here.
            ERR_clear_error();
            fail("SMTP server closed the connection");
        } else {
            std::string detail = openssl_errors();
            if (detail.empty()) detail = std::strerror(errno);
            fail("TLS error while reading: " + detail);
        }
    }
}

// Bytes beyond the line stay for the next call: "250-a\r\n250 b\r\n" returns "250-a" and leaves
// "250 b\r\n". A line ended by a bare LF is accepted as well.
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
        std::array<char, 4096> chunk{};
        const std::size_t n = read_some(chunk.data(), chunk.size(), until);
        _inbuf.append(chunk.data(), n);
    }
}

SmtpReply SmtpConnection::read_reply() {
    // One deadline for the whole reply, so a server sending line after line cannot stretch the
    // wait.
    const Deadline until = deadline();
    SmtpReply reply;
    for (;;) {
        const std::string line = read_line(until);
        const bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                            std::isdigit(static_cast<unsigned char>(line[1])) &&
                            std::isdigit(static_cast<unsigned char>(line[2]));
        // After the digits only a blank, a "-" or the end of the line may follow. The quoted text
        // is cut to 200 bytes to keep the error short.
        if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            fail("SMTP server sent a malformed reply: " + printable(line.substr(0, 200)));
        // Three digits are certain here, so stoi cannot throw. Each line overwrites the code, and
        // the last one counts.
        reply.code = std::stoi(line.substr(0, 3));
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        // "250-SIZE" announces more lines; "250 OK" or a bare "250" ends the reply.
        if (line.size() <= 3 || line[3] == ' ') return reply;
        if (reply.lines.size() > kMaxReplyLines) fail("SMTP reply too long");
    }
}

// The text goes out unchanged, so it must be a single line: a CR or LF inside would end the
// command early.
void SmtpConnection::send_line(const std::string& line) {
    send_raw(line + "\r\n");
}

// Sends the bytes as they are, without dot-stuffing, under one deadline for all of them. Returning
// means they were handed to the system, not that the server has them. An unusable connection
// throws even for empty data.
void SmtpConnection::send_raw(const std::string& data) {
    if (!usable()) throw MailError("SMTP connection is not open");
    const Deadline until = deadline();
    std::size_t sent = 0;
    if (!_ssl) {
        while (sent < data.size()) {
            // May take only part: of 10000 bytes it might accept 6000, and the next round sends
            // the other 4000 from offset 6000. An interrupted call changes nothing and is
            // repeated.
            const ssize_t n = ::send(_socket.fd(), data.data() + sent, data.size() - sent, kSendFlags);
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
        // Keeps the length within int; 2.5 MiB goes out as 1, 1 and 0.5 MiB. After a wait sent is
        // unchanged, so the same bytes and length are offered again, as OpenSSL demands of a
        // retry.
        const std::size_t chunk = std::min<std::size_t>(data.size() - sent, 1 << 20);
        const int n = SSL_write(_ssl.get(), data.data() + sent, static_cast<int>(chunk));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int err = SSL_get_error(_ssl.get(), n);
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

// IPv6 addresses carry the "IPv6:" tag that SMTP prescribes for them. Without an open socket, or
// if the address cannot be read, the loopback literal stands in, so the result is never empty.
std::string SmtpConnection::local_address_literal() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (_socket.open() && getsockname(_socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        if (addr.ss_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text.data(), text.size()) != nullptr)
            return std::string("[") + text.data() + "]";
        if (addr.ss_family == AF_INET6 && inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr,
                                                    text.data(), text.size()) != nullptr)
            return std::string("[IPv6:") + text.data() + "]";
    }
    return "[127.0.0.1]";
}

// May be called repeatedly, and connect can open the object again afterwards. _broken is left as
// it is; the next successful connect clears it.
void SmtpConnection::close() {
    // OpenSSL forbids SSL_shutdown after a fatal error, and a broken connection could not carry
    // the goodbye anyway.
    if (_ssl && !_broken) {
        // One close_notify without waiting for the server's: the connection ends here either way.
        SigpipeGuard guard;
        ERR_clear_error();
        SSL_shutdown(_ssl.get());
    }
    _ssl.reset();
    _ctx.reset();
    _socket.reset();
    // A failed shutdown may leave entries that the thread's next OpenSSL user would take for its
    // own.
    ERR_clear_error();
    // Leftover bytes would otherwise be read as the first reply of the next connection.
    _inbuf.clear();
}

} // namespace pellomar::mail
