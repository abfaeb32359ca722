/*
 * Creates throw-away certificates with OpenSSL, runs a Python SMTP server as a child process and
 * reads back what that server logged. SmtpPeer writes its options to a JSON file in the
 * certificate folder, starts the script with that file and an events file as arguments, and learns
 * the port from the child's standard output. From then on the events file is the sole source of
 * results: the query methods parse it afresh, one JSON object per line, and keep no state of their
 * own. The folder has to outlive the child, so the destructor ends the process before the members
 * are destroyed. Two small loopback helpers cover a server that hangs and a port that refuses.
 */
#include "smtp_peer.hpp"

#include "common/json.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets the same environment as the test.
extern char** environ;

namespace pellomar::testing {

namespace {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place and creates the folder, so the pattern has to
    // be a writable string and is itself the result.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context supplies what symbolic values refer to: "hash" is computed from the key of `cert`,
// and "keyid:always" is taken from the subject key identifier of `issuer`. Both must therefore be
// present before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores its own copy, so the original is freed afterwards. The index -1 appends
    // it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

using Extensions = std::vector<std::pair<int, std::string>>;

// Self-signed when `issuer` is null.
CertPtr new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 const Extensions& extensions) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit lets the serial be encoded as a positive number without an extra
    // leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Validity starts an hour in the past, so a small clock difference does not make the new
    // certificate "not yet valid". It ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    // The public key has to be in place before the extensions, since the subject key identifier is
    // a hash of it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // A self-signed certificate acts as its own issuer when the extensions are built.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    for (const auto& [nid, value] : extensions)
        add_extension(cert.get(), signer, nid, value);
    // Signing comes last because the signature covers all fields set above. X509_sign returns the
    // signature's length, so success is any value above zero.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Writes the certificate when one is given, otherwise the private key, unencrypted because no
// cipher is passed. The file is closed before the result is checked, so a failure does not leak
// the handle.
void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "writing PEM");
    const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                    : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM output");
}

bool is_ip(const std::string& name) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// A file that cannot be opened yields an empty string, not an error, so the event queries then
// report nothing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string decode_base64(const std::string& text) {
    // Four characters decode to three bytes, and the extra three leave room to spare.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("smtp peer: bad base64 in events");
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each "=" at the
    // end. For "TQ==" it returns 3, and the two marks bring that down to the single byte "M".
    if (!text.empty() && text.back() == '=') --len;
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

const char* tls_name(SmtpTls tls) {
    switch (tls) {
    case SmtpTls::implicit:
        return "implicit";
    case SmtpTls::starttls:
        return "starttls";
    case SmtpTls::none:
        break;
    }
    return "none";
}

