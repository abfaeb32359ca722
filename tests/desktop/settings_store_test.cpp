/*
 * Tests how the settings record is saved and loaded. The record is split: api_secret and smtp_pass
 * go to a credential store, the rest to settings.json in a hidden folder. A save checks the whole
 * record, writes the secrets, and then replaces the file by way of settings.tmp; the tests break
 * this at different points and compare what is left with what was there before. The text form is
 * also tested directly through dump_settings_file and parse_settings_file. Fixture tests work in a
 * fresh home folder with an in-memory credential store.
 */
#include "desktop/settings_store.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using testing::MemoryCredentialStore;

// The store puts a dot in front of this name to form its folder, hence the .pellomar_rundel
// spelled out in the tests.
const std::string APP = "pellomar_rundel";

// A file that cannot be opened reads as empty text, so a missing file shows up in the comparison
// and not as an error here.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes straight to the target, without a temporary file, which lets tests plant damaged or
// foreign contents. A file that already exists keeps its permission bits.
void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The permission bits of a file in octal, "600" say.
std::string mode_of(const fs::path& file) {
    // The cast is needed because fs::perms is a scoped enum without stream output. Owner read and
    // write plus read for others prints as 604.
    std::ostringstream out;
    out << std::oct << static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask);
    return out.str();
}

// The 17 keys the window saves, in its order.
json full_record() {
    // The secrets sit at positions 2 and 16 here, while a load appends them after the rest, so a
    // record read back differs in key order from the one saved.
    json s = json::object();
    s["api_key"] = "KEY123";
    s["api_secret"] = "exchange-secret";
    s["symbol"] = "BTCUSDC";
    s["sl_pct"] = 0.8;
    s["tp_pct"] = 0.0;
    s["leverage"] = 9.0;
    s["margin_mode"] = "isolated";
    s["auto_borrow"] = true;
    s["auto_repay"] = true;
    s["email_enabled"] = false;
    s["email_provider"] = "gmail";
    s["smtp_host"] = "";
    s["smtp_port"] = 465;
    s["smtp_secure"] = true;
    s["smtp_user"] = "me@example.com";
    s["smtp_pass"] = "mail-password";
    s["mail_to"] = "you@example.com";
    return s;
}

// Works on its own copy, so the caller's record keeps its secrets. The result is what the settings
// file should contain.
json without_secrets(json s) {
    s.erase("api_secret");
    s.erase("smtp_pass");
    return s;
}

// Stores built with make_store within one test share the home folder and the credentials, so
// building a second one acts like a restart of the program.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer;
        // afterwards the same string holds the path of the new folder.
        std::string pattern = (fs::temp_directory_path() / "settings-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home = pattern;
        credentials = std::make_shared<MemoryCredentialStore>();
    }
    void TearDown() override {
        std::error_code ignored;
        // A test may have taken write permission from the folder, and without it the contents
        // could not be deleted. Errors are ignored because some tests leave no such folder behind.
        fs::permissions(home / ("." + APP), fs::perms::owner_all, ignored);
        fs::remove_all(home, ignored);
    }
    SettingsStore make_store() { return SettingsStore(APP, credentials, home); }

    fs::path home;
    std::shared_ptr<MemoryCredentialStore> credentials;
};

// ---- folder ----

TEST_F(SettingsStoreTest, CreatesTheHiddenFolderWithParentsAndLeavesAnExistingOneAlone) {
    const fs::path nested_home = home / "a" / "b";
    SettingsStore store(APP, credentials, nested_home);
    EXPECT_EQ(store.base, nested_home / ".pellomar_rundel");
    EXPECT_EQ(store.path, nested_home / ".pellomar_rundel" / "settings.json");
    ASSERT_TRUE(fs::is_directory(store.base));
    EXPECT_TRUE(fs::is_empty(store.base)) << "the constructor writes no file";

    write_bytes(store.base / "other.txt", "keep");
    SettingsStore again(APP, credentials, nested_home);
    EXPECT_EQ(read_bytes(again.base / "other.txt"), "keep");
}

TEST_F(SettingsStoreTest, AFileInTheWayOfTheFolderFailsTheConstructor) {
    write_bytes(home / ".pellomar_rundel", "not a folder");
    EXPECT_THROW(make_store(), std::runtime_error);
}

TEST_F(SettingsStoreTest, HomeDefaultsToTheUsersHomeDirectory) {
    const char* old_home = std::getenv("HOME");
    // The text is copied before setenv, which may invalidate the pointer from getenv. A HOME that
    // was not set at all is removed again afterwards and not left as an empty value.
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    SettingsStore store("pellomar_home_probe", credentials);
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(store.base, home / ".pellomar_home_probe");
    EXPECT_TRUE(fs::is_directory(store.base));
}

