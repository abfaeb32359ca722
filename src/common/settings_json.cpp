/*
 * Writes a JSON value as settings text and reads such text back. Writing recurses through
 * append_value, which appends to one shared string; reading is a recursive descent in which the
 * methods of Reader advance one shared position. decode_utf8 serves both ways: it splits texts
 * into characters for escaping, and it checks the whole input before Reader starts. The bare words
 * written by append_double must stay the ones parse_value accepts, or saved files stop loading.
 */
#include "common/settings_json.hpp"

#include "common/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace pellomar {

namespace {

// Hand-edited files can nest without end; the reader recurses, so it stops well before the stack does.
constexpr int MAX_DEPTH = 512;

// Builds the error without throwing it, so the `throw` stays visible at the call site. Offsets
// count bytes from 0.
std::runtime_error file_error(const std::string& what, std::size_t offset) {
    return std::runtime_error("settings file: " + what + " at byte " + std::to_string(offset));
}

// Decodes one UTF-8 sequence at `pos` with the strict rules (no overlong forms, no surrogates, nothing
// beyond U+10FFFF). Returns the length, or 0 for a malformed sequence.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
    // char may be signed; without the cast, bytes from 0x80 up would compare as negative numbers.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte only; four lead bytes narrow them below, and later
    // bytes always use 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms; 0x80 to 0xBF are
    // continuation bytes and cannot lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        // After 0xE0, a second byte below 0xA0 would encode something under U+0800, which is
        // overlong. After 0xED, one above 0x9F would encode a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        // The same idea for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 may go
        // no higher than 0x8F to stay within U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Checked before the loop reads ahead, so a sequence cut off by the end of the text counts as
    // malformed.
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC,
        // which is the euro sign.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return length;
}

// Does not check its input: the caller must rule out surrogates and values past U+10FFFF. U+00E9
// takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- writing ----

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr std::string_view HEX = "0123456789abcdef";
    out += "\\u";
    // Always four digits, highest first, so 0xE9 becomes 00e9. Bits above the lowest 16 would be
    // dropped, which is why append_string splits larger code points first.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX[(unit >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decode_utf8(text, pos, cp);
        if (length == 0) throw std::runtime_error("settings: a text is not valid UTF-8");
        // Moved on before the switch, because its cases use `continue` and go straight to the next
        // character.
        pos += length;
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            const char32_t offset = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (offset >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
        }
    }
    out += '"';
}

// Non-finite values are caught first because shortest spells them "nan" and "inf", which Reader
// refuses. The ".0" that shortest adds to whole numbers makes 9.0 load back as a double and not as
// an integer.
void append_double(std::string& out, double value) {
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "Infinity" : "-Infinity";
    else
        out += shortest(value);
}

// `level` is the depth of the value itself. The opening bracket gets no indent here, since the
// caller has already written the indent or the key in front of it.
void append_value(std::string& out, const json& value, int level) {
    const auto indent = [&out](int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); };
    switch (value.type()) {
    case json::value_t::object:
    case json::value_t::array: {
        const bool object = value.is_object();
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? "{\n" : "[\n";
        bool first = true;
        // Runs in insertion order, so the file lists keys as the object received them. it.key() is
        // valid for objects only, hence the test around it.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            indent(level + 1);
            if (object) {
                append_string(out, it.key());
                out += ": ";
            }
            append_value(out, *it, level + 1);
        }
        out += '\n';
        indent(level);
        out += object ? '}' : ']';
        return;
    }
    case json::value_t::string:
        append_string(out, value.get_ref<const std::string&>());
        return;
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case json::value_t::null:
        out += "null";
        return;
    case json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // Kept apart from the signed case so that values above the int64 maximum are written in full.
    case json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case json::value_t::number_float:
        append_double(out, value.get<double>());
        return;
    // Neither kind has a JSON text form, so both leave the switch and reach the throw.
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    throw std::runtime_error(std::string("settings: a value of type ") + value.type_name() + " cannot be written");
}

