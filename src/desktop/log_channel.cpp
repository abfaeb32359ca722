/*
 * Makes each log message a single line, queues it for display and then appends it with a timestamp
 * to a file. The two steps fail separately, so a full disk does not keep a line from the queue.
 * The file is opened and closed for each line, and no handle is kept between calls.
 */
#include "desktop/log_channel.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pellomar {

LogChannel::LogChannel(std::filesystem::path file_, std::shared_ptr<Clock> clock)
    : file(std::move(file_)), _clock(clock ? std::move(clock) : system_clock()) {}

std::string one_line(const std::string& msg) {
    static constexpr const char* kShown = "⏎";
    std::string out;
    out.reserve(msg.size());
    for (std::size_t i = 0; i < msg.size(); ++i) {
        const char c = msg[i];
        if (c == '\r' || c == '\n') {
            // A CR LF pair counts as one break: "a\r\nb" becomes "a⏎b", not "a⏎⏎b".
            if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
            out += kShown;
        } else if (msg.compare(i, 2, "\xC2\x85") == 0) {
            out += kShown;
            i += 1;
        } else if (msg.compare(i, 3, "\xE2\x80\xA8") == 0 || msg.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += kShown;
            // Skips the other two bytes of the three-byte separator; the loop's own step passes
            // the first.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void LogChannel::log(const std::string& msg) noexcept {
    std::string line;
    try {
        line = one_line(msg);
        queue.push(line);
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
    try {
        append_once(file, local_timestamp(_clock->now()) + " " + line + "\n");
    } catch (...) {
        // The file is a convenience; the view has the line.
    }
}

bool append_once(const std::filesystem::path& file, const std::string& bytes) noexcept {
#ifdef _WIN32
    std::FILE* out = _wfopen(file.c_str(), L"ab");
    if (!out) return false;
    // Unbuffered, so the whole line leaves in one write.
    std::setvbuf(out, nullptr, _IONBF, 0);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
#else
    // O_APPEND moves each write to the current end of the file, so concurrent callers do not
    // overwrite each other's lines.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        // A write may take only part of the data: if 60 of 100 bytes go out, the next pass sends
        // the remaining 40.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The close stands first in the condition so that it also runs after a failed write.
    return ::close(fd) == 0 && ok;
#endif
}

} // namespace pellomar
