/*
 * Checks how EmailSender::from_settings turns stored settings into the fields of a sender:
 * provider presets, host, port, TLS choice, login and recipients. No connection is made; the tests
 * read the fields of the sender or expect a MailError. Most pass a JSON object, and the last
 * passes a RuntimeSettings record, which must follow the same rules.
 */
#include "mail/emailer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar {
namespace {

// The three fields that a preset can fill in. A port of 0 is a valid result and means that nothing
// was chosen here; the default port is picked when sending.
struct Resolved {
    std::string host;
    long long port;
    bool secure;
};

// One row of the preset table: the settings as stored and the connection they must lead to.
struct PresetCase {
    const char* name;
    json settings;
    Resolved expected;
};

TEST(EmailSenderFromSettings, AppliesProviderPresetsWithTheirPrecedence) {
    // Host and port prefer the user's own value and fall back to the preset when that is empty, 0
    // or missing, but the TLS choice of a preset cannot be overridden. Yahoo with "
    // relay.example.net " gives that host, trimmed, with the preset's 465 and implicit TLS. The
    // provider is compared without regard to case but is not trimmed, so " gmail" matches no
    // preset and the custom values count.
    const std::vector<PresetCase> cases = {
        {"gmail preset", {{"email_provider", "gmail"}, {"smtp_secure", false}}, {"smtp.gmail.com", 465, true}},
        {"provider case ignored", {{"email_provider", "GMail"}}, {"smtp.gmail.com", 465, true}},
        {"leading blank is no preset",
         {{"email_provider", " gmail"}, {"smtp_host", "mx.example.net"}, {"smtp_port", 2525}, {"smtp_secure", false}},
         {"mx.example.net", 2525, false}},
        {"preset host, own port",
         {{"email_provider", "gmail"}, {"smtp_host", ""}, {"smtp_port", 2525}},
         {"smtp.gmail.com", 2525, true}},
        {"own host wins over preset",
         {{"email_provider", "yahoo"}, {"smtp_host", "  relay.example.net "}},
         {"relay.example.net", 465, true}},
        {"outlook ignores smtp_secure",
         {{"email_provider", "outlook"}, {"smtp_secure", true}},
         {"smtp-mail.outlook.com", 587, false}},
        {"yahoo ignores smtp_secure",
         {{"email_provider", "yahoo"}, {"smtp_secure", false}},
         {"smtp.mail.yahoo.com", 465, true}},
        {"custom starttls, default port",
         {{"email_provider", "custom"}, {"smtp_host", "mx.example.net"}, {"smtp_port", 0}, {"smtp_secure", false}},
         {"mx.example.net", 0, false}},
        {"missing provider and secure mean custom, implicit TLS",
         {{"smtp_host", "mx.example.net"}},
         {"mx.example.net", 0, true}},
        {"empty provider means custom",
         {{"email_provider", ""}, {"smtp_host", "mx.example.net"}, {"smtp_port", 25}},
         {"mx.example.net", 25, true}},
        {"unknown provider uses custom values",
         {{"email_provider", "fastmail"}, {"smtp_secure", false}},
         {"", 0, false}},
        {"empty object", json::object(), {"", 0, true}},
    };
    for (const PresetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const EmailSender s = EmailSender::from_settings(c.settings);
        EXPECT_EQ(s.host, c.expected.host);
        EXPECT_EQ(s.port, c.expected.port);
        EXPECT_EQ(s.secure, c.expected.secure);
    }
}

TEST(EmailSenderFromSettings, ReadsSecureFlagByTruth) {
    // Any text that is not empty counts as true, even "no". An explicit null is false, whereas a
    // missing key means true, as the preset table shows.
    const std::vector<std::pair<json, bool>> cases = {
        {false, false}, {0, false}, {"", false}, {nullptr, false}, {true, true}, {1, true}, {"no", true},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        // The custom provider is needed here, since a preset would hide the flag.
        const json settings = {{"email_provider", "custom"}, {"smtp_host", "h"}, {"smtp_secure", value}};
        EXPECT_EQ(EmailSender::from_settings(settings).secure, expected);
    }
}

TEST(EmailSenderFromSettings, ReadsPortNumbersAndTexts) {
    // Text is trimmed before it is read, and a number with a fraction is cut, not rounded: 465.9
    // gives 465. Empty text and null count as no port.
    const std::vector<std::pair<json, long long>> cases = {
        {"  2525  ", 2525}, {"587", 587}, {465.9, 465}, {"", 0}, {nullptr, 0}, {0, 0},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        // With the custom provider a 0 stays visible; a preset would replace it with its own port.
        const json settings = {{"email_provider", "custom"}, {"smtp_port", value}};
        EXPECT_EQ(EmailSender::from_settings(settings).port, expected);
    }
    // A missing key gives the same 0 as null.
    EXPECT_EQ(EmailSender::from_settings(json{{"email_provider", "custom"}}).port, 0);
}

TEST(EmailSenderFromSettings, PortTextThatIsNotAWholeNumberFails) {
    // The rules for text are stricter than for numbers: "5.5" fails although the number 465.9 is
    // accepted, and "0x19" is not read as hexadecimal. Blanks alone fail too, unlike empty text,
    // which means no port.
    for (const char* text : {"25a", "abc", "2 5", "   ", "5.5", "0x19"}) {
        SCOPED_TRACE(text);
        // Gmail has a preset port, but it must not cover up a bad entry. The error comes while the
        // settings are read, before any send.
        const json settings = {{"email_provider", "gmail"}, {"smtp_port", text}};
        EXPECT_THROW(EmailSender::from_settings(settings), MailError);
    }
}

TEST(EmailSenderFromSettings, TrimsLoginPasswordAndRecipient) {
    const json settings = {{"email_provider", "gmail"},
                           {"smtp_user", "  bot@example.com\t"},
                           {"smtp_pass", " pw "},
                           {"mail_to", "  alice@example.com, bob@example.com  "}};
    const EmailSender s = EmailSender::from_settings(settings);
    EXPECT_EQ(s.user, "bot@example.com");
    EXPECT_EQ(s.password, "pw");
    // Trimming touches the ends only; the blank after the comma inside the list stays.
    EXPECT_EQ(s.mail_to, "alice@example.com, bob@example.com");

    // Null and missing keys both give empty text instead of an error.
    const EmailSender empty = EmailSender::from_settings(json{{"email_provider", "gmail"}, {"smtp_user", nullptr}});
    EXPECT_EQ(empty.user, "");
    EXPECT_EQ(empty.password, "");
    EXPECT_EQ(empty.mail_to, "");
}

TEST(EmailSenderFromSettings, RuntimeSettingsRecordResolvesLikeItsJson) {
    RuntimeSettings defaults; // a first start: gmail, no host, port 0
    defaults.smtp_user = " me@gmail.com ";
    const EmailSender gmail = EmailSender::from_settings(defaults);
    // The record's empty host and port 0 must count as not set, so that the preset fills both.
    EXPECT_EQ(gmail.host, "smtp.gmail.com");
    EXPECT_EQ(gmail.port, 465);
    EXPECT_TRUE(gmail.secure);
    EXPECT_EQ(gmail.user, "me@gmail.com");

    RuntimeSettings outlook;
    outlook.email_provider = "Outlook";
    outlook.smtp_port = 2587;
    outlook.smtp_secure = true;
    const EmailSender o = EmailSender::from_settings(outlook);
    EXPECT_EQ(o.host, "smtp-mail.outlook.com");
    // The record's own port wins over the preset's 587, while its smtp_secure = true is overruled
    // by the preset.
    EXPECT_EQ(o.port, 2587);
    EXPECT_FALSE(o.secure);
}

} // namespace
} // namespace pellomar
