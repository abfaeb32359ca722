/*
 * Checks the text of a mail: its headers, their folding and encoding, the body's transfer encoding
 * and the envelope addresses. Several tests send through an SmtpPeer with deliver() and compare
 * both the parsed message and its raw bytes, while others call mail::build_message or
 * mail::split_addresses directly and need no connection. The delivering tests share one peer, so
 * peer() has to empty its record before the next send, or deliver() would count messages of an
 * earlier test. The raw helpers expect CRLF line ends, as they come in a built or received
 * message.
 */
#include "mail/emailer.hpp"
#include "mail/mail_message.hpp"
#include "support/smtp_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace pellomar {
namespace {

using pellomar::testing::SmtpPeer;
using pellomar::testing::SmtpReceivedMessage;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One peer lives for the whole test program. The wait comes before the clearing, because a
// connection still closing down could otherwise add its last events to the record of the next
// test.
SmtpPeer& peer() {
    static SmtpPeer shared;
    EXPECT_TRUE(shared.wait_until_disconnected());
    shared.clear_events();
    return shared;
}

// Sends through the peer and returns the one message it received, as Python's email package reads it.
SmtpReceivedMessage deliver(const std::string& subject, const std::string& body,
                            const std::string& to = "alice@example.com") {
    SmtpPeer& p = peer();
    EmailSender s("localhost", p.port(), true, p.options().user, p.options().password, to);
    // The peer's certificate comes from a test authority, so the sender has to be told to accept
    // that one.
    s.ca_file = p.ca_file();
    s.timeout_s = 5.0;
    s.send(subject, body);
    const auto messages = p.messages();
    // A fatal gtest assertion works only in a function returning void, so a wrong count is thrown
    // instead; gtest reports the exception as a failure of the calling test.
    if (messages.size() != 1) throw std::runtime_error("expected one message, got " + std::to_string(messages.size()));
    return messages[0];
}

// Cuts at CRLF only, so a bare line feed stays inside its line and still counts in the length
// checks. For "a\r\nb\r\n" start moves from 0 to 3 to 6, which is the size; text after the last
// CRLF would leave start short of it and fail the check. Empty data gives no lines.
std::vector<std::string> raw_lines(const std::string& data) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t eol = data.find("\r\n"); eol != std::string::npos; eol = data.find("\r\n", start)) {
        lines.push_back(data.substr(start, eol - start));
        start = eol + 2;
    }
    EXPECT_EQ(start, data.size()) << "data does not end with CRLF";
    return lines;
}

// The + 2 keeps the CRLF of the last header, which raw_lines() needs to find its input properly
// ended. The data must contain the blank line that closes the headers.
std::string raw_header_block(const std::string& data) {
    return data.substr(0, data.find("\r\n\r\n") + 2);
}