// ---- the file form ----

TEST_F(SettingsStoreTest, WritesTheRecordInItsOwnOrderWithoutSecretsInTheFileForm) {
    auto store = make_store();
    const json record = full_record();
    const json before = record;
    store.save(record);

    // The comparison is byte for byte: two blanks of indent, whole doubles with .0, the integer
    // port without it, and no newline at the end.
    EXPECT_EQ(read_bytes(store.path), "{\n"
                                      "  \"api_key\": \"KEY123\",\n"
                                      "  \"symbol\": \"BTCUSDC\",\n"
                                      "  \"sl_pct\": 0.8,\n"
                                      "  \"tp_pct\": 0.0,\n"
                                      "  \"leverage\": 9.0,\n"
                                      "  \"margin_mode\": \"isolated\",\n"
                                      "  \"auto_borrow\": true,\n"
                                      "  \"auto_repay\": true,\n"
                                      "  \"email_enabled\": false,\n"
                                      "  \"email_provider\": \"gmail\",\n"
                                      "  \"smtp_host\": \"\",\n"
                                      "  \"smtp_port\": 465,\n"
                                      "  \"smtp_secure\": true,\n"
                                      "  \"smtp_user\": \"me@example.com\",\n"
                                      "  \"mail_to\": \"you@example.com\"\n"
                                      "}");
    EXPECT_EQ(record, before) << "the caller's record is not changed";
    EXPECT_FALSE(fs::exists(store.base / "settings.tmp"));

    // Back in the file's order, the secrets from the store after the rest.
    json expected = without_secrets(full_record());
    expected["api_secret"] = "exchange-secret";
    expected["smtp_pass"] = "mail-password";
    // A new store object makes sure that the values come from the disk and the credentials, not
    // from memory. Comparing dumps covers the key order too.
    const json loaded = make_store().load();
    EXPECT_EQ(loaded.dump(), expected.dump());
}

struct DumpCase {
    const char* name;
    json value;
    std::string text;
};

