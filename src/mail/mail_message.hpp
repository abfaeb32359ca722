#pragma once

// Building blocks of one outgoing mail, kept apart from the SMTP session so that the wire format can be
// checked on its own.

#include <string>
#include <vector>

namespace pellomar::mail {

std::string base64_encode(const std::string& data);
// Returns false when `text` is not base64 (blanks are not allowed inside).
bool base64_decode(const std::string& text, std::string& out);

// Line breaks inside a header value would start a new header: every CR, LF or CRLF becomes one blank.
std::string flatten_line_breaks(const std::string& text);

// The bare addresses of an address list ("a@x.com, Bob <b@y.com>" -> a@x.com, b@y.com), in order,
// without empty entries. Commas inside quotes or angle brackets do not separate.
std::vector<std::string> split_addresses(const std::string& list);

// The whole message as it goes after DATA (before dot-stuffing): headers Subject, From, To, the MIME
// headers of one text/plain UTF-8 body, a blank line and the body, with CRLF line ends throughout.
std::string build_message(const std::string& subject, const std::string& from, const std::string& to,
                          const std::string& body);

// The DATA payload: a leading "." of any line doubled, and the terminating "." line added.
std::string dot_stuff(const std::string& message);

} // namespace pellomar::mail
