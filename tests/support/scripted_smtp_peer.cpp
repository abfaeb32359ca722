/*
 * Plays a list of SMTP steps against one loopback client on a background thread. The constructor
 * opens the listening socket and starts serve(), which accepts the client, wraps the socket in a
 * Conn and walks the script, then goes on reading until the client hangs up. Command lines are
 * stored under a mutex, so a test can read them while the thread still runs. Call finish() first
 * when the full record is needed. A failed send, expected read or handshake ends the connection
 * early.
 */
#include "scripted_smtp_peer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace pellomar::testing {

namespace {

constexpr int kWaitMs = 10'000; // no step waits longer for the client

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// The server side of one connection, plain or TLS, on a blocking socket with bounded waits.
class Conn {
public:
    explicit Conn(int fd) : _fd(fd) {
        // 10'000 ms becomes 10 whole seconds. A blocking receive or send that exceeds this returns
        // an error, which read_line() and write() report as false, so a silent client cannot hold
        // the thread for good.
        const timeval tv{kWaitMs / 1000, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#ifdef SO_NOSIGPIPE
        // Where the platform has this option, writing to a client that has gone yields an error
        // instead of a SIGPIPE that would end the test process. MSG_NOSIGNAL in write() does the
        // same for plain sends elsewhere.
        const int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    }
    ~Conn() {
        // The TLS object goes first because it still refers to the descriptor. SSL_set_fd does not
        // hand over ownership, so the close stays here.
        _ssl.reset();
        ::close(_fd);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Switches the connection to TLS in place: once _ssl is set, write() and read_line() go
    // through it. An unusable certificate or key throws, while a handshake the client breaks off
    // returns false.
    bool start_tls(const std::string& cert, const std::string& key) {
        _ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!_ctx || SSL_CTX_use_certificate_chain_file(_ctx.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(_ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("scripted smtp peer: cannot load its certificate");
        _ssl.reset(SSL_new(_ctx.get()));
        SSL_set_fd(_ssl.get(), _fd);
        const bool ok = SSL_accept(_ssl.get()) == 1;
        // OpenSSL keeps its errors in a per-thread queue. Emptying it after a call stops an old
        // entry from being taken for the result of a later one.
        ERR_clear_error();
        return ok;
    }

    bool write(const std::string& data) {
        std::size_t done = 0;
        // A send may take just part of the data, so the loop goes on from the first unsent byte
        // until the rest is out.
        while (done < data.size()) {
            long n;
            if (_ssl) {
                n = SSL_write(_ssl.get(), data.data() + done, static_cast<int>(data.size() - done));
                ERR_clear_error();
            } else {
#ifdef MSG_NOSIGNAL
                n = ::send(_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
#else
                n = ::send(_fd, data.data() + done, data.size() - done, 0);
#endif
            }
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One line without its CR LF; false when the client went away or said nothing in time.
    bool read_line(std::string& line) {
        // Looks in the buffer before reading more, since one receive may bring several lines or
        // half of one. With "EHLO a\r\nQUIT\r\n" buffered, eol is 6, the caller gets "EHLO a",
        // eight bytes are erased and "QUIT\r\n" waits for the next call.
        for (;;) {
            const std::size_t eol = _in.find("\r\n");
            if (eol != std::string::npos) {
                line = _in.substr(0, eol);
                _in.erase(0, eol + 2);
                return true;
            }
            char buf[4096];
            long n;
            if (_ssl) {
                n = SSL_read(_ssl.get(), buf, sizeof buf);
                ERR_clear_error();
            } else {
                n = ::recv(_fd, buf, sizeof buf, 0);
            }
            if (n <= 0) return false;
            _in.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int _fd;
    std::unique_ptr<SSL_CTX, CtxFree> _ctx;
    std::unique_ptr<SSL, SslFree> _ssl;
    std::string _in;
};

// An empty prefix matches any line, so an expect step with empty text accepts whatever command
// comes.
bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

ScriptedSmtpPeer::ScriptedSmtpPeer(std::vector<SmtpStep> script) : _script(std::move(script)) {
    _listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, which lets the system choose a free one; getsockname then
    // writes the chosen port back into addr.
    socklen_t len = sizeof addr;
    if (_listen_fd < 0 || ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listen_fd, 4) != 0 || ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted smtp peer: cannot listen on loopback");
    ::fcntl(_listen_fd, F_SETFD, FD_CLOEXEC);
    _port = ntohs(addr.sin_port);
    // Started last, when the socket is already listening and the members serve() uses are set. A
    // client that connects before the thread reaches accept waits in the backlog.
    _thread = std::thread([this] { serve(); });
}

ScriptedSmtpPeer::~ScriptedSmtpPeer() {
    // The flag is read just while waiting for a client. Once one is connected, the join lasts
    // until the script and the reading after it have ended.
    _stop = true;
    finish();
    ::close(_listen_fd);
}

void ScriptedSmtpPeer::finish() {
    // The check lets a test call finish() itself and the destructor call it again.
    if (_thread.joinable()) _thread.join();
}

std::vector<std::string> ScriptedSmtpPeer::lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

void ScriptedSmtpPeer::serve() {
    // Wait for the one client, giving up when the test ends without connecting.
    int fd = -1;
    // Polls in slices of 50 ms, at most 200 of them, so a stop request is noticed soon after it is
    // made.
    for (int waited = 0; fd < 0 && waited < kWaitMs && !_stop; waited += 50) {
        pollfd p{_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) fd = ::accept(_listen_fd, nullptr, nullptr);
    }
    if (fd < 0) return;
    Conn conn(fd);
    const auto record = [this](const std::string& line) {
        std::lock_guard lock(_mutex);
        _lines.push_back(line);
    };

    std::string line;
    bool off_script = false;
    for (const SmtpStep& step : _script) {
        if (off_script) break;
        switch (step.kind) {
        case SmtpStep::Kind::send:
            if (!conn.write(step.text)) return;
            break;
        case SmtpStep::Kind::expect:
            if (!conn.read_line(line)) return;
            record(line);
            // The line was recorded before this comparison, so a test can see the command that
            // broke the script. The script then stops, but the connection stays open for the
            // reading loop below.
            off_script = !starts_with_nocase(line, step.text);
            break;
        case SmtpStep::Kind::data:
            // The message text is dropped, not recorded. A lost client also ends this loop, and a
            // later read or write then notices it.
            while (conn.read_line(line) && line != ".") {
            }
            break;
        case SmtpStep::Kind::tls:
            if (!conn.start_tls(_certs.cert_file(), _certs.key_file())) return;
            break;
        case SmtpStep::Kind::drip:
            for (const char c : step.text) {
                if (!conn.write(std::string(1, c))) return;
                std::this_thread::sleep_for(std::chrono::duration<double>(step.interval_s));
            }
            break;
        case SmtpStep::Kind::pause:
            std::this_thread::sleep_for(std::chrono::duration<double>(step.interval_s));
            break;
        case SmtpStep::Kind::flood:
            // The limit is 8,388,608 bytes, tested before each write, so a text of 1,000 bytes is
            // sent 8,389 times at most. The text must not be empty, because its size is what moves
            // the count.
            for (std::size_t sent = 0; sent < (std::size_t{8} << 20); sent += step.text.size())
                if (!conn.write(step.text)) return;
            break;
        case SmtpStep::Kind::close:
            return;
        }
    }
    // Whatever the client still says (QUIT, usually, which is answered) until it hangs up.
    while (conn.read_line(line)) {
        record(line);
        // After answering QUIT the loop keeps reading, leaving it to the client to close first.
        if (starts_with_nocase(line, "QUIT") && !conn.write("221 bye\r\n")) return;
    }
}

std::vector<SmtpStep> smtp_greeting(bool implicit_tls, const std::string& auth) {
    using S = SmtpStep;
    // With implicit TLS the handshake precedes the greeting, so a single EHLO is enough. The
    // STARTTLS script needs a second EHLO, because a client must ask for the capabilities again
    // once encrypted, and it offers `auth` in that second answer alone.
    if (implicit_tls)
        return {S::tls(), S::send("220 scripted ESMTP\r\n"), S::expect("EHLO"),
                S::send("250-scripted\r\n250-" + auth + "\r\n250 8BITMIME\r\n")};
    return {S::send("220 scripted ESMTP\r\n"),
            S::expect("EHLO"),
            S::send("250-scripted\r\n250 STARTTLS\r\n"),
            S::expect("STARTTLS"),
            S::send("220 go ahead\r\n"),
            S::tls(),
            S::expect("EHLO"),
            S::send("250-scripted\r\n250-" + auth + "\r\n250 8BITMIME\r\n")};
}

} // namespace pellomar::testing