std::string python() {
    // The bare name is the fallback, which posix_spawnp looks up through PATH.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& server_names) {
    _dir = make_temp_dir("pellomar-certs");
    KeyPtr ca_key = new_key();
    // The authority comes first, as the server certificate needs its name, its key identifier and
    // its private key.
    CertPtr ca = new_cert("Pellomar Test CA", ca_key.get(), nullptr, nullptr,
                          {{NID_subject_key_identifier, "hash"},
                           {NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"}});

    std::string san;
    for (const std::string& n : server_names)
        san += (san.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
    Extensions server_extensions = {{NID_subject_key_identifier, "hash"},
                                    {NID_authority_key_identifier, "keyid:always"},
                                    {NID_basic_constraints, "CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                    {NID_ext_key_usage, "serverAuth"}};
    if (!san.empty()) server_extensions.emplace_back(NID_subject_alt_name, san);
    KeyPtr server_key = new_key();
    CertPtr server = new_cert(server_names.empty() ? "server" : server_names.front(), server_key.get(), ca.get(),
                              ca_key.get(), server_extensions);

    // The authority's private key is not written out; it is gone when the constructor returns, so
    // no further certificate can be signed by this authority.
    write_pem(_dir / "ca.pem", ca.get(), nullptr);
    write_pem(_dir / "server.pem", server.get(), nullptr);
    write_pem(_dir / "server.key", nullptr, server_key.get());
}

TestCertificates::~TestCertificates() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
}

std::string SmtpReceivedMessage::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

std::vector<std::string> SmtpReceivedMessage::header_names() const {
    std::vector<std::string> names;
    for (const auto& kv : headers)
        names.push_back(kv.first);
    return names;
}

// _certs reads the names from _options after the argument was moved there, which depends on
// _options being declared before _certs in the class.
SmtpPeer::SmtpPeer(SmtpPeerOptions options) : _options(std::move(options)), _certs(_options.cert_names) {
    const fs::path config_path = _certs.dir() / "peer.json";
    _events = _certs.dir() / "events.jsonl";
    const fs::path stderr_path = _certs.dir() / "peer.stderr";
    {
        json config = {{"tls", tls_name(_options.tls)},
                       {"auth_mechanisms", _options.auth_mechanisms},
                       {"user", _options.user},
                       {"password", _options.password},
                       {"refuse_login", _options.refuse_login},
                       {"refuse_mechanisms", _options.refuse_mechanisms},
                       {"refuse_recipients", _options.refuse_recipients},
                       {"close_on", _options.close_on},
                       {"stall_on", _options.stall_on},
                       {"cert_file", _certs.cert_file()},
                       {"key_file", _certs.key_file()}};
        // The temporary stream closes at the end of the statement, so the configuration is
        // completely written before the child starts.
        std::ofstream(config_path) << config.dump();
        std::ofstream(_events).flush();
    }

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("smtp peer: pipe failed");
    // Our ends must not leak into other children, or closing them would not end this one.
    ::fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its standard input from one pipe and prints its port into the other. Its
    // error output goes to a file, so that it can be quoted if the start fails.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string exe = python();
    const std::string script = PELLOMAR_SMTP_PEER_SCRIPT;
    const std::string config_arg = config_path.string();
    const std::string events_arg = _events.string();
    // The script receives the configuration path and then the events path. The pointers refer to
    // the strings above, which must stay alive until the spawn call returns.
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>(config_arg.c_str()), const_cast<char*>(events_arg.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, which is why rc and not errno goes to
    // strerror.
    const int rc = ::posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        throw std::runtime_error(std::string("smtp peer: cannot start python3: ") + std::strerror(rc));
    }
    _pid = pid;
    _stdin_fd = in_pipe[1];

    // Wait for "PORT <n>"; python with aiosmtpd starts in well under a second.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The port line may arrive in pieces, so chunks are collected until a newline shows up. Each
    // wait gets what remains of the 15 seconds, which bounds the whole loop and not just one read.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{out_pipe[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        // Zero means the child closed its output, usually by exiting. This is noticed because our
        // own copy of the pipe's write end has been closed already.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    // The port must open the output: "PORT 2525" is read from offset 5 and gives 2525. Any other
    // output leaves _port at 0, which counts as a failed start.
    if (line.rfind("PORT ", 0) == 0) _port = std::atoi(line.c_str() + 5);
    if (_port <= 0) {
        // A constructor that throws gets no destructor call, so the pipe and the process are
        // cleaned up here. The error text is read first, because unwinding destroys _certs and
        // with it the folder holding the file.
        const std::string errors = read_file(stderr_path);
        ::close(_stdin_fd);
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        throw std::runtime_error("smtp peer did not start: " + line + errors);
    }
}

// waitpid reaps the child, so no zombie remains and the process has ended before _certs removes
// the folder it writes to.
SmtpPeer::~SmtpPeer() {
    if (_stdin_fd >= 0) ::close(_stdin_fd);
    if (_pid > 0) {
        // Everything the peer saw is already in the events file; nothing is lost by ending it at once.
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

std::vector<std::string> SmtpPeer::event_lines() const {
    const std::string text = read_file(_events);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text up to a newline counts as a line: "a\nb\nc" yields "a" and "b".
    for (std::size_t eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', start)) {
        lines.push_back(text.substr(start, eol - start));
        start = eol + 1;
    }
    return lines; // a line still being written (no newline yet) is left for the next call
}

std::vector<SmtpReceivedMessage> SmtpPeer::messages() const {
    std::vector<SmtpReceivedMessage> out;
    for (const std::string& line : event_lines()) {
        // A line that is not valid JSON, or that lacks an expected field, throws here, so a broken
        // log shows up as an error and not as a missing message.
        const json ev = json::parse(line);
        if (ev.at("ev") != "message") continue;
        SmtpReceivedMessage m;
        m.mail_from = ev.at("mail_from").get<std::string>();
        m.rcpt_tos = ev.at("rcpt_tos").get<std::vector<std::string>>();
        m.data = decode_base64(ev.at("data").get<std::string>());
        for (const json& h : ev.at("headers"))
            m.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        // A null body means it was not decoded. The flag keeps that apart from a message whose
        // body is really empty.
        m.body_decoded = !ev.at("body").is_null();
        if (m.body_decoded) m.body = ev.at("body").get<std::string>();
        m.defects = ev.at("defects").get<std::vector<std::string>>();
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<SmtpCommand> SmtpPeer::commands() const {
    std::vector<SmtpCommand> out;
    for (const std::string& line : event_lines()) {
        const json ev = json::parse(line);
        if (ev.at("ev") == "command")
            out.push_back(
                {ev.at("verb").get<std::string>(), ev.at("arg").get<std::string>(), ev.at("tls").get<bool>()});
    }
    return out;
}

std::vector<std::string> SmtpPeer::command_verbs() const {
    std::vector<std::string> out;
    for (const SmtpCommand& c : commands())
        out.push_back(c.verb);
    return out;
}

std::vector<std::string> SmtpPeer::auth_tried() const {
    std::vector<std::string> out;
    // For an AUTH command the argument is the mechanism name, so this also lists attempts that did
    // not lead to a checked login.
    for (const SmtpCommand& c : commands())
        if (c.verb == "AUTH") out.push_back(c.arg);
    return out;
}

std::vector<SmtpLogin> SmtpPeer::logins() const {
    std::vector<SmtpLogin> out;
    for (const std::string& line : event_lines()) {
        const json ev = json::parse(line);
        if (ev.at("ev") == "auth")
            out.push_back(
                {ev.at("mechanism").get<std::string>(), ev.at("login").get<std::string>(), ev.at("ok").get<bool>()});
    }
    return out;
}

int SmtpPeer::connections() const {
    int n = 0;
    for (const std::string& line : event_lines())
        n += json::parse(line).at("ev") == "connect" ? 1 : 0;
    return n;
}

int SmtpPeer::disconnections() const {
    int n = 0;
    for (const std::string& line : event_lines())
        n += json::parse(line).at("ev") == "disconnect" ? 1 : 0;
    return n;
}

bool SmtpPeer::wait_until_disconnected(double timeout_s) const {
    // The server notices a closed connection on its own schedule; this is a bounded wait for another
    // process, not a stand-in for time-driven behaviour.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // With no connection logged yet the counts are 0 and 0, and the method returns true at once.
    // Call it after the client has connected.
    while (disconnections() < connections()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void SmtpPeer::clear_events() {
    // The peer appends to the file; truncating it in place keeps its handle valid.
    std::error_code ignored;
    // Later queries start from an empty log. Connection counts restart as well, so a disconnect
    // logged after this call would have no matching connect.
    fs::resize_file(_events, 0, ignored);
}

SilentListener::SilentListener() {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The socket listens but is not accepted from: the kernel completes the handshake for queued
    // clients, which then wait for a greeting that does not come. Port zero in addr asks the
    // system for a free port.
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("silent listener: cannot listen on loopback");
    ::fcntl(_fd, F_SETFD, FD_CLOEXEC);
    _port = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    // Closing the listening socket also drops the connections still queued on it.
    if (_fd >= 0) ::close(_fd);
}

int unused_loopback_port() {
    // Bind to let the system pick a free port, then release it: nothing listens there afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot find a free loopback port");
    ::close(fd);
    // The number was read into addr before the socket was closed. The port is not reserved, so
    // another process could take it later; use it soon after the call.
    return ntohs(addr.sin_port);
}

} // namespace pellomar::testing
