#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace pellomar {

// Shows one modal error box with an OK button; returns when it is dismissed. May throw when no box can
// be shown.
using ErrorBox = std::function<void(QWidget* parent, const std::string& title, const std::string& text)>;

// The toolkit's own error box (QMessageBox::critical).
void qt_error_box(QWidget* parent, const std::string& title, const std::string& text);

// Last-resort report: on Windows the native error box (blocking until dismissed), then `msg` plus a line
// feed appended to the fatal log in `folder` (the working directory when empty). Never throws.
void _fatal(const std::string& msg, const std::filesystem::path& folder = {}) noexcept;

// The error report of a failed start: the error's kind, a colon, its message and a line feed.
std::string error_report(const std::exception_ptr& error);

// "GUI startup error.\n\nSee PellomarRundel_fatal.log\n\n" followed by the message.
std::string startup_error_text(const std::string& message);

struct FatalOptions {
    std::filesystem::path folder; // where the fatal log goes; empty: the working directory
    ErrorBox show_error;          // empty: qt_error_box
};

// The fatal-error path for an error that escaped the window's construction or its event loop: the report
// and an empty line go to the fatal log, the error box shows the startup error text (or `_fatal` takes
// it when no box can be shown). Never throws.
void report_startup_failure(const std::exception_ptr& error, const FatalOptions& options) noexcept;

// Builds the window, shows it and runs the event loop until the window closes. Returns 0 after a normal
// end, 1 after the fatal-error path. A QApplication must exist.
int run_window(const std::function<std::unique_ptr<QWidget>()>& make_window, const FatalOptions& options = {});

// Routes a Qt fatal message that arrives before the window exists (no display, no platform plugin) through
// the fatal-error path and ends the process with status 1; every other message goes to Qt's handler.
void install_qt_fatal_handler();
// From now on Qt's own handler deals with fatal messages too.
void mark_window_built();

// The folder to move to at start: when the process starts in the file-system root (a start from the
// desktop), the folder that holds the application (for a macOS bundle, the folder holding the bundle).
std::optional<std::filesystem::path> startup_folder(const std::filesystem::path& cwd,
                                                    const std::filesystem::path& executable);

// The running program's own file.
std::filesystem::path executable_path(const char* argv0);

// Ends the process with `status` at once, after flushing the standard streams: worker threads are not
// waited for and nothing they could still use is destroyed under them.
[[noreturn]] void end_process(int status);

} // namespace pellomar
