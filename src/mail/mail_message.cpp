/*
 * Builds the text of a plain-text mail and supplies the encodings that the SMTP side needs.
 * Subject and address lists are first flattened to one line, then encoded where necessary and
 * folded; the body goes out as it is or as base64, depending on its lines. Header and envelope
 * addresses pass through the same list splitter, so both see the same boundaries between entries.
 * The functions share no state. dot_stuff() belongs last, on the finished message just before it
 * is sent, because it adds the end-of-data line.
 */
#include "mail_message.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace pellomar::mail {

namespace {

// Used both for folding headers and as the longest body line that still goes out unencoded.
constexpr std::size_t kFoldWidth = 78;
// Bytes of text per encoded word: 39 bytes make 52 base64 characters, 64 with the "=?utf-8?B?" "?=" frame,
// so that even "Subject: " plus one word stays inside the 78-column line.
constexpr std::size_t kEncodedWordBytes = 39;
// The MIME limit for a base64 line. Being a multiple of four, it also keeps each group of four
// characters on one line.
constexpr std::size_t kBase64LineWidth = 76;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

// Trims the mail format's own white space (blank and tab), not line breaks.
std::string trim_wsp(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Header text a reader would not show as typed: bytes outside ASCII and control characters.
bool needs_encoding(const std::string& text) {
    for (char ch : text) {
        // Plain char may be signed, in which case bytes from 0x80 up would compare as negative and
        // slip through.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// Measures runs between blanks, the only places where a header may be folded. A run of exactly
// limit characters still passes.
bool has_long_word(const std::string& text, std::size_t limit) {
    std::size_t run = 0;
    for (char c : text) {
        run = is_wsp(c) ? 0 : run + 1;
        if (run > limit) return true;
    }
    return false;
}

// RFC 2047 words in UTF-8, split between characters, never inside one.
std::string encoded_words(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(pos + kEncodedWordBytes, text.size());
        if (end < text.size()) {
            // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of a character. For
            // twenty two-byte characters, 40 bytes, the first end is 39, in the middle of the last
            // one; cut moves to 38 and the next word carries the remaining 2 bytes. If the walk
            // reaches pos, end stays put, so each round makes progress.
            std::size_t cut = end;
            while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
            if (cut > pos) end = cut; // a malformed run longer than a word is cut where it stands
        }
        // Mail readers drop the blank between adjacent encoded words, so it gives header_line() a
        // place to fold without showing up in the text.
        if (!out.empty()) out += ' ';
        out += "=?utf-8?B?" + base64_encode(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

// Removes the outer quotes and resolves backslash pairs, so "A \"B\"" becomes A "B". Text that is
// not quoted at both ends comes back unchanged.
std::string unquote(const std::string& phrase) {
    if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return phrase;
    std::string out;
    for (std::size_t i = 1; i + 1 < phrase.size(); ++i) {
        // The bound keeps the closing quote out of reach: a backslash directly before it is taken
        // literally.
        if (phrase[i] == '\\' && i + 2 < phrase.size()) ++i;
        out += phrase[i];
    }
    return out;
}

// Splits an address list at the commas that separate addresses.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    int angle = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        // A backslash pair inside quotes is copied whole, so that an escaped quote does not end
        // the quoted part.
        if (quoted && c == '\\' && i + 1 < list.size()) {
            current += c;
            current += list[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '<') ++angle;
        if (!quoted && c == '>' && angle > 0) --angle;
        // A comma inside quotes or angle brackets belongs to the entry: "A, B" <addr1>, addr2
        // gives two parts, not three.
        if (c == ',' && !quoted && angle == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    // Pushed even when empty, so an empty list gives one empty part; both callers skip blank
    // entries.
    parts.push_back(current);
    return parts;
}

// Position of the "<" that opens the address of "Name <addr>", outside quotes; npos without one.
std::size_t angle_open(const std::string& entry) {
    bool quoted = false;
    std::size_t found = std::string::npos;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (quoted && entry[i] == '\\') {
            ++i;
            continue;
        }
        if (entry[i] == '"') quoted = !quoted;
        // The last "<" outside quotes wins, since the address stands at the end of an entry.
        if (!quoted && entry[i] == '<') found = i;
    }
    // An opening bracket without a later ">" counts as none. split_addresses() relies on this when
    // it computes the length of the address.
    if (found != std::string::npos && entry.find('>', found) == std::string::npos) return std::string::npos;
    return found;
}

// An address list with display names outside ASCII turned into encoded words; addresses stay as written.
std::string address_header_value(const std::string& list) {
    std::string out;
    for (const std::string& raw : split_list(list)) {
        std::string entry = trim_wsp(raw);
        if (entry.empty()) continue;
        // Only the display name is encoded, because encoded words are not allowed inside an
        // address. An entry without brackets is passed on as it stands.
        if (needs_encoding(entry)) {
            const std::size_t open = angle_open(entry);
            if (open != std::string::npos) {
                const std::string name = unquote(trim_wsp(entry.substr(0, open)));
                const std::string addr = entry.substr(open);
                entry = name.empty() ? addr : encoded_words(name) + " " + addr;
            }
        }
        if (!out.empty()) out += ", ";
        out += entry;
    }
    return out;
}

// The limit is 77 because a folded line starts with its blank: 1 + 77 fills the 78 columns, while
// a word of 78 characters would overflow.
std::string unstructured_header_value(const std::string& text) {
    // A word too long to fold would leave a line past the limit servers enforce; encoded words can be split.
    if (needs_encoding(text) || has_long_word(text, kFoldWidth - 1)) return encoded_words(text);
    return text;
}

// "Name: value" folded before blanks so that lines stay within 78 columns where the text allows it.
std::string header_line(const std::string& name, const std::string& value) {
    std::string rest = name + ": " + value;
    std::string out;
    // Index of the first character of the value. Breaks up to here are rejected, or a long first
    // word would leave a line holding nothing but "Subject:".
    std::size_t min_break = name.size() + 2;
    while (rest.size() > kFoldWidth) {
        // The search includes index 78, since a break there leaves exactly 78 characters before
        // it.
        std::size_t pos = rest.find_last_of(" \t", kFoldWidth);
        // When no blank fits, the next one beyond the width is taken and the line runs longer.
        if (pos == std::string::npos || pos <= min_break) pos = rest.find_first_of(" \t", kFoldWidth + 1);
        if (pos == std::string::npos) break;
        out += rest.substr(0, pos) + "\r\n";
        // The blank stays at the front of the rest: it marks the line as a continuation of the
        // header.
        rest = rest.substr(pos);
        // The next line starts with the blank; it must carry more than blanks before it may break again.
        const std::size_t text_start = rest.find_first_not_of(" \t");
        if (text_start == std::string::npos) break;
        min_break = text_start;
    }
    return out + rest + "\r\n";
}

// Accepts CRLF, lone CR and lone LF as one break each. A break at the very end adds no extra line:
// "a\n" gives one line, "a\n\n" gives "a" and an empty one.
std::vector<std::string> body_lines(const std::string& body) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
            lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

// Decides between 7bit and base64 for the whole body: one long line, one byte outside ASCII or one
// NUL is enough for base64.
bool seven_bit_fits(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.size() > kFoldWidth) return false;
        for (char ch : line) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x80 || c == 0) return false;
        }
    }
    return true;
}

} // namespace

// Three bytes become four characters, and a remainder of one or two bytes is padded with "=". A
// single "A" (0x41) splits into 16 and 16 and gives "QQ==". The casts to unsigned char keep high
// bytes from being sign-extended into their neighbours.
std::string base64_encode(const std::string& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (i + 1 == data.size()) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict decoder: the length must be a multiple of four, and white space or foreign characters are
// rejected. Empty text succeeds with empty output. After a false result, out may already hold the
// bytes of earlier groups, so it must not be used.
bool base64_decode(const std::string& text, std::string& out) {
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
        value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
    if (text.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::array<int, 4> v{};
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group, and nothing but
            // padding may follow it; "QQ=Q" fails at the check below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;
            v[k] = value[static_cast<unsigned char>(c)];
            if (v[k] < 0) return false;
        }
        const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                              (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out += static_cast<char>((bits >> 16) & 0xFF);
        // Each "=" drops one byte from the end of the group, so "QQ==" yields only "A".
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(bits & 0xFF);
    }
    return true;
}

// Replaces each line break, CRLF counting as one, with a blank. Without this, a break in a subject
// or address would end the header and start another one.
std::string flatten_line_breaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Bare addresses for the envelope, without display names. Blank entries vanish, so the result can
// be empty and callers have to handle that.
std::vector<std::string> split_addresses(const std::string& list) {
    std::vector<std::string> out;
    for (const std::string& raw : split_list(flatten_line_breaks(list))) {
        const std::string entry = trim_wsp(raw);
        const std::size_t open = angle_open(entry);
        std::string addr = entry;
        if (open != std::string::npos) addr = trim_wsp(entry.substr(open + 1, entry.find('>', open) - open - 1));
        if (!addr.empty()) out.push_back(addr);
    }
    return out;
}

std::string build_message(const std::string& subject, const std::string& from, const std::string& to,
                          const std::string& body) {
    // The choice of transfer encoding needs the split lines, and it must be known before the
    // headers are written.
    const std::vector<std::string> lines = body_lines(body);
    const bool seven_bit = seven_bit_fits(lines);

    std::string message;
    message += header_line("Subject", unstructured_header_value(flatten_line_breaks(subject)));
    message += header_line("From", address_header_value(flatten_line_breaks(from)));
    message += header_line("To", address_header_value(flatten_line_breaks(to)));
    message += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += std::string("Content-Transfer-Encoding: ") + (seven_bit ? "7bit" : "base64") + "\r\n";
    message += "\r\n";

    // Lines are joined with CRLF before encoding, so the decoded body has the same line ends as a
    // 7bit one.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    if (seven_bit) return message + text;

    const std::string encoded = base64_encode(text);
    for (std::size_t pos = 0; pos < encoded.size(); pos += kBase64LineWidth)
        message += encoded.substr(pos, kBase64LineWidth) + "\r\n";
    return message;
}

// A line consisting of one dot ends the data in SMTP, so a leading dot is doubled and the receiver
// removes it again. A message of ".\r\n" becomes "..\r\n" followed by the closing ".\r\n".
std::string dot_stuff(const std::string& message) {
    std::string out;
    out.reserve(message.size() + 8);
    bool line_start = true;
    for (char c : message) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = (c == '\n');
    }
    // The closing dot must stand on its own line, so a missing final line break is added first.
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out += ".\r\n";
    return out;
}

} // namespace pellomar::mail