TEST(SettingsFileForm, WritesEachKindOfValueAsTheFileExpects) {
    const std::vector<DumpCase> cases = {
        {"empty object", json::object(), "{}"},
        {"key order kept", json{{"z", 1}, {"a", 2}}, "{\n  \"z\": 1,\n  \"a\": 2\n}"},
        {"escapes and non-ASCII", json{{"t", "a\"b\\c\n\r\t\b\f\x01\x7f/ caff\xc3\xa8 \xf0\x9f\x9f\xa2"}},
         "{\n  \"t\": \"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u007f/ caff\\u00e8 \\ud83d\\udfe2\"\n}"},
        {"non-ASCII key", json{{"caff\xc3\xa8", true}}, "{\n  \"caff\\u00e8\": true\n}"},
        {"numbers",
         json{{"x", json::array({std::nan(""), HUGE_VAL, -HUGE_VAL, -0.0, 0.1 + 0.2, 1.5e300, 1e-05, 1e16, 9.0, 0.8,
                                 18446744073709551615ULL, -7})}},
         "{\n  \"x\": [\n    NaN,\n    Infinity,\n    -Infinity,\n    -0.0,\n    0.30000000000000004,\n    1.5e+300,\n"
         "    1e-05,\n    1e+16,\n    9.0,\n    0.8,\n    18446744073709551615,\n    -7\n  ]\n}"},
        {"nested and empty containers",
         json{{"a", json::array({1, json{{"b", json::array()}}})}, {"c", json::object()}, {"d", nullptr}},
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": null\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dump_settings_file(c.value), c.text);
    }
}

TEST(SettingsFileForm, RefusesTextThatIsNotUtf8) {
    // The byte E8 opens a three-byte sequence that does not follow, so there is no character to
    // escape. Keys are held to the same rule as values.
    EXPECT_THROW(dump_settings_file(json{{"t", "caff\xe8"}}), std::runtime_error);
    EXPECT_THROW(dump_settings_file(json{{"t\xff", 1}}), std::runtime_error);
}

// ---- reading ----

TEST(SettingsFileReader, ReadsEveryJsonFormAndTheBareNonFiniteWords) {
    const json spaced = parse_settings_file(" \t{\"b\" : 1 ,\r\n\"a\":[ ] }\n");
    // b stays ahead of a: the order is that of the file, not the alphabet.
    EXPECT_EQ(spaced.dump(), R"({"b":1,"a":[]})");

    const json repeated = parse_settings_file(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(repeated.dump(), R"({"a":3,"b":2})") << "a repeated key keeps its place and takes the last value";

    // The raw literal is interrupted for the two accented bytes because inside it \xc3 would stay
    // four characters of text.
    const json texts = parse_settings_file(R"(["\u00e8\ud83d\udfe2\/\"\\\b\f\n\r\t", "caff)"
                                           "\xc3\xa8"
                                           R"(", "\ud800x", "\udc00\u0041", "\uD83D\uDFE2"])");
    EXPECT_EQ(texts[0], "\xc3\xa8\xf0\x9f\x9f\xa2/\"\\\b\f\n\r\t");
    EXPECT_EQ(texts[1], "caff\xc3\xa8");
    EXPECT_EQ(texts[2], "\xef\xbf\xbdx") << "a lone surrogate becomes the replacement character";
    // The lone low surrogate is replaced by itself and the escape after it still gives A. The
    // literal is split because \xbdA would be read as one longer hex escape.
    EXPECT_EQ(texts[3], "\xef\xbf\xbd"
                        "A");
    EXPECT_EQ(texts[4], "\xf0\x9f\x9f\xa2");

    const json numbers = parse_settings_file(
        "[NaN, Infinity, -Infinity, 1E+2, -0, 12345678901234567890, 123456789012345678901234, 1e400, -1e400, 1e-400, "
        "5e-324, -12, 0.5]");
    // Integers stay integers as long as 64 bits can hold them: 12345678901234567890 fits the
    // unsigned type, while the 24-digit number becomes a double. -0 is the integer 0 and loses its
    // sign, unlike -0.0. Exponents out of range do not fail: 1e400 gives infinity and 1e-400 gives
    // zero.
    EXPECT_TRUE(std::isnan(numbers[0].get<double>()));
    EXPECT_EQ(numbers[1].get<double>(), HUGE_VAL);
    EXPECT_EQ(numbers[2].get<double>(), -HUGE_VAL);
    EXPECT_TRUE(numbers[3].is_number_float());
    EXPECT_EQ(numbers[3].get<double>(), 100.0);
    EXPECT_TRUE(numbers[4].is_number_integer());
    EXPECT_EQ(numbers[4].get<long long>(), 0);
    EXPECT_EQ(numbers[5].get<unsigned long long>(), 12345678901234567890ULL);
    EXPECT_EQ(numbers[6].get<double>(), 1.2345678901234568e23);
    EXPECT_EQ(numbers[7].get<double>(), HUGE_VAL);
    EXPECT_EQ(numbers[8].get<double>(), -HUGE_VAL);
    EXPECT_EQ(numbers[9].get<double>(), 0.0);
    EXPECT_EQ(numbers[10].get<double>(), 5e-324);
    EXPECT_EQ(numbers[11].get<long long>(), -12);
    EXPECT_EQ(numbers[12].get<double>(), 0.5);

    // The parser takes any JSON value at the top level; it is load() that treats anything but an
    // object as an empty record.
    EXPECT_TRUE(parse_settings_file("[]").is_array());
    EXPECT_TRUE(parse_settings_file("null").is_null());
    EXPECT_EQ(parse_settings_file("3"), 3);
    EXPECT_EQ(parse_settings_file("\"t\""), "t");
}

TEST(SettingsFileReader, RejectsWhatIsNotJson) {
    // Many entries are near misses of accepted forms: NaN is read, but nan and -NaN are not. Among
    // the byte sequences, C0 AF is an overlong slash, ED A0 80 an encoded surrogate and F4 90 80
    // 80 lies past U+10FFFF. The entry with a zero byte gives its length, 5, because the text
    // would otherwise end at that byte.
    const std::vector<std::string> bad = {
        "",
        "   ",
        "{",
        "{\"a\": 1",
        "{\"a\": 1,}",
        "[1,]",
        "{,}",
        "{'a': 1}",
        "{\"a\" 1}",
        "{a: 1}",
        "{\"a\": 01}",
        "{\"a\": 1.}",
        "{\"a\": .5}",
        "{\"a\": 1e}",
        "{\"a\": +1}",
        "{\"a\": -}",
        "{\"a\": nan}",
        "{\"a\": -NaN}",
        "{\"a\": infinity}",
        "{\"a\": tru}",
        "{\"a\": 0x10}",
        "{} x",
        "{}{}",
        "\"a\nb\"",
        std::string("\"a\0b\"", 5),
        "\"\\x41\"",
        "\"\\u12\"",
        "\"\\u12g4\"",
        "\"unterminated",
        "\"ends in a backslash\\",
        "\xff",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",
        "\"\xc0\xaf\"",
        "\"\xf4\x90\x80\x80\"",
        "\xef\xbb\xbf{}",
        std::string(100000, '['),
        std::string(100000, '[') + std::string(100000, ']'),
    };
    // Both inputs with 100000 opening brackets must end in an ordinary exception, the balanced one
    // included, so nesting has to be limited; a reader recursing that deep could exhaust its
    // stack. The trace shows just 40 bytes of the text.
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(parse_settings_file(text), std::runtime_error);
    }
}

