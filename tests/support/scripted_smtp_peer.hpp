#pragma once

#include "support/smtp_peer.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellomar::testing {

// One step of a scripted SMTP server.
struct SmtpStep {
    enum class Kind {
        send,   // write `text` as it stands
        expect, // read one command line; it must start with `text` (case-insensitive), else the script ends
        data,   // read the message up to the line holding only "."
        tls,    // TLS handshake as the server, with the peer's certificate
        drip,   // write `text` one byte at a time, `interval_s` apart
        pause,  // wait `interval_s` before the next step
        flood,  // write `text` again and again until the client goes away (or 8 MiB)
        close,  // end the connection at once
    };
    Kind kind;
    std::string text;
    double interval_s = 0.0;

    static SmtpStep send(std::string text) { return {Kind::send, std::move(text)}; }
    static SmtpStep expect(std::string verb) { return {Kind::expect, std::move(verb)}; }
    static SmtpStep data() { return {Kind::data, {}}; }
    static SmtpStep tls() { return {Kind::tls, {}}; }
    static SmtpStep drip(std::string text, double interval_s) { return {Kind::drip, std::move(text), interval_s}; }
    static SmtpStep pause(double seconds) { return {Kind::pause, {}, seconds}; }
    static SmtpStep flood(std::string text) { return {Kind::flood, std::move(text)}; }
    static SmtpStep close() { return {Kind::close, {}}; }
};

// A raw-socket SMTP server on 127.0.0.1 that plays one script against the first client that connects, then
// records whatever else the client says until it hangs up. For servers that misbehave in ways a real server
// library will not: injected bytes, malformed or endless replies, answers that never finish.
class ScriptedSmtpPeer {
public:
    explicit ScriptedSmtpPeer(std::vector<SmtpStep> script);
    ~ScriptedSmtpPeer();
    ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
    ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

    int port() const { return _port; }
    std::string ca_file() const { return _certs.ca_file(); }
    // Every command line the client sent, in order (AUTH lines in full: the tests look for secrets).
    std::vector<std::string> lines() const;
    // Waits until the client has hung up and the script thread is done.
    void finish();

private:
    void serve();

    TestCertificates _certs;
    std::vector<SmtpStep> _script;
    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    std::thread _thread;
};

// The first steps of a well-behaved server up to a login: greeting and EHLO over implicit TLS or after
// STARTTLS, offering `auth` ("AUTH PLAIN LOGIN", say).
std::vector<SmtpStep> smtp_greeting(bool implicit_tls, const std::string& auth = "AUTH PLAIN LOGIN");

} // namespace pellomar::testing
