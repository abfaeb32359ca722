/*
 * Drives the mail sender against servers that misbehave and checks how each send ends, how long it
 * takes and what its error says. A script of expected commands and prepared replies is played by a
 * peer; send_to runs one send against it and turns success or MailError into an Outcome, and the
 * recorded client lines are then compared with the table row. Further tests cover connecting: a
 * silent address must give way to the next one, and an overlong host name must stop the send
 * during TLS setup.
 */
#include "mail/emailer.hpp"
#include "mail/mail_message.hpp"
#include "support/scripted_smtp_peer.hpp"
#include "support/smtp_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellomar {
namespace {

using pellomar::testing::ScriptedSmtpPeer;
using pellomar::testing::smtp_greeting;
using pellomar::testing::SmtpPeer;
using pellomar::testing::SmtpStep;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "bot@example.com";
// The error texts are searched for this value, so it must not occur in a scripted reply except
// where a row echoes it on purpose.
constexpr const char* kPassword = "s3cret-Pa55";

using Script = std::vector<SmtpStep>;

// Takes its left side by value and appends to that copy, so greeting, login and delivery parts can
// be chained in the order they are played.
Script operator+(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// From a successful login to the message accepted and the goodbye.
Script delivery() {
    using S = SmtpStep;
    // AUTH is matched without a mechanism, so this part fits whichever one the client picks.
    // S::data() sits between the 354 and the 250, where the client sends the message itself.
    return {S::expect("AUTH"), S::send("235 2.7.0 ok\r\n"), S::expect("MAIL"), S::send("250 ok\r\n"),
            S::expect("RCPT"), S::send("250 ok\r\n"),       S::expect("DATA"), S::send("354 go on\r\n"),
            S::data(),         S::send("250 queued\r\n"),   S::expect("QUIT"), S::send("221 bye\r\n")};
}

// The error stays empty after a success, while the time is filled in either way.
struct Outcome {
    bool ok = false;
    std::string error;
    double seconds = 0.0;
};

// Makes one complete send and measures it. A MailError becomes the outcome's text; another
// exception would pass through and fail the test.
Outcome send_to(const ScriptedSmtpPeer& peer, bool secure, double timeout_s) {
    EmailSender sender("localhost", peer.port(), secure, kUser, kPassword, "alice@example.com");
    // The peer's own CA file lets its certificate pass the check under the name localhost.
    sender.ca_file = peer.ca_file();
    sender.timeout_s = timeout_s;
    Outcome out;
    // A steady clock, so that a change of the system time during the send cannot distort the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    try {
        sender.send("Subject", "Body\n");
        out.ok = true;
    } catch (const MailError& e) {
        out.error = e.what();
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// Searching backwards from position 0 can match at the very start only, so a prefix found later in
// a line does not count.
std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Servers that misbehave: every row states how the send ends and what its message says.
TEST(EmailHostileServer, EachDialogueEndsAsItMust) {
    using S = SmtpStep;
    // AUTH PLAIN sends NUL, user, NUL, password as one base64 text. The first NUL is built as a
    // string of length 1, because a literal "\0" would be taken as empty.
    const std::string plain_blob = mail::base64_encode(std::string(1, '\0') + kUser + '\0' + kPassword);
    // AUTH LOGIN sends the password as a base64 line of its own, so this form has to be masked as
    // well.
    const std::string login_secret = mail::base64_encode(kPassword);

    struct Row {
        std::string name;
        bool secure;
        Script script;
        bool ok;
        std::string message;    // part of the error (unused when ok)
        // With the time-out of 1 s used below, "220 slow server" would take 17 bytes times 0.5 s,
        // or 8.5 s, if each byte started the wait anew; it must end within 2.5 s. Likewise two
        // pauses of 0.6 s are each short enough but add up to 1.2 s, past the time-out.
        double max_seconds;     // the send ends within this
        // Shows at which stage the client gave up: EHLO after a bad greeting, AUTH when TLS was
        // refused, MAIL when the login failed.
        std::string never_sent; // a command the client must not have sent ("" for none)
        // A 421 ends the login after one try, while a 535 to PLAIN is followed by LOGIN and makes
        // two.
        std::size_t auth_tries; // AUTH commands the server saw
    };
    // In the first row "250 injected" arrives unencrypted right behind the 220. If it were kept,
    // it would be taken as the reply to the EHLO sent inside TLS and would offer no login. The row
    // therefore expects a full delivery with one AUTH.
    const std::vector<Row> rows = {
        {"bytes injected after the 220 to STARTTLS are not read as the server's", false,
         Script{S::send("220 scripted ESMTP\r\n"), S::expect("EHLO"), S::send("250-scripted\r\n250 STARTTLS\r\n"),
                S::expect("STARTTLS"), S::send("220 go ahead\r\n250 injected\r\n"), S::tls(), S::expect("EHLO"),
                S::send("250-scripted\r\n250 AUTH PLAIN\r\n")} +
             delivery(),
         true, "", 5.0, "", 1},
        {"garbage greeting",
         false,
         {S::send("HELLO, I am no mail server\r\n")},
         false,
         "malformed reply: HELLO, I am no mail server",
         5.0,
         "EHLO",
         0},
        {"endless line", false, {S::flood(std::string(4096, 'x'))}, false, "reply line too long", 5.0, "EHLO", 0},
        {"thousands of continuation lines",
         false,
         {S::flood("220-and more\r\n")},
         false,
         "SMTP reply too long",
         5.0,
         "EHLO",
         0},
        {"one byte every half second", false, {S::drip("220 slow server\r\n", 0.5)}, false, "time-out", 2.5, "EHLO", 0},
        // The time-out holds for a whole reply: lines that each come just in time do not stretch it.
        {"a reply whose lines each come just inside the time-out", false,
         Script{S::send("220-slow\r\n"), S::pause(0.6), S::send("220-slower\r\n"), S::pause(0.6),
                S::send("220 slowest\r\n"), S::expect("EHLO"), S::send("250-scripted\r\n250 STARTTLS\r\n"),
                S::expect("STARTTLS"), S::send("220 go ahead\r\n"), S::tls(), S::expect("EHLO"),
                S::send("250-scripted\r\n250 AUTH PLAIN\r\n")} +
             delivery(),
         false, "time-out", 1.5, "EHLO", 0},
        {"454 to STARTTLS",
         false,
         {S::send("220 scripted ESMTP\r\n"), S::expect("EHLO"), S::send("250-scripted\r\n250 STARTTLS\r\n"),
          S::expect("STARTTLS"), S::send("454 4.7.0 TLS not available\r\n")},
         false,
         "SMTP STARTTLS refused: 454 4.7.0 TLS not available",
         5.0,
         "AUTH",
         0},
        {"421 during AUTH ends the login without trying the next mechanism", true,
         smtp_greeting(true) + Script{S::expect("AUTH PLAIN"), S::send("421 4.3.2 shutting down\r\n")}, false,
         "SMTP AUTH failed: 421 4.3.2 shutting down (tried PLAIN)", 5.0, "MAIL", 1},
        {"end of DATA refused", true,
         smtp_greeting(true) + Script{S::expect("AUTH"), S::send("235 ok\r\n"), S::expect("MAIL"),
                                      S::send("250 ok\r\n"), S::expect("RCPT"), S::send("250 ok\r\n"),
                                      S::expect("DATA"), S::send("354 go on\r\n"), S::data(),
                                      S::send("554 5.7.1 rejected as spam\r\n")},
         false, "SMTP message refused: 554 5.7.1 rejected as spam", 5.0, "", 1},
        {"credentials echoed in the server's errors come out masked", true,
         smtp_greeting(true) +
             Script{S::expect("AUTH PLAIN"), S::send("535 5.7.8 " + plain_blob + " is wrong\r\n"),
                    S::expect("AUTH LOGIN"), S::send("334 VXNlcm5hbWU6\r\n"), S::expect(""),
                    S::send("334 UGFzc3dvcmQ6\r\n"), S::expect(""),
                    S::send("535 5.7.8 password " + std::string(kPassword) + " (" + login_secret + ") refused\r\n")},
         false, "SMTP AUTH failed: 535 5.7.8 password *** (***) refused (tried PLAIN, LOGIN)", 5.0, "MAIL", 2},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh peer for each row, so no connection or recorded line carries over from the row
        // before.
        ScriptedSmtpPeer peer(row.script);
        const Outcome out = send_to(peer, row.secure, 1.0);
        peer.finish();
        const std::vector<std::string> lines = peer.lines();
        EXPECT_EQ(out.ok, row.ok) << out.error;
        if (!row.ok) {
            EXPECT_THAT(out.error, HasSubstr(row.message));
        }
        // Checked for all rows, whatever message they expect: neither the plain password nor
        // either of its encoded forms may show up.
        EXPECT_THAT(out.error, Not(HasSubstr(kPassword)));
        EXPECT_THAT(out.error, Not(HasSubstr(plain_blob)));
        EXPECT_THAT(out.error, Not(HasSubstr(login_secret)));
        EXPECT_LT(out.seconds, row.max_seconds);
        if (!row.never_sent.empty()) {
            EXPECT_EQ(count_starting(lines, row.never_sent), 0u);
        }
        EXPECT_EQ(count_starting(lines, "AUTH"), row.auth_tries);
    }
}

// A listening port on another loopback address whose accept queue is full: connection attempts to it are
// dropped without an answer, as on a network that silently drops a whole address family.
class BlackHole {
public:
    // Binds the given port on the given address and fills its queue. If binding or listening
    // fails, or all eight attempts are answered, the object stays not silent and the test using it
    // has to skip.
    BlackHole(const char* address, int port) {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // A backlog of 0 asks for the shortest queue, so few connections are needed to fill it.
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listener, 0) != 0)
            return;
        // Fill the queue until a connection attempt goes unanswered.
        for (int i = 0; i < 8; ++i) {
            // Made non-blocking below, so that connect returns at once and the wait can be limited
            // by poll.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            // Kept open until the destructor runs, because closing it could free its place in the
            // queue.
            _fillers.push_back(fd);
            // Connected at once, so this attempt took a place and the next one is tried.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
            pollfd p{fd, POLLOUT, 0};
            // The socket turns writable or reports an error once the attempt is decided. Nothing
            // within 200 ms means that it was dropped, which is the state wanted.
            if (::poll(&p, 1, 200) == 0) {
                _silent = true;
                return;
            }
        }
    }
    ~BlackHole() {
        for (const int fd : _fillers)
            ::close(fd);
        if (_listener >= 0) ::close(_listener);
    }
    // The object owns its descriptors, and a copy would close the same numbers a second time.
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    bool silent() const { return _silent; }

private:
    int _listener = -1;
    std::vector<int> _fillers;
    bool _silent = false;
};

TEST(EmailConnect, AnAddressThatTimesOutGivesWayToTheNextOne) {
    // Comes first because the silent listener must use the same port on its own address.
    SmtpPeer peer; // on 127.0.0.1
    const BlackHole hole("127.0.0.2", peer.port());
    if (!hole.silent()) GTEST_SKIP() << "this system answers every connection attempt on 127.0.0.2";

    EmailSender sender("localhost", peer.port(), true, peer.options().user, peer.options().password,
                       "alice@example.com");
    sender.ca_file = peer.ca_file();
    sender.timeout_s = 0.5;
    // Tried in this order in place of a name lookup. The host name remains localhost, which the
    // certificate is checked against.
    sender.resolved_addresses = {"127.0.0.2", "127.0.0.1"};
    const auto start = std::chrono::steady_clock::now();
    sender.send("Hello", "Body");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.5); // the first address had its whole time-out
    EXPECT_EQ(peer.messages().size(), 1u);