TEST(SettingsFileReader, KeepsEveryValueThroughAWriteAndARead) {
    json record = json::object();
    record["ascii"] = "BTCUSDC";
    record["accented"] = "Perch\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\xa1\xef\xb8\x8f";
    record["controls"] = std::string("\x01\x1f\x7f\"\\/\t", 7);
    record["nan"] = std::nan("");
    record["inf"] = HUGE_VAL;
    record["minus_inf"] = -HUGE_VAL;
    record["minus_zero"] = -0.0;
    record["tiny"] = 5e-324;
    record["third"] = 1.0 / 3.0;
    // This is 2^53 + 1, which no double can hold; a reader that went through a double would return
    // a neighbouring value.
    record["big"] = 9007199254740993LL;
    record["max"] = 18446744073709551615ULL;
    record["nested"] = json{{"list", json::array({1, "two", nullptr, false})}};

    const std::string text = dump_settings_file(record);
    for (const char c : text)
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "the file holds ASCII only";
    const json back = parse_settings_file(text);
    // Writing the parsed record again has to give the same text. This covers types and key order
    // at once, and it works for NaN, which does not compare equal to itself.
    EXPECT_EQ(dump_settings_file(back), text);
    EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
    EXPECT_TRUE(std::signbit(back["minus_zero"].get<double>()));
    EXPECT_EQ(back["accented"], record["accented"]);
    EXPECT_EQ(back["controls"], record["controls"]);
    EXPECT_EQ(back["third"].get<double>(), 1.0 / 3.0);
    EXPECT_EQ(back["big"].get<long long>(), 9007199254740993LL);
}

// Random damage to a good file: the reader never crashes, and whatever a strict JSON reader accepts it
// reads the same way.
TEST(SettingsFileReader, DamagedFilesNeverCrashAndAgreeWithAStrictReader) {
    const std::string good = dump_settings_file(without_secrets(full_record())) + "\n";
    // Structural characters, digits, letters of the literals and stray non-ASCII bytes: edits
    // drawn from these often give text that is nearly valid.
    const std::string alphabet = "{}[]\",:\\ 0123456789.eE+-truefalsnNaIiy\xc3\xa8\xff\n";
    // The fixed seed applies the same damage in each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    int agreed = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        // A round makes 1 to 4 edits: replace a byte, delete up to 8, insert one or cut off the
        // tail. A cut at position 0 leaves no text, and the emptiness check then prevents a
        // remainder by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 4) {
            case 0:
                text[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                text.erase(at, 1 + random() % 8);
                break;
            case 2:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            default:
                text.resize(at);
                break;
            }
        }
        json ours;
        bool ours_ok = true;
        // Just this exception type counts as a refusal; another one would escape and fail the
        // test.
        try {
            ours = parse_settings_file(text);
        } catch (const std::runtime_error&) {
            ours_ok = false;
        }
        // With exceptions turned off the library returns a discarded value for bad text. The
        // comparison runs one way, because parse_settings_file also accepts NaN and Infinity,
        // which the strict parser refuses.
        const json strict = json::parse(text, nullptr, false);
        if (!strict.is_discarded()) {
            ASSERT_TRUE(ours_ok) << text;
            ASSERT_EQ(ours, strict) << text;
            ++agreed;
        }
    }
    EXPECT_GT(agreed, 100) << "the damage left enough valid files to compare";
}

// ---- load ----

TEST_F(SettingsStoreTest, FirstStartLoadsAnEmptyRecordOrOnlyTheStoredSecrets) {
    EXPECT_EQ(make_store().load(), json::object());

    // Just the two known secrets are fetched: the third entry stays out of the record, and the
    // result lists api_secret first although it is given second here.
    credentials->entries = {{"smtp_pass", "p"}, {"api_secret", "s"}, {"other", "x"}};
    EXPECT_EQ(make_store().load().dump(), R"({"api_secret":"s","smtp_pass":"p"})");
}