// ---- reading ----

class Reader {
public:
    // Keeps a view and no copy, so the text must outlive the reader. The position never goes back
    // to the start, so one Reader serves one document.
    explicit Reader(std::string_view text) : _text(text) {}

    json document() {
        skip_space();
        json value = parse_value(0);
        skip_space();
        // Exactly one value is allowed; without this test, text after it would be silently
        // ignored.
        if (_pos != _text.size()) throw file_error("unexpected text after the value", _pos);
        return value;
    }

private:
    std::string_view _text;
    std::size_t _pos = 0;

    bool at_end() const { return _pos >= _text.size(); }
    // A real NUL byte in the text also gives '\0', so at_end, not this result, tells whether the
    // input is over.
    char peek() const { return at_end() ? '\0' : _text[_pos]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++_pos;
    }

    // Moves the position only on a full match, so the caller can try one word after another. What
    // follows the word is not examined: "truex" yields true, and the 'x' then fails in the caller.
    bool take_word(std::string_view word) {
        if (_text.substr(_pos, word.size()) != word) return false;
        _pos += word.size();
        return true;
    }

    void expect(char c) {
        if (peek() != c || at_end()) throw file_error(std::string("expected '") + c + "'", _pos);
        ++_pos;
    }

    // `depth` counts the containers around the value. The outermost one is parsed at depth 1, so
    // 512 nested containers load and the 513th throws.
    json parse_value(int depth) {
        if (at_end()) throw file_error("unexpected end", _pos);
        switch (peek()) {
        case '{':
            return parse_object(depth + 1);
        case '[':
            return parse_array(depth + 1);
        case '"':
            return parse_string();
        default:
            break;
        }
        if (take_word("true")) return true;
        if (take_word("false")) return false;
        if (take_word("null")) return nullptr;
        if (take_word("NaN")) return std::nan("");
        if (take_word("Infinity")) return HUGE_VAL;
        // Has to come before the number branch, which would take the '-' and then fail at the 'I'.
        if (take_word("-Infinity")) return -HUGE_VAL;
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        throw file_error("unexpected character", _pos);
    }

    json parse_object(int depth) {
        if (depth > MAX_DEPTH) throw file_error("nested too deeply", _pos);
        ++_pos;
        json object = json::object();
        skip_space();
        if (peek() == '}' && !at_end()) {
            ++_pos;
            return object;
        }
        while (true) {
            skip_space();
            // A comma leads back to this test, so a trailing comma as in {"a": 1,} is an error.
            if (peek() != '"' || at_end()) throw file_error("expected a key", _pos);
            std::string key = parse_string();
            skip_space();
            expect(':');
            skip_space();
            // A repeated key keeps its first place and takes the last value.
            object[key] = parse_value(depth);
            skip_space();
            if (peek() == ',' && !at_end()) {
                ++_pos;
                continue;
            }
            expect('}');
            return object;
        }
    }

    json parse_array(int depth) {
        if (depth > MAX_DEPTH) throw file_error("nested too deeply", _pos);
        ++_pos;
        json array = json::array();
        skip_space();
        if (peek() == ']' && !at_end()) {
            ++_pos;
            return array;
        }
        while (true) {
            skip_space();
            // After a comma a value is required: in [1,] parse_value meets the ']' and throws.
            array.push_back(parse_value(depth));
            skip_space();
            if (peek() == ',' && !at_end()) {
                ++_pos;
                continue;
            }
            expect(']');
            return array;
        }
    }