bool all_ascii(const std::string& s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as below 0x80.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Subject, display name and body all hold non-ASCII text, so three different places have to be
// encoded and read back unchanged.
TEST(EmailMessage, HeadersComeInOrderWithEncodedWordsAndNothingElse) {
    const std::string subject = "Test email — Pellomar Rundel ✅";
    const std::string body = "Ciao, città!\nSeconda riga\n";
    const SmtpReceivedMessage m = deliver(subject, body, "Zoë Müller <alice@example.com>, bob@example.com");

    // ElementsAre fixes the order and also fails on an extra or a missing header.
    EXPECT_THAT(m.header_names(),
                ElementsAre("Subject", "From", "To", "Content-Type", "MIME-Version", "Content-Transfer-Encoding"));
    EXPECT_EQ(m.header("Subject"), subject);
    EXPECT_EQ(m.header("From"), "bot@example.com");
    EXPECT_EQ(m.header("To"), "Zoë Müller <alice@example.com>, bob@example.com");
    EXPECT_EQ(m.header("Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(m.header("MIME-Version"), "1.0");
    // Either encoding will do, since the decoded body is compared separately.
    EXPECT_THAT(m.header("Content-Transfer-Encoding"), AnyOf("base64", "quoted-printable"));
    EXPECT_TRUE(m.body_decoded);
    EXPECT_EQ(m.body, body);
    EXPECT_THAT(m.defects, IsEmpty());
    // The envelope carries bare addresses; the display name appears in the To header alone.
    EXPECT_THAT(m.rcpt_tos, ElementsAre("alice@example.com", "bob@example.com"));

    EXPECT_TRUE(all_ascii(m.data));
    EXPECT_THAT(raw_header_block(m.data), HasSubstr("Subject: =?utf-8?"));
    // The 78 characters are counted without the CRLF, which raw_lines() has already removed.
    for (const std::string& line : raw_lines(m.data))
        EXPECT_LE(line.size(), 78u) << line;
}

TEST(EmailMessage, ShortAsciiBodyGoesAs7bitAndLinesStartingWithADotSurvive) {
    // A lone "." would end the data early and ".x" would lose its dot without dot-stuffing.
    const std::string body = "First line\n.\n.hidden start\n..two dots\r\nlast";
    const SmtpReceivedMessage m = deliver("Plain subject", body);

    EXPECT_EQ(m.header("Content-Transfer-Encoding"), "7bit");
    // The parsed body has one kind of line break, and the unfinished last line has gained an
    // ending.
    EXPECT_EQ(m.body, "First line\n.\n.hidden start\n..two dots\nlast\n");
    // rfind with position 0 can match only at the very start, so this is a starts-with test:
    // Subject is the first header.
    EXPECT_EQ(m.data.rfind("Subject: Plain subject\r\n", 0), 0u);
    // The peer's data has the stuffed dots already removed, so each line has as many dots as in
    // the input.
    EXPECT_THAT(m.data, HasSubstr("\r\n\r\nFirst line\r\n.\r\n.hidden start\r\n..two dots\r\nlast\r\n"));
    EXPECT_THAT(m.defects, IsEmpty());
}

TEST(EmailMessage, BodyThatIsNotShortLinedAsciiIsEncodedAndArrivesUnchanged) {
    struct Case {
        const char* name;
        std::string body;
        bool seven_bit;
    };
    // The first two cases stand on either side of the limit: a pure ASCII line of 78 characters
    // still goes as 7bit, one of 79 makes the whole body encoded. The last two are short but not
    // ASCII, which is reason enough by itself.
    const std::vector<Case> cases = {
        {"78 characters", std::string(78, 'a') + "\n", true},
        {"79 characters", std::string(79, 'a') + "\n", false},
        {"long line of 2000", std::string(2000, 'b') + "\nshort\n", false},
        {"accented", "perché\n", false},
        {"emoji", "✅ BUY BTCUSDC\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmtpReceivedMessage m = deliver("Body check", c.body);
        if (c.seven_bit)
            EXPECT_EQ(m.header("Content-Transfer-Encoding"), "7bit");
        else
            EXPECT_THAT(m.header("Content-Transfer-Encoding"), AnyOf("base64", "quoted-printable"));
        // Each body ends in one line feed, so it must come back exactly, whichever encoding was
        // chosen.
        EXPECT_EQ(m.body, c.body);
        EXPECT_TRUE(all_ascii(m.data));
        EXPECT_THAT(m.defects, IsEmpty());
    }
}

TEST(EmailMessage, LineBreaksInTheSubjectCannotAddHeaders) {
    // The three breakers are tried apart because a reader may take a lone CR or LF as a line end
    // too.
    for (const char* breaker : {"\r\n", "\n", "\r"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(breaker)));
        const SmtpReceivedMessage m = deliver(std::string("Hello") + breaker + "Bcc: eve@example.com", "Body");
        EXPECT_THAT(m.header_names(), Not(::testing::Contains("Bcc")));
        // The text is kept, not cut off, and CRLF turns into one blank rather than two.
        EXPECT_EQ(m.header("Subject"), "Hello Bcc: eve@example.com");
        // The address in the subject must not reach the envelope either.
        EXPECT_THAT(m.rcpt_tos, ElementsAre("alice@example.com"));
    }
}

// A line break in the sender or in the recipient list would end the From or To header early and make the
// rest a header of its own. The mangled entry sits beside a good address, so that the server accepts the
// mail and there is a delivered message to look at.
TEST(EmailMessage, LineBreaksInTheSenderOrRecipientCannotAddHeaders) {
    const std::string good_user = "bot@example.com";
    const std::string good_to = "alice@example.com";
    struct Case {
        std::string name;
        std::string user;
        std::string to;
        std::string header; // where the mangled text lands
    };
    std::vector<Case> cases;
    // The loop variable is a std::string, not a const char*, because "eve" + breaker would not
    // compile with two plain character pointers.
    for (const std::string breaker : {"\r\n", "\n", "\r"}) {
        const std::string mangled = "eve" + breaker + "Bcc: mallory@example.com";
        const std::string shown = ::testing::PrintToString(breaker);
        cases.push_back({"sender " + shown, good_user + ", " + mangled, good_to, "From"});
        cases.push_back({"recipient " + shown, good_user, good_to + ", " + mangled, "To"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pellomar::testing::SmtpPeerOptions options;
        options.user = c.user; // the login is the sender setting as it stands
        // The shared peer cannot serve here, because the accepted login is set in the options and
        // differs between the cases.
        SmtpPeer p(options);
        EmailSender s("localhost", p.port(), true, c.user, p.options().password, c.to);
        s.ca_file = p.ca_file();
        s.timeout_s = 5.0;
        EXPECT_NO_THROW(s.send("Subject", "Body"));

        const auto messages = p.messages();
        // Fatal, because messages[0] below would read past the end of an empty list.
        ASSERT_EQ(messages.size(), 1u) << "nothing to check without a delivered message";
        const SmtpReceivedMessage& m = messages[0];
        // A sender setting with several entries gives the envelope its first address only.
        EXPECT_EQ(m.mail_from, good_user);
        EXPECT_THAT(m.rcpt_tos, ElementsAre(good_to)); // the server refuses the mangled entry
        EXPECT_THAT(m.header_names(),
                    ElementsAre("Subject", "From", "To", "Content-Type", "MIME-Version", "Content-Transfer-Encoding"));
        // The whole entry stays on the header's own line.
        std::vector<std::string> carrying;
        for (const std::string& line : raw_lines(raw_header_block(m.data)))
            if (line.find("mallory") != std::string::npos) carrying.push_back(line);
        // The good address that stands before the mangled entry in the header under test.
        const std::string& first = c.header == "From" ? good_user : good_to;
        EXPECT_THAT(carrying, ElementsAre(c.header + ": " + first + ", eve Bcc: mallory@example.com"));
        // Each address of the envelope travels as one command line, the break flattened.
        std::vector<std::string> envelope;
        for (const auto& command : p.commands())
            if (command.verb == "MAIL" || command.verb == "RCPT") envelope.push_back(command.verb + " " + command.arg);
        // A mangled recipient is still offered to the server, as a second RCPT. A mangled sender
        // entry is not, since MAIL takes the first address alone.
        if (c.header == "To")
            EXPECT_THAT(envelope, ElementsAre("MAIL FROM:<bot@example.com>", "RCPT TO:<alice@example.com>",
                                              "RCPT TO:<eve Bcc: mallory@example.com>"));
        else
            EXPECT_THAT(envelope, ElementsAre("MAIL FROM:<bot@example.com>", "RCPT TO:<alice@example.com>"));
    }
}

TEST(EmailMessage, NoneOfTheHeadersASenderMightAddOnItsOwn) {
    // Subject and body are single letters, so a match in the data can come from a header only.
    const std::string data = mail::build_message("S", "bot@example.com", "alice@example.com", "B");
    for (const char* name : {"Date:", "Message-ID:", "X-Mailer:", "Reply-To:"})
        EXPECT_THAT(data, Not(HasSubstr(name)));
}

// Unfolded value of the first header `name` in a built message.
std::string unfolded(const std::string& message, const std::string& name) {
    // The header must be present, since the search result is used without a test.
    const std::size_t start = message.find(name + ": ");
    std::string value;
    std::size_t pos = start + name.size() + 2;
    for (;;) {
        const std::size_t eol = message.find("\r\n", pos);
        value += message.substr(pos, eol - pos);
        pos = eol + 2;
        // A line starting with a blank or tab continues the header. Its blank stays in the value
        // while the CRLF goes: "Subject: ab\r\n cd\r\n" gives "ab cd". At the end of the message
        // message[pos] is the terminating null, which stops the loop as well.
        if (message[pos] != ' ' && message[pos] != '\t') break;
    }
    return value;
}

// Tells whether the text starts and ends on character borders. The top bits of the lead byte give
// the length: for E2 9C 85, E2 >> 4 is 14, so three bytes, and the other two must have the form
// 10xxxxxx. A piece cut after 9C fails because 3 > 2, and one starting at 85 fails because its
// length comes out as 0.
bool whole_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

TEST(EmailMessage, LongSubjectsFoldWithinTheLineLimitAndKeepTheirText) {
    // Comes to 203 characters, too long for two lines of 78, so folding is certain.
    std::string ascii;
    for (int i = 0; i < 30; ++i)
        ascii += "word" + std::to_string(i) + " ";
    ascii += "end";
    // The run of three-byte characters makes it likely that a split by byte count would fall
    // inside a character.
    const std::string accented = "Ordine eseguito — prezzo più alto, perché città ✅✅✅✅✅✅✅✅✅✅✅✅✅✅ " + ascii;

    for (const std::string& subject : {ascii, accented}) {
        SCOPED_TRACE(subject);
        const std::string message = mail::build_message(subject, "bot@example.com", "alice@example.com", "B");
        for (const std::string& line : raw_lines(message.substr(0, message.find("\r\n\r\n") + 2)))
            EXPECT_LE(line.size(), 78u) << line;

        const std::string value = unfolded(message, "Subject");
        if (subject == ascii) {
            // Plain ASCII is folded without encoded words. Equality means that the breaks fall at
            // blanks already there, with none added or lost.
            EXPECT_EQ(value, ascii);
            continue;
        }
        // Every encoded word holds whole characters (a reader decodes each word on its own).
        const std::regex word(R"(=\?utf-8\?B\?([A-Za-z0-9+/=]*)\?=)");
        std::string joined;
        for (auto it = std::sregex_iterator(value.begin(), value.end(), word); it != std::sregex_iterator(); ++it) {
            // The frame "=?utf-8?B?" and "?=" takes 12 of the 75 characters. That leaves 63, so at
            // most 60 of base64, which hold 45 bytes of text.
            EXPECT_LE(it->str().size(), 75u);
            std::string piece;
            ASSERT_TRUE(mail::base64_decode((*it)[1].str(), piece));
            EXPECT_TRUE(whole_utf8(piece)) << it->str();
            joined += piece;
        }
        // Joining the words alone must give the full subject, so no part of it may stand outside
        // an encoded word, not even the ASCII tail.
        EXPECT_EQ(joined, subject);
    }
}

TEST(EmailMessage, EnvelopeAddressesComeFromTheAddressList) {
    // A comma inside quotes does not separate entries, blanks around an address are dropped, and
    // empty entries vanish, so ",, ," adds nothing and an empty list gives no address.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"alice@example.com", {"alice@example.com"}},
        {" alice@example.com ,bob@example.com ", {"alice@example.com", "bob@example.com"}},
        {"Alice <alice@example.com>, \"Doe, John\" <john@example.com>", {"alice@example.com", "john@example.com"}},
        {"alice@example.com,, ,", {"alice@example.com"}},
        {"", {}},
    };
    for (const auto& [list, expected] : cases) {
        SCOPED_TRACE(list);
        EXPECT_EQ(mail::split_addresses(list), expected);
    }
}

} // namespace
} // namespace pellomar