TEST_F(SettingsStoreTest, ABadFileLoadsAsEmptyPlusTheSecretsAndTheNextSaveReplacesIt) {
    credentials->entries = {{"api_secret", "s"}};
    const std::string good = dump_settings_file(without_secrets(full_record()));
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty", ""},
        {"cut off", good.substr(0, good.size() / 2)},
        {"not UTF-8", "{\"symbol\": \"BTC\xff\"}"},
        {"not JSON", "symbol = BTCUSDC"},
        {"array", "[]"},
        {"null", "null"},
        {"number", "42"},
        {"text", "\"settings\""},
        {"deep nesting", "{\"a\": " + std::string(200000, '[')},
    };
    // One store serves the whole list, so it also has to recover from each bad load before the
    // next one.
    auto store = make_store();
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        write_bytes(store.path, bytes);
        EXPECT_EQ(store.load().dump(), R"({"api_secret":"s"})");
        // This record has no api_secret, so the stored entry is left alone and comes back with the
        // next load.
        store.save(json{{"symbol", "ETHUSDT"}});
        EXPECT_EQ(store.load().dump(), R"({"symbol":"ETHUSDT","api_secret":"s"})");
    }

    // On POSIX systems a folder can often be opened for reading, with the failure coming at the
    // first read, so this takes another path than bad text does.
    fs::remove(store.path);
    fs::create_directory(store.path);
    EXPECT_EQ(store.load().dump(), R"({"api_secret":"s"})") << "a folder in place of the file";
}

TEST_F(SettingsStoreTest, ALeftoverTemporaryFileIsNeverRead) {
    auto store = make_store();
    store.save(json{{"symbol", "BTCUSDC"}});
    // Looks like the remains of a save that was cut short before the temporary file took the place
    // of the real one.
    write_bytes(store.base / "settings.tmp", R"({"symbol": "WRONG"})");
    EXPECT_EQ(store.load().dump(), R"({"symbol":"BTCUSDC"})");

    store.save(json{{"symbol", "ETHUSDC"}});
    EXPECT_FALSE(fs::exists(store.base / "settings.tmp"));
    EXPECT_EQ(store.load().dump(), R"({"symbol":"ETHUSDC"})");
}

