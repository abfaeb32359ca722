/*
 * Checks how EmailSender::send talks to a server: connection, TLS, login, recipients, data and
 * quitting, and what error comes out when a step fails. Each test sets up an SmtpPeer with the
 * behaviour it needs, sends once or more through a matching sender, then reads the peer's record
 * of commands, logins and messages. Failing sends go through send_error(), so that the text of the
 * MailError can be checked too. Tests that need no special behaviour share one peer, whose record
 * is emptied whenever shared_peer() is called.
 */
#include "mail/emailer.hpp"
#include "support/smtp_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellomar {
namespace {

using pellomar::testing::SilentListener;
using pellomar::testing::SmtpPeer;
using pellomar::testing::SmtpPeerOptions;
using pellomar::testing::SmtpTls;
using pellomar::testing::TestCertificates;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Takes login, port and authority file from the peer, so a test changes just the one setting it is
// about. Only implicit TLS gives secure = true; a peer with STARTTLS or without TLS gives false.
EmailSender sender_for(const SmtpPeer& peer, const std::string& to = "alice@example.com",
                       const std::string& host = "localhost") {
    EmailSender s(host, peer.port(), peer.options().tls == SmtpTls::implicit, peer.options().user,
                  peer.options().password, to);
    s.ca_file = peer.ca_file();
    s.timeout_s = 5.0;
    return s;
}

// The error of a send that must fail; a send that returns fails the test.
std::string send_error(const EmailSender& s, const std::string& subject = "Subject", const std::string& body = "Body") {
    try {
        s.send(subject, body);
    } catch (const MailError& e) {
        return e.what();
    }
    // The failure is recorded without ending the test; the empty text returned then fails the
    // caller's text check as well.
    ADD_FAILURE() << "send did not fail";
    return {};
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

SmtpPeerOptions with_tls(SmtpTls tls) {
    SmtpPeerOptions o;
    o.tls = tls;
    return o;
}

// One implicit-TLS peer for the tests that need no special server behaviour; it refuses two addresses.
SmtpPeerOptions refusing_two_addresses() {
    SmtpPeerOptions o;
    o.refuse_recipients = {"refused@example.com", "blocked@example.com"};
    return o;
}

// The options count only when the peer is built, at the first call. Waiting before clearing keeps
// the end of the previous connection out of the new record, which matters to tests that compare
// exact command lists and connection counts.
SmtpPeer& shared_peer() {
    static SmtpPeer peer(refusing_two_addresses());
    EXPECT_TRUE(peer.wait_until_disconnected());
    peer.clear_events();
    return peer;
}

TEST(EmailSend, ImplicitTlsDeliversOverOneVerifiedConnectionAndQuits) {
    SmtpPeer& peer = shared_peer();
    sender_for(peer, "alice@example.com").send("Hello", "Body text\n");

    EXPECT_EQ(peer.connections(), 1);
    // There is one EHLO and no STARTTLS, because the connection is encrypted before the first
    // command.
    EXPECT_THAT(peer.command_verbs(), ElementsAre("EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"));
    for (const auto& c : peer.commands())
        EXPECT_TRUE(c.tls) << c.verb;
    // Fatal, because the next lines read the first entry.
    ASSERT_EQ(peer.logins().size(), 1u);
    EXPECT_TRUE(peer.logins()[0].ok);
    EXPECT_EQ(peer.logins()[0].login, "bot@example.com");

    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, "bot@example.com");
    EXPECT_THAT(messages[0].rcpt_tos, ElementsAre("alice@example.com"));
    EXPECT_EQ(messages[0].body, "Body text\n");
    // The client must really close the connection after QUIT, not just send the command.
    EXPECT_TRUE(peer.wait_until_disconnected());
}

TEST(EmailSend, StartTlsUpgradesBeforeTheSecondEhloAndTheLogin) {
    // Needs its own peer, since the shared one speaks implicit TLS.
    SmtpPeer peer(with_tls(SmtpTls::starttls));
    // An address literal as host: the certificate is checked against the IP, not a DNS name.
    sender_for(peer, "alice@example.com", "127.0.0.1").send("Hello", "Body");

    const auto commands = peer.commands();
    ASSERT_GE(commands.size(), 4u);
    // The second EHLO is needed because SMTP discards what the server announced before the
    // upgrade, including its login mechanisms.
    EXPECT_THAT(peer.command_verbs(), ElementsAre("EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"));
    // The commands up to and including STARTTLS travel in plain text; the loop below requires TLS
    // for the rest, AUTH among them.
    EXPECT_FALSE(commands[0].tls);
    EXPECT_FALSE(commands[1].tls);
    for (std::size_t i = 2; i < commands.size(); ++i)
        EXPECT_TRUE(commands[i].tls) << commands[i].verb;
    EXPECT_EQ(peer.messages().size(), 1u);
}

TEST(EmailSend, ServerWithoutStartTlsFailsBeforeAnyCredentialIsSent) {
    // This peer does not offer STARTTLS, so the sender has to give up instead of logging in over
    // the plain connection.
    SmtpPeer peer(with_tls(SmtpTls::none));
    EmailSender s = sender_for(peer);
    s.secure = false;
    EXPECT_THAT(send_error(s), HasSubstr("STARTTLS"));
    // The list ends right after EHLO with an orderly QUIT: no AUTH, and no STARTTLS sent on the
    // off chance.
    EXPECT_THAT(peer.command_verbs(), ElementsAre("EHLO", "QUIT"));
    EXPECT_THAT(peer.logins(), IsEmpty());
    EXPECT_TRUE(peer.wait_until_disconnected());
}

TEST(EmailSend, LoginUsesThePreferredOfferedMechanismAndFallsBackWhenRefused) {
    struct Case {
        std::vector<std::string> offered;
        std::vector<std::string> refused;
        std::vector<std::string> tried;
    };
    // The sender's own order is CRAM-MD5, PLAIN, LOGIN, whatever order the server lists. In the
    // second case CRAM-MD5 is refused, PLAIN follows and succeeds, and LOGIN is not tried. XOAUTH2
    // is passed over although it is listed first.
    const std::vector<Case> cases = {
        {{"LOGIN", "PLAIN", "CRAM-MD5"}, {}, {"CRAM-MD5"}},
        {{"CRAM-MD5", "PLAIN", "LOGIN"}, {"CRAM-MD5"}, {"CRAM-MD5", "PLAIN"}},
        {{"CRAM-MD5", "PLAIN", "LOGIN"}, {"CRAM-MD5", "PLAIN"}, {"CRAM-MD5", "PLAIN", "LOGIN"}},
        {{"LOGIN", "PLAIN"}, {}, {"PLAIN"}},
        {{"XOAUTH2", "LOGIN"}, {}, {"LOGIN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offered) + " refusing " + ::testing::PrintToString(c.refused));
        SmtpPeerOptions o;
        o.auth_mechanisms = c.offered;
        o.refuse_mechanisms = c.refused;
        SmtpPeer peer(o);
        sender_for(peer).send("Hello", "Body");
        // The whole list is compared, so an attempt after the successful one would fail as well.
        EXPECT_EQ(peer.auth_tried(), c.tried);
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(peer.logins().empty());
        EXPECT_TRUE(peer.logins().back().ok); // the password reached the server intact in that mechanism
        EXPECT_EQ(peer.messages().size(), 1u);
    }
}

TEST(EmailSend, RefusedLoginFailsWithTheServerReplyAndNeverShowsThePassword) {
    SmtpPeer& peer = shared_peer();
    EmailSender s = sender_for(peer);
    // Changed on the sender only; the peer still expects the password from its options.
    s.password = "Wr0ng-Secret-Value";
    const std::string error = send_error(s);

    EXPECT_THAT(error, AllOf(HasSubstr("AUTH"), HasSubstr("535")));
    EXPECT_THAT(error, Not(HasSubstr("Wr0ng-Secret-Value")));
    EXPECT_THAT(error, Not(HasSubstr("V3KzdssoL2TlckA1LECfkBJr"))); // the password in base64 (LOGIN)
    // A wrong password is refused in every mechanism, so the sender goes through its full order
    // before it fails.
    EXPECT_THAT(peer.auth_tried(), ElementsAre("CRAM-MD5", "PLAIN", "LOGIN"));
    // After a failed login the sender must not start a mail, but it still takes its leave with
    // QUIT.
    EXPECT_FALSE(contains(peer.command_verbs(), "MAIL"));
    EXPECT_EQ(peer.command_verbs().back(), "QUIT");
    EXPECT_TRUE(peer.wait_until_disconnected());
}

TEST(EmailSend, ServerWithoutUsableLoginMechanismFails) {
    // First a server that offers no mechanism, then one whose sole mechanism the sender does not
    // use; both must end before an AUTH command is sent.
    for (const std::vector<std::string>& offered : {std::vector<std::string>{}, std::vector<std::string>{"XOAUTH2"}}) {
        SCOPED_TRACE(::testing::PrintToString(offered));
        SmtpPeerOptions o;
        o.auth_mechanisms = offered;
        SmtpPeer peer(o);
        EXPECT_THAT(send_error(sender_for(peer)), HasSubstr("AUTH"));
        EXPECT_THAT(peer.auth_tried(), IsEmpty());
        EXPECT_THAT(peer.messages(), IsEmpty());
    }
}

TEST(EmailSend, EveryAddressOfTheToHeaderIsARecipientAndSomeMayBeRefused) {
    SmtpPeer& peer = shared_peer();
    // One refused address does not make send() fail, as long as another is accepted.
    sender_for(peer, "Alice <alice@example.com>, refused@example.com,bob@example.com").send("Hi", "Body");

    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0].rcpt_tos, ElementsAre("alice@example.com", "bob@example.com"));
    // The header keeps the refused address too, because it shows the list as set and not the
    // server's answers. The missing blank after the second comma is filled in.
    EXPECT_EQ(messages[0].header("To"), "Alice <alice@example.com>, refused@example.com, bob@example.com");
}

TEST(EmailSend, AllRecipientsRefusedFailsWithTheirReplies) {
    SmtpPeer& peer = shared_peer();
    // Both are addresses that shared_peer() was built to refuse.
    const std::string error = send_error(sender_for(peer, "refused@example.com, blocked@example.com"));

    // The error must name both addresses, not just the last one refused.
    EXPECT_THAT(error, AllOf(HasSubstr("550"), HasSubstr("refused@example.com"), HasSubstr("blocked@example.com")));
    EXPECT_THAT(peer.messages(), IsEmpty());
    // With no accepted recipient the sender must stop before DATA.
    EXPECT_FALSE(contains(peer.command_verbs(), "DATA"));
    EXPECT_EQ(peer.command_verbs().back(), "QUIT");
}

TEST(EmailSend, EmptyRecipientFailsAtTheRecipientStep) {
    SmtpPeer& peer = shared_peer();
    const std::string error = send_error(sender_for(peer, ""));

    EXPECT_THAT(error, HasSubstr("recipient"));
    // The login has taken place, so the failure belongs to the recipient step and not to an
    // earlier one. No RCPT follows, since an empty list yields no address to offer.
    EXPECT_TRUE(contains(peer.command_verbs(), "AUTH"));
    EXPECT_FALSE(contains(peer.command_verbs(), "RCPT"));
    EXPECT_THAT(peer.messages(), IsEmpty());
}

TEST(EmailSend, ServerClosingTheConnectionEarlyFails) {
    // Three stages of the session: on connecting, at the first command and when the text is due.
    // The caller sees the same wording for each of them.
    for (const char* point : {"CONNECT", "EHLO", "DATA"}) {
        SCOPED_TRACE(point);
        SmtpPeerOptions o;
        o.close_on = point;
        SmtpPeer peer(o);
        EXPECT_THAT(send_error(sender_for(peer)), HasSubstr("closed the connection"));
        EXPECT_THAT(peer.messages(), IsEmpty());
    }
}

TEST(EmailSend, UnreachablePortFailsWithTheConnectionError) {
    // Nothing listens on this port, so the system refuses the connection at once and neither the
    // time-out nor the certificate comes into play.
    EmailSender s("127.0.0.1", pellomar::testing::unused_loopback_port(), true, "bot@example.com", "pw",
                  "alice@example.com");
    EXPECT_THAT(send_error(s), HasSubstr("refused"));
}

TEST(EmailSend, EmptyHostFailsWithoutAnyConnection) {
    SmtpPeer& peer = shared_peer();
    // The host is blanks only, and the custom provider has no preset host to put in its place.
    const json settings = {{"email_provider", "custom"},     {"smtp_host", "   "}, {"smtp_port", peer.port()},
                           {"smtp_user", "bot@example.com"}, {"smtp_pass", "pw"},  {"mail_to", "alice@example.com"}};
    // Building the sender does not fail on the empty host; the error comes from send().
    EmailSender s = EmailSender::from_settings(settings);
    s.ca_file = peer.ca_file();
    EXPECT_THAT(send_error(s), HasSubstr("host"));
    // The port is that of a live peer, so a connection tried in spite of the empty host could show
    // up here.
    EXPECT_EQ(peer.connections(), 0);
}

TEST(EmailSend, CertificateForAnotherHostIsRefusedInBothTlsModes) {
    for (SmtpTls tls : {SmtpTls::implicit, SmtpTls::starttls}) {
        SCOPED_TRACE(tls == SmtpTls::implicit ? "implicit" : "starttls");
        SmtpPeerOptions o;
        o.tls = tls;
        // The sender connects to localhost, a name this certificate does not cover, although the
        // authority is the accepted one.
        o.cert_names = {"mail.example.org"};
        SmtpPeer peer(o);
        EXPECT_THAT(send_error(sender_for(peer)), HasSubstr("certificate"));
        EXPECT_FALSE(contains(peer.command_verbs(), "AUTH"));
        // With STARTTLS the peer may have seen plain commands before the handshake. No command may
        // come after it, hence none marked as TLS.
        for (const auto& c : peer.commands())
            EXPECT_FALSE(c.tls) << c.verb;
    }
}

// A host given as an address is matched against the addresses in the certificate, not its names: a
// certificate of the trusted authority for any other address or only for a name is refused.
TEST(EmailSend, AnAddressAsHostNeedsACertificateForThatAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> cert_names;
        bool accepted;
    };
    // The second case shows that being a loopback address is not enough. The third has the name
    // that suits a sender connecting to localhost, but here the host is given as 127.0.0.1.
    const std::vector<Case> cases = {
        {"certificate for 127.0.0.1", {"127.0.0.1"}, true},
        {"certificate for another address", {"127.0.0.2"}, false},
        {"certificate for a host name only", {"localhost"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions o;
        o.cert_names = c.cert_names;
        // The certificate names are part of the options, so each case needs its own peer.
        SmtpPeer peer(o);
        const EmailSender s = sender_for(peer, "alice@example.com", "127.0.0.1");
        if (c.accepted) {
            EXPECT_NO_THROW(s.send("Hello", "Body"));
            EXPECT_EQ(peer.messages().size(), 1u);
            continue;
        }
        EXPECT_THAT(send_error(s), HasSubstr("TLS certificate of 127.0.0.1 not accepted"));
        // TLS comes first on this peer, so a refused certificate leaves the command list empty,
        // without even an EHLO.
        EXPECT_THAT(peer.command_verbs(), IsEmpty());
        EXPECT_EQ(peer.messages().size(), 0u);
    }
}

TEST(EmailSend, CertificateFromAnUntrustedAuthorityIsRefused) {
    SmtpPeer& peer = shared_peer();
    // A second, unrelated test authority: the peer's certificate fits the host name but was not
    // issued by this one.
    const TestCertificates other;
    for (const std::string& ca : {other.ca_file(), std::string()}) {
        SCOPED_TRACE(ca.empty() ? "system authorities only" : "another test authority");
        EmailSender s = sender_for(peer);
        s.ca_file = ca;
        EXPECT_THAT(send_error(s), HasSubstr("certificate"));
    }
    // Read after both attempts, so neither of them got as far as a command.
    EXPECT_THAT(peer.commands(), IsEmpty());
}

TEST(EmailSend, SilentServerFailsAfterTheTimeOut) {
    SmtpPeerOptions stall;
    // The peer goes through greeting and login normally and falls silent at MAIL, so one case
    // waits for a reply and the other for the handshake.
    stall.stall_on = "MAIL";
    SmtpPeer stalling(stall);
    const SilentListener silent; // takes the TCP connection, never answers the TLS handshake

    struct Case {
        const char* name;
        EmailSender sender;
    };
    EmailSender handshake("127.0.0.1", silent.port(), true, "bot@example.com", "pw", "alice@example.com");
    const std::vector<Case> cases = {{"no reply to MAIL", sender_for(stalling)}, {"no TLS handshake", handshake}};
    // Copied on purpose: the list is const, and the time-out of each sender is changed below.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.sender.timeout_s = 0.3;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THAT(send_error(c.sender), HasSubstr("time-out"));
        // The bound is loose enough for a slow machine, yet below the 5 seconds that sender_for()
        // sets, so a sender that ignored the 0.3 would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// Port 0 means the usual port of the connection kind. Nothing listens on those ports here, so the
// connection error names the port that was tried.
TEST(EmailSend, PortZeroMeansTheDefaultPortOfTheConnectionKind) {
    for (const auto& [secure, port] : {std::pair{true, 465}, std::pair{false, 25}}) {
        SCOPED_TRACE(port);
        // Tries the port first, because a mail server running on the test machine would make the
        // send go further than the connection and change the error.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool listening = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        // Skipping returns from the whole test, so a listener on 465 also leaves 25 unchecked.
        if (listening) GTEST_SKIP() << "a local server listens on port " << port;

        EmailSender s("127.0.0.1", 0, secure, "bot@example.com", "pw", "alice@example.com");
        // The sender was given port 0, so a 465 or 25 in the error can come only from the default
        // it chose.
        EXPECT_THAT(send_error(s), HasSubstr("127.0.0.1:" + std::to_string(port)));
    }
}

} // namespace
} // namespace pellomar