    unsigned parse_hex4() {
        // Checking all four digits up front lets the loop read without further bounds tests.
        if (_pos + 4 > _text.size()) throw file_error("cut-off \\u escape", _pos);
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = _text[_pos++];
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<unsigned>(c - 'A' + 10);
            else
                throw file_error("bad \\u escape", _pos - 1);
        }
        return unit;
    }

    // Expects the position on the opening quote. Other bytes are copied unchecked, which relies on
    // parse_settings_file having validated the input; in valid UTF-8 a quote or backslash byte is
    // never part of a longer character.
    std::string parse_string() {
        ++_pos; // opening quote
        std::string out;
        while (true) {
            if (at_end()) throw file_error("unterminated text", _pos);
            const char c = _text[_pos++];
            if (c == '"') return out;
            // Without the cast, bytes of non-ASCII characters could be negative and be refused as
            // control characters. Line breaks and tabs inside a text must therefore be escaped.
            if (static_cast<unsigned char>(c) < 0x20) throw file_error("control character in a text", _pos - 1);
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) throw file_error("unterminated text", _pos);
            switch (_text[_pos++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                out_code_unit(out);
                break;
            default:
                throw file_error("bad escape", _pos - 1);
            }
        }
    }

    void out_code_unit(std::string& out) {
        const unsigned unit = parse_hex4();
        if (unit >= 0xD800 && unit <= 0xDBFF && _text.substr(_pos, 2) == "\\u") {
            const std::size_t mark = _pos;
            _pos += 2;
            const unsigned second = parse_hex4();
            if (second >= 0xDC00 && second <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (second - 0xDC00));
                return;
            }
            _pos = mark; // not a pair: the second escape stands on its own
        }
        // A lone surrogate has no UTF-8 form; the replacement character keeps the rest of the text.
        append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(unit));
    }

    json parse_number() {
        const std::size_t start = _pos;
        const auto digits = [this] {
            const std::size_t from = _pos;
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++_pos;
            return _pos > from;
        };
        if (peek() == '-') ++_pos;
        // A leading zero stands alone: "012" ends after the 0, and the caller then fails on the
        // "12" left over.
        if (peek() == '0' && !at_end())
            ++_pos;
        else if (!digits())
            throw file_error("bad number", _pos);
        // Decides the stored type: "1" becomes an integer, while "1.0" and "1e0" become doubles.
        bool integral = true;
        if (peek() == '.' && !at_end()) {
            ++_pos;
            if (!digits()) throw file_error("bad number", _pos);
            integral = false;
        }
        if ((peek() == 'e' || peek() == 'E') && !at_end()) {
            ++_pos;
            if ((peek() == '+' || peek() == '-') && !at_end()) ++_pos;
            if (!digits()) throw file_error("bad number", _pos);
            integral = false;
        }
        const std::string_view token = _text.substr(start, _pos - start);
        const char* first = token.data();
        const char* last = token.data() + token.size();
        if (integral) {
            // Signed is tried first, so unsigned is used only above 9223372036854775807. A
            // negative number too large for int64 fails both attempts, since from_chars takes no
            // '-' for unsigned types, and ends up as a double.
            std::int64_t signed_value = 0;
            if (const auto result = std::from_chars(first, last, signed_value); result.ec == std::errc())
                return signed_value;
            std::uint64_t unsigned_value = 0;
            if (const auto result = std::from_chars(first, last, unsigned_value); result.ec == std::errc())
                return unsigned_value;
            // Beyond 64 bits a whole number is kept as the nearest double.
        }
        // An exponent too large is no error here: parse_double reads 1e999 as infinity.
        const auto value = parse_double(token);
        if (!value) throw file_error("bad number", start);
        return *value;
    }
};

} // namespace

// An empty text is valid. The decoded characters are dropped; only the lengths drive the loop.
bool is_valid_utf8(std::string_view text) {
    char32_t code_point = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = decode_utf8(text, pos, code_point);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

// The result ends with the value's last character; no line break is added.
std::string dump_settings_file(const json& value) {
    std::string out;
    append_value(out, value, 0);
    return out;
}

json parse_settings_file(const std::string& text) {
    // Must run before Reader, which copies text bytes without checking them. A byte order mark
    // passes this test but is then refused as an unexpected character at byte 0.
    if (!is_valid_utf8(text)) throw std::runtime_error("settings file: not valid UTF-8");
    return Reader(text).document();
}

} // namespace pellomar