// The file holds the API key. Whatever an earlier run or another program left behind, the saved file is
// readable and writable by its owner only.
TEST_F(SettingsStoreTest, TheSavedFileIsForItsOwnerOnlyWhateverWasLeftBefore) {
    struct Case {
        const char* name;
        std::optional<fs::perms> leftover_temporary; // mode of a settings.tmp left by an interrupted save
        fs::perms old_file;
    };
    // These bits make mode 666; the set below makes 644.
    const fs::perms open_to_all = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    const fs::perms world_readable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const std::vector<Case> cases = {
        {"no leftover, old file readable by all", std::nullopt, world_readable},
        {"leftover readable by all", world_readable, world_readable},
        {"leftover writable by all", open_to_all, fs::perms::owner_read | fs::perms::owner_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = make_store();
        store.save(json{{"api_key", "OLD"}});
        fs::permissions(store.path, c.old_file);
        // A mode passed when opening a file applies to new files alone, so writing into an
        // existing settings.tmp would carry its looser mode over to the saved file.
        if (c.leftover_temporary) {
            write_bytes(store.base / "settings.tmp", R"({"api_key": "LEFT"})");
            fs::permissions(store.base / "settings.tmp", *c.leftover_temporary);
        }
        store.save(json{{"api_key", "NEW"}});
        EXPECT_EQ(mode_of(store.path), "600");
        EXPECT_EQ(store.load()["api_key"], "NEW");
        EXPECT_FALSE(fs::exists(store.base / "settings.tmp"));
    }
}

// A settings.tmp that is a link would take the key to wherever it points; the save refuses instead.
TEST_F(SettingsStoreTest, ALeftoverTemporaryLinkIsNotFollowed) {
    auto store = make_store();
    store.save(json{{"api_key", "OLD"}});
    const fs::path elsewhere = home / "elsewhere.txt";
    write_bytes(elsewhere, "someone else's file");
    // Mode 604 differs from the 600 a save gives, so a change to the mode of the link's target
    // would show as well as a change to its contents.
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::create_symlink(elsewhere, store.base / "settings.tmp");

    EXPECT_THROW(store.save(json{{"api_key", "NEW"}}), std::runtime_error);
    EXPECT_EQ(read_bytes(elsewhere), "someone else's file");
    EXPECT_EQ(mode_of(elsewhere), "604");
    // Moving the link itself into place would leave the target's contents alone but turn
    // settings.json into a link; this check rules that out.
    EXPECT_FALSE(fs::is_symlink(store.path));
    EXPECT_EQ(store.load()["api_key"], "OLD");
}

TEST_F(SettingsStoreTest, NonFiniteAndAccentedValuesComeBackAsTheyWere) {
    auto store = make_store();
    store.save(json{{"sl_pct", std::nan("")}, {"tp_pct", HUGE_VAL}, {"smtp_user", "Jos\xc3\xa9"}});
    // The bytes are checked before the loaded values, so a mistake that writer and reader share
    // cannot cancel itself out.
    const std::string bytes = read_bytes(store.path);
    EXPECT_NE(bytes.find("\"sl_pct\": NaN"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\"tp_pct\": Infinity"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\"Jos\\u00e9\""), std::string::npos) << bytes;

    const json loaded = store.load();
    EXPECT_TRUE(std::isnan(loaded["sl_pct"].get<double>()));
    EXPECT_EQ(loaded["tp_pct"].get<double>(), HUGE_VAL);
    EXPECT_EQ(loaded["smtp_user"], "Jos\xc3\xa9");
}

// ---- secrets ----

TEST_F(SettingsStoreTest, SecretsGoToTheCredentialStoreAndNeverIntoTheFile) {
    auto store = make_store();
    json record = full_record();
    // These texts occur nowhere else in the record, so the search below finds a leak even if it
    // were stored under another key.
    record["api_secret"] = "UNIQUE-API-SECRET";
    record["smtp_pass"] = "UNIQUE-MAIL-PASS";
    store.save(record);

    const std::string bytes = read_bytes(store.path);
    for (const char* needle : {"api_secret", "smtp_pass", "UNIQUE-API-SECRET", "UNIQUE-MAIL-PASS"})
        EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
    EXPECT_EQ(credentials->entries.at("api_secret"), "UNIQUE-API-SECRET");
    EXPECT_EQ(credentials->entries.at("smtp_pass"), "UNIQUE-MAIL-PASS");

    // An empty text replaces the entry with an empty text; a missing key leaves its entry alone.
    store.save(json{{"symbol", "BTCUSDC"}, {"api_secret", ""}});
    EXPECT_EQ(credentials->entries.at("api_secret"), "");
    EXPECT_EQ(credentials->entries.at("smtp_pass"), "UNIQUE-MAIL-PASS");
    EXPECT_EQ(store.load().dump(), R"({"symbol":"BTCUSDC","api_secret":"","smtp_pass":"UNIQUE-MAIL-PASS"})");
}

TEST_F(SettingsStoreTest, SecretsOfAnOlderFileMoveToTheCredentialStoreOnTheNextSave) {
    // Different values in the store and in the file show which side wins: the file does on load,
    // and the next save then overwrites the stored entries.
    credentials->entries = {{"api_secret", "stale"}, {"smtp_pass", "stale"}};
    auto store = make_store();
    write_bytes(store.path, R"({"api_key": "K", "api_secret": "from-file", "smtp_pass": "mail-from-file"})");

    const json loaded = store.load();
    EXPECT_EQ(loaded.dump(), R"({"api_key":"K","api_secret":"from-file","smtp_pass":"mail-from-file"})");
    EXPECT_EQ(credentials->entries.at("api_secret"), "stale") << "loading alone moves nothing";

    store.save(loaded);
    EXPECT_EQ(read_bytes(store.path), "{\n  \"api_key\": \"K\"\n}");
    EXPECT_EQ(credentials->entries.at("api_secret"), "from-file");
    EXPECT_EQ(credentials->entries.at("smtp_pass"), "mail-from-file");
    // The secrets now come from the credential store and are appended at the end, which is also
    // where the old file had them, so the dumps match.
    EXPECT_EQ(make_store().load().dump(), loaded.dump());
}

TEST_F(SettingsStoreTest, AnUnreadableCredentialStoreCountsAsEmpty) {
    auto store = make_store();
    store.save(full_record());
    // The entries exist but cannot be fetched. The keys are then left out of the record instead of
    // appearing as empty text, which would look like a secret the user had cleared.
    credentials->fail_reads = true;
    EXPECT_EQ(store.load(), without_secrets(full_record()));
}

TEST_F(SettingsStoreTest, AnEmptySecretLeftByAnUnreadableStoreDoesNotWipeTheStoredOne) {
    credentials->entries = {{"api_secret", "kept-secret"}, {"smtp_pass", "kept-pass"}};
    credentials->fail_reads = true;
    // The same store object has to be used throughout, because what an empty secret means in save
    // depends on how the last load through that object went.
    auto store = make_store();
    json record = store.load();
    ASSERT_FALSE(record.contains("api_secret"));

    // The store answers again by the time the user saves the form, whose secret fields stayed empty
    // while the mail password was typed anew.
    credentials->fail_reads = false;
    record["api_secret"] = "";
    record["smtp_pass"] = "typed-pass";
    store.save(record);
    EXPECT_EQ(credentials->entries.at("api_secret"), "kept-secret");
    EXPECT_EQ(credentials->entries.at("smtp_pass"), "typed-pass");

    // After a load that could read the store, clearing a secret is the user's choice and is saved.
    record = store.load();
    record["api_secret"] = "";
    store.save(record);
    EXPECT_EQ(credentials->entries.at("api_secret"), "");
}

TEST_F(SettingsStoreTest, AFailingCredentialStoreStopsTheSaveBeforeTheFileIsTouched) {
    auto store = make_store();
    store.save(full_record());
    const std::string before = read_bytes(store.path);

    // The secrets are written before the file. In the reverse order a failure here could lose the
    // secrets of an older file, already replaced but not yet stored elsewhere. The changed symbol
    // makes sure that a rewritten file would differ from the copy taken above.
    credentials->fail_writes = true;
    json changed = full_record();
    changed["symbol"] = "ETHUSDC";
    EXPECT_THROW(store.save(changed), CredentialStoreError);
    EXPECT_EQ(read_bytes(store.path), before);
    EXPECT_FALSE(fs::exists(store.base / "settings.tmp"));
}

TEST_F(SettingsStoreTest, ARecordThatCannotBeStoredIsRefusedBeforeAnythingIsWritten) {
    auto store = make_store();
    store.save(full_record());
    const std::string before = read_bytes(store.path);
    const auto entries_before = credentials->entries;

    // The last entry is an ordinary setting, not a secret, so the file text too has to be checked
    // before any secret is stored.
    const std::vector<std::pair<std::string, json>> bad_values = {
        {"smtp_pass", nullptr}, {"smtp_pass", 12}, {"smtp_pass", "bad\xff"}, {"symbol", "bad\xff"}};
    for (const auto& [key, value] : bad_values) {
        // dump throws on invalid UTF-8 unless told to replace it, and two of these values contain
        // such a byte.
        SCOPED_TRACE(key + " = " + value.dump(-1, ' ', false, json::error_handler_t::replace));
        json record = full_record();
        // This secret is valid and new: if the save checked and stored one key after the other, it
        // would reach the credential store before the bad value was noticed.
        record["api_secret"] = "a-new-secret";
        record[key] = value;
        EXPECT_THROW(store.save(record), std::runtime_error);
        EXPECT_EQ(read_bytes(store.path), before);
        EXPECT_EQ(credentials->entries, entries_before);
    }
    EXPECT_THROW(store.save(json::array({1})), std::runtime_error);
    EXPECT_EQ(read_bytes(store.path), before);
}

TEST_F(SettingsStoreTest, TheDefaultCredentialStoreIsThePlatformOne) {
    // Without a running Qt application the platform store cannot answer: reading counts as empty,
    // writing fails before the file is written.
    SettingsStore store(APP, nullptr, home);
    write_bytes(store.path, R"({"symbol": "BTCUSDC"})");
    EXPECT_EQ(store.load().dump(), R"({"symbol":"BTCUSDC"})");
    // The record carries a secret because without one there would be nothing to write to the
    // credential store.
    EXPECT_THROW(store.save(json{{"symbol", "ETHUSDC"}, {"api_secret", "s"}}), CredentialStoreError);
    EXPECT_EQ(read_bytes(store.path), R"({"symbol": "BTCUSDC"})");
}

// ---- failed saves ----

TEST_F(SettingsStoreTest, AFailedWriteLeavesTheOldFileWhole) {
    // Pairs each obstacle with the step that removes it, so that one store can go through all of
    // them in turn.
    struct Way {
        const char* name;
        void (*break_it)(const SettingsStore&);
        void (*mend_it)(const SettingsStore&);
    };
    const std::vector<Way> ways = {
        {"temporary name taken by a folder",
         [](const SettingsStore& s) { fs::create_directory(s.base / "settings.tmp"); },
         [](const SettingsStore& s) { fs::remove(s.base / "settings.tmp"); }},
        {"folder not writable",
         [](const SettingsStore& s) { fs::permissions(s.base, fs::perms::owner_read | fs::perms::owner_exec); },
         [](const SettingsStore& s) { fs::permissions(s.base, fs::perms::owner_all); }},
    };
    auto store = make_store();
    store.save(full_record());
    const std::string before = read_bytes(store.path);
    json changed = full_record();
    changed["symbol"] = "ETHUSDC";

    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        if (std::string(way.name) == "folder not writable" && geteuid() == 0) continue; // root writes anyway
        way.break_it(store);
        EXPECT_THROW(store.save(changed), std::runtime_error);
        EXPECT_EQ(read_bytes(store.path), before);
        EXPECT_EQ(store.load()["symbol"], "BTCUSDC");
        // After the obstacle is gone an ordinary save has to work and give the same bytes, which
        // shows that the failed attempt left nothing behind that blocks the next.
        way.mend_it(store);
        store.save(full_record());
        EXPECT_EQ(read_bytes(store.path), before);
    }
}

