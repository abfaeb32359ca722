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
    // "<local time> <msg>\n" with a fresh open. Any thread; never throws.
    void log(const std::string& msg) noexcept;

    ThreadSafeQueue<std::string> queue;
    const std::filesystem::path file;

private:
    std::shared_ptr<Clock> _clock;
};

// Appends `bytes` to `file` with one write in append mode (so lines of different threads never mix),
// creating the file when missing. Returns false when the file could not be written.
bool append_once(const std::filesystem::path& file, const std::string& bytes) noexcept;

} // namespace pellomar