    // Every address silent: the error names each with its own time-out.
    sender.resolved_addresses = {"127.0.0.2", "127.0.0.2"};
    try {
        sender.send("Hello", "Body");
        ADD_FAILURE() << "the send went through";
    } catch (const MailError& e) {
        EXPECT_THAT(e.what(), HasSubstr("127.0.0.2: timed out after 0.5 s; 127.0.0.2: timed out after 0.5 s"));
    }
}

// A name the handshake cannot carry (longer than 255 bytes) ends the send before any certificate is
// looked at, instead of going on without the name check set up.
TEST(EmailConnect, AHostNameTheHandshakeCannotCarryFailsTheSend) {
    SmtpPeer peer;
    // 250 letters and the 12 characters of ".example.com" make 262, which is over the limit of
    // 255.
    EmailSender sender(std::string(250, 'a') + ".example.com", peer.port(), true, peer.options().user,
                       peer.options().password, "alice@example.com");
    sender.ca_file = peer.ca_file();
    sender.timeout_s = 2.0;
    // With the address given, the overlong name needs no lookup, which could fail first and hide
    // the error tested here.
    sender.resolved_addresses = {"127.0.0.1"};
    try {
        sender.send("Hello", "Body");
        ADD_FAILURE() << "the send went through";
    } catch (const MailError& e) {
        EXPECT_THAT(e.what(), HasSubstr("TLS setup failed: cannot name"));
    }
    // Stopping during TLS setup means that no message got through to the peer.
    EXPECT_TRUE(peer.messages().empty());
}

} // namespace
} // namespace pellomar