TEST_F(SettingsStoreTest, SavingAfterTheFolderWasRemovedFailsAndWritesNothing) {
    auto store = make_store();
    store.save(full_record());
    // The folder is created in the constructor, so once it is gone this store cannot save; a new
    // store object would create it again.
    fs::remove_all(store.base);
    EXPECT_THROW(store.save(full_record()), std::runtime_error);
    EXPECT_FALSE(fs::exists(store.base)) << "save does not create the folder again";
}

// A process killed while saving leaves the old or the new file, never a mix: a child saves records of
// very different sizes in a loop and is killed at random points.
TEST_F(SettingsStoreTest, AKilledSaveNeverLeavesAPartialFile) {
    std::vector<json> records;
    // Each record is filled with its own letter, a to d, and the lengths jump from 10 bytes to a
    // million. Overwriting in place would leave a tail of the longer record or a mix of letters.
    for (const std::size_t size : {10u, 300000u, 40000u, 1000000u}) {
        json record = full_record();
        record["api_key"] = std::string(size, static_cast<char>('a' + records.size()));
        records.push_back(record);
    }
    auto store = make_store();
    // A complete file is in place before the first child starts, so even a kill during its first
    // save has an old version to leave behind.
    store.save(records[0]);

    std::mt19937 random(7);
    // A kill may leave a settings.tmp behind, and the child of the next round then has to save
    // over it.
    for (int round = 0; round < 60; ++round) {
        // The child sends one byte for each finished save, which tells the parent how far it has
        // come.
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With this end closed, the child's writes stop working once the parent is gone, so it
            // cannot go on saving forever.
            close(progress[0]);
            try {
                for (std::size_t i = 0;; ++i) {
                    store.save(records[i % records.size()]);
                    if (write(progress[1], "x", 1) != 1) _exit(1);
                }
            } catch (...) {
                // If the exception travelled on, the child, a copy of the whole test program,
                // would run the teardown and delete the folder it shares with the parent. _exit
                // ends it at once, without destructors or exit handlers.
                _exit(2);
            }
        }
        // If the parent kept its write end open, the read below would block for good after an
        // early death of the child; closed, it returns 0 and the assertion fails.
        close(progress[1]);
        // Let the child finish a few saves, then kill it somewhere inside the next one.
        char byte = 0;
        for (unsigned n = 1 + random() % 3; n > 0; --n)
            ASSERT_EQ(read(progress[0], &byte, 1), 1);
        // A busy loop of 0 to 2999999 steps spreads the kill over different moments of a save,
        // more finely than a sleep would. fetch_sub returns the value before the subtraction, so a
        // start at 0 ends the loop at once.
        std::atomic<unsigned> spin = random() % 3000000;
        while (spin.fetch_sub(1) > 0) {
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(progress[0]);
        // A child that left through _exit, after a failed save for instance, was not ended by a
        // signal, so errors while saving are caught here too.
        ASSERT_TRUE(WIFSIGNALED(status));

        json on_disk;
        // The file is parsed directly because load() would turn a damaged one into an empty record
        // and hide the damage.
        ASSERT_NO_THROW(on_disk = parse_settings_file(read_bytes(store.path))) << "round " << round;
        // How many saves got through before the kill is not known, so a match with any of the four
        // records will do, compared without the secrets, which are not in the file.
        bool known = false;
        for (const auto& record : records)
            known = known || on_disk == without_secrets(record);
        ASSERT_TRUE(known) << "round " << round;
    }
}

} // namespace
} // namespace pellomar
