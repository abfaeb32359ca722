/*
 * Pins down the exact results of conversions between numbers, text and JSON, along with message
 * signing, the settings record and text clipping. Several tests walk a table of inputs and
 * expected results. Failure takes different forms: parse_double, parse_integer and json_to_integer
 * return no value, json_to_double throws, and runtime_settings_from_json puts a usable value in
 * place of a bad one. The tests share no state.
 */
#include "common/crypto.hpp"
#include "common/number_text.hpp"
#include "common/runtime_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

using namespace pellomar;

TEST(FixedText, RoundsFromTheExactBinaryValue) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.001, 8, "0.00100000"},
        {0.0012, 8, "0.00120000"},
        {0.125, 2, "0.12"}, // exact tie: even digit
        {0.375, 2, "0.38"},
        {2.675, 2, "2.67"},
        {-1.5, 0, "-2"}, // 2.675 lies below .675
        {65982.53, 8, "65982.53000000"},
        {1e20, 2, "100000000000000000000.00"},
        {-0.0004, 3, "-0.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value;
}

// The table brackets the switch to exponent form: 1e15 is still written out in full while 1e16
// becomes 1e+16, and 0.0001 stays plain while 1e-5 becomes 1e-05.
TEST(ShortestText, KeepsPointZeroForWholeNumbers) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{9.0, "9.0"},
                 {0.8, "0.8"},
                 {0.1, "0.1"},
                 {1e16, "1e+16"},
                 {1e15, "1000000000000000.0"},
                 {1e-5, "1e-05"},
                 {0.0001, "0.0001"},
                 {-2.5, "-2.5"},
                 {1.0 / 3.0, "0.3333333333333333"}};
    for (const auto& c : cases)
        EXPECT_EQ(shortest(c.value), c.text);
    EXPECT_EQ(shortest(HUGE_VAL), "inf");
    EXPECT_EQ(shortest(std::nan("")), "nan");
}

// Outer blanks, one sign and a missing digit on one side of the point are accepted. Overflow is
// not a failure: 1e999 gives infinity.
TEST(ParseDouble, AcceptsPlainDecimalsOnly) {
    EXPECT_EQ(parse_double(" 2.5 "), 2.5);
    EXPECT_EQ(parse_double("1e-1"), 0.1);
    EXPECT_EQ(parse_double("+3"), 3.0);
    EXPECT_EQ(parse_double("-.5"), -0.5);
    EXPECT_EQ(parse_double("5."), 5.0);
    EXPECT_TRUE(std::isinf(*parse_double("-Infinity")));
    EXPECT_TRUE(std::isnan(*parse_double("nan")));
    EXPECT_EQ(parse_double("1e999"), HUGE_VAL);
    // strtod would read 0x10 as 16 and take the 0 from "0,8"; here the whole text has to be a
    // plain decimal.
    for (const char* bad : {"", " ", "0,8", "0.8%", "abc", "0x10", "1e", "--1", "+-1", ".", "1 2"})
        EXPECT_FALSE(parse_double(bad).has_value()) << bad;
}

TEST(ParseInteger, WholeDecimalNumbersWithSign) {
    EXPECT_EQ(parse_integer("465"), 465);
    EXPECT_EQ(parse_integer(" 587 "), 587);
    EXPECT_EQ(parse_integer("+25"), 25);
    EXPECT_EQ(parse_integer("-7"), -7);
    // Unlike 1e999 in parse_double, a number too large for the type gives no value. 465.0 fails as
    // well, being whole in value but not in form.
    for (const char* bad : {"465.0", "abc", "", "++1", "+-1", "--1", "+ 1", "99999999999999999999999"})
        EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
}

TEST(JsonToInteger, NumbersCutTowardZeroTextsAndWhatDoesNotFit) {
    // Numbers are truncated, but text must already be whole, so -7.9 gives -7 and "4.5" gives
    // nothing. 9223372036854775808.0 is one past the largest long long; casting it would be
    // undefined behaviour, so it has to be caught by a range check.
    const std::vector<std::pair<json, std::optional<long long>>> cases = {
        {json(587), 587},
        {json(-7.9), -7},
        {json(" 465 "), 465},
        {json(true), 1},
        {json(std::numeric_limits<unsigned long long>::max()), std::nullopt},
        {json(9223372036854775808.0), std::nullopt},
        {json(std::numeric_limits<double>::infinity()), std::nullopt},
        {json("4.5"), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(json_to_integer(value), expected) << value.dump();
}

TEST(JsonToDouble, NumbersTextsAndFailures) {
    EXPECT_EQ(json_to_double(json("1.50000000")), 1.5);
    EXPECT_EQ(json_to_double(json(3)), 3.0);
    EXPECT_EQ(json_to_double(json(true)), 1.0);
    EXPECT_THROW(json_to_double(json("abc")), std::runtime_error);
    EXPECT_THROW(json_to_double(json(nullptr)), std::runtime_error);
    EXPECT_THROW(json_to_double(json::array()), std::runtime_error);
}

TEST(HmacSha256, MatchesTheExchangesPublishedExample) {
    // The digest covers the message byte by byte, so swapping two parameters would already give a
    // different result.
    EXPECT_EQ(hmac_sha256_hex("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                              "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                              "recvWindow=5000&timestamp=1499827319559"),
              "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST(RuntimeSettingsJson, RoundTripsInRecordOrder) {
    RuntimeSettings s;
    s.api_key = "k";
    s.smtp_port = 465;
    const json j = to_json(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    // Comparing the keys as a sequence makes their order part of the contract; a new setting needs
    // its place in this list too.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"api_key", "api_secret", "symbol", "sl_pct", "tp_pct", "leverage",
                                        "margin_mode", "auto_borrow", "auto_repay", "email_enabled", "email_provider",
                                        "smtp_host", "smtp_port", "smtp_secure", "smtp_user", "smtp_pass", "mail_to"}));
    EXPECT_EQ(runtime_settings_from_json(j), s);
    // Odd input is coerced, not refused: "x" becomes 0.0, " 25 " is trimmed and parsed, 0 counts
    // as false, and the absent symbol takes its default.
    const RuntimeSettings coerced =
        runtime_settings_from_json(json{{"sl_pct", "x"}, {"smtp_port", " 25 "}, {"auto_repay", 0}});
    EXPECT_EQ(coerced.sl_pct, 0.0);
    EXPECT_EQ(coerced.smtp_port, 25);
    EXPECT_FALSE(coerced.auto_repay);
    EXPECT_EQ(coerced.symbol, "BTCUSDC");
}

TEST(ClipText, LongTextsAreCutBeforeACharacterWithAMarker) {
    // The limit counts bytes. "ab", this sign and "cd" make 7 bytes; a limit of 4 falls inside the
    // sign, so the cut moves back to 2 and 5 bytes are reported as left out.
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    const struct {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"short", 5, "short"},
        {"exactly", 7, "exactly"},
        {"abcdefgh", 3, "abc …[5 more bytes]"},
        {"ab" + euro + "cd", 3, "ab …[5 more bytes]"}, // the limit falls inside the euro sign
        {"ab" + euro + "cd", 4, "ab …[5 more bytes]"},
        {"ab" + euro + "cd", 5, "ab" + euro + " …[2 more bytes]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clip_text(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    // The marker implies 100000 - 95904 = 4096 kept bytes, so a change of ANSWER_TEXT_LIMIT has to
    // be matched here.
    EXPECT_EQ(clip_text(std::string(100'000, 'x')).size(),
              ANSWER_TEXT_LIMIT + std::string(" …[95904 more bytes]").size());
}
