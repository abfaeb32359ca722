#pragma once

#include "common/clock.hpp"
#include "common/thread_safe_queue.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace pellomar {

// Where every log line of the program goes: the queue the log view is filled from, and the log file.
// Shared with the worker threads, which may still log after the window is gone.
class LogChannel {
public:
    LogChannel(std::filesystem::path file, std::shared_ptr<Clock> clock);

    // The queue first, so a line reaches the view even when the file cannot be written; then one append of
    // "<local time> <msg>\n" with a fresh open. Both get the entry as one line (see one_line). Any thread;
    // never throws.
    void log(const std::string& msg) noexcept;

    ThreadSafeQueue<std::string> queue;
    const std::filesystem::path file;

private:
    std::shared_ptr<Clock> _clock;
};

// The entry as one line: every line break inside it (CR LF, CR, LF, and the Unicode line breaks NEL, LINE
// SEPARATOR and PARAGRAPH SEPARATOR) is shown as "⏎". Texts from outside (the site's signal, an exchange's
// error body) reach the log, and a line break in them would otherwise start what reads as an entry of its own.
std::string one_line(const std::string& msg);

// Appends `bytes` to `file` with one write in append mode (so lines of different threads never mix),
// creating the file when missing. Returns false when the file could not be written.
bool append_once(const std::filesystem::path& file, const std::string& bytes) noexcept;

} // namespace pellomar
