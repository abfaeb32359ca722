/*
 * Carries the program through its start and its end: it picks the working folder, runs the window
 * and reports what goes wrong. Errors arrive by two routes. Exceptions from building the window or
 * from the event loop are caught in run_window and go to report_startup_failure, while Qt's fatal
 * messages, which are not exceptions, reach qt_message_handler. The flag g_window_built decides
 * whether the handler ends the process itself or leaves the message to the previous handler. The
 * handler has to be installed before the QApplication is constructed, or a missing display would
 * bypass it.
 */
#include "desktop/startup.hpp"

#include "desktop/native_box.hpp"
#include "desktop/theme.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

namespace pellomar {

namespace {

// An empty folder gives the bare file name, which resolves against the working directory at the
// moment the log is opened.
std::filesystem::path fatal_log_path(const std::filesystem::path& folder) {
    return folder.empty() ? std::filesystem::path(FATAL_LOG_FILE) : folder / FATAL_LOG_FILE;
}

// Appends as bytes: the texts are UTF-8 already.
void append_fatal_log(const std::filesystem::path& folder, const std::string& text) noexcept {
    try {
        std::ofstream out(fatal_log_path(folder), std::ios::app | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    } catch (...) {
        // Nothing is left to report a failure of the report to.
    }
}

std::string type_name(const std::type_info& type) {
#if defined(__GNUG__)
    int status = 0;
    // With this ABI type.name() is mangled: "St13runtime_error" becomes "std::runtime_error" here.
    // The result is allocated with malloc, hence the std::free below.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
#endif
    return type.name();
}

// An exception_ptr cannot be inspected directly, so the error is rethrown and caught by kind. A
// null pointer skips the throw and ends at the same text as a non-standard exception.
std::string message_of(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Not a standard exception: it has no message to give.
    }
    return "unknown error";
}

QtMessageHandler g_previous_handler = nullptr;
// Atomic because Qt may call the message handler from whichever thread logs.
std::atomic<bool> g_window_built{false};

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && !g_window_built.load()) {
        const std::string text = message.toStdString();
        std::fprintf(stderr, "%s\n", text.c_str());
        // The fatal log gets two entries: this one with the raw message, then the full startup
        // text that _fatal appends.
        append_fatal_log({}, "QtFatalMsg: " + text + "\n\n");
        // Without a working toolkit no toolkit box can be shown, so the last resort takes the message.
        _fatal(startup_error_text(text));
        // Qt aborts the process once a handler returns from a fatal message; ending it here gives
        // exit status 1 instead.
        end_process(1);
    }
    if (g_previous_handler) {
        g_previous_handler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    }
}

} // namespace

void qt_error_box(QWidget* parent, const std::string& title, const std::string& text) {
    QMessageBox::critical(parent, QString::fromStdString(title), QString::fromStdString(text));
}

void _fatal(const std::string& msg, const std::filesystem::path& folder) noexcept {
    show_native_error_box(APP_NAME, msg);
    append_fatal_log(folder, msg + "\n");
}

std::string error_report(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid on the reference yields the dynamic type, so a std::runtime_error("no display")
        // is reported under its own name, not as std::exception.
        return type_name(typeid(e)) + ": " + e.what() + "\n";
    } catch (...) {
        // Not a standard exception: neither a kind nor a message to give.
    }
    return "unknown error: (no message)\n";
}

std::string startup_error_text(const std::string& message) {
    return "GUI startup error.\n\nSee PellomarRundel_fatal.log\n\n" + message;
}

void report_startup_failure(const std::exception_ptr& error, const FatalOptions& options) noexcept {
    try {
        std::cerr << error_report(error);
        // Written before the box, which blocks until dismissed, so the report is already on disk
        // while the user reads the text. The added line feed makes the empty line between entries.
        append_fatal_log(options.folder, error_report(error) + "\n");
        const std::string text = startup_error_text(message_of(error));
        try {
            if (options.show_error)
                options.show_error(nullptr, APP_NAME, text);
            else
                qt_error_box(nullptr, APP_NAME, text);
        } catch (...) {
            // The box could not be shown: the last-resort report takes its text.
            _fatal(text, options.folder);
        }
    } catch (...) {
        // The process ends with a failure status whatever happens here.
    }
}

int run_window(const std::function<std::unique_ptr<QWidget>()>& make_window, const FatalOptions& options) {
    try {
        // Owned inside the try block: when something throws, unwinding destroys the window before
        // the error box appears.
        std::unique_ptr<QWidget> window = make_window();
        // Set between construction and show(), so fatal messages raised while showing already go
        // to the previous handler.
        mark_window_built();
        window->show();
        QApplication::exec();
        return 0;
    } catch (...) {
        report_startup_failure(std::current_exception(), options);
        return 1;
    }
}

void install_qt_fatal_handler() {
    g_previous_handler = qInstallMessageHandler(qt_message_handler);
}

void mark_window_built() {
    g_window_built = true;
}

std::optional<std::filesystem::path> startup_folder(const std::filesystem::path& cwd,
                                                    const std::filesystem::path& executable) {
    // An empty path equals its own empty root path, so without the first test an unknown working
    // directory would count as the root.
    if (cwd.empty() || cwd != cwd.root_path()) return std::nullopt;
    std::filesystem::path folder = executable.parent_path();
    const std::filesystem::path contents = folder.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    // All three names must match. "/Applications/Demo.app/Contents/MacOS/demo" gives
    // "/Applications", while "/opt/demo/demo" fails the test and keeps "/opt/demo".
    if (folder.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app")
        folder = bundle.parent_path();
    // An empty executable path or a bare file name has no parent folder; the caller then stays
    // where it is.
    if (folder.empty()) return std::nullopt;
    return folder;
}

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
#if defined(__linux__)
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self;
#elif defined(__APPLE__)
    char buffer[4096];
    std::uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        // The reported path may contain links or "..", which are resolved here; if that fails, the
        // path is used as reported.
        const std::filesystem::path self = std::filesystem::weakly_canonical(buffer, ec);
        if (!ec) return self;
        return std::filesystem::path(buffer);
    }
#elif defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // A result equal to the buffer size means the path was cut off, so it is rejected like a zero.
    if (length > 0 && length < std::size(buffer)) return std::filesystem::path(std::wstring(buffer, length));
#endif
    if (argv0 == nullptr || *argv0 == '\0') return {};
    // A relative argv[0] is resolved against the current directory, so this has to run before the
    // working directory is changed.
    const std::filesystem::path absolute = std::filesystem::absolute(argv0, ec);
    return ec ? std::filesystem::path(argv0) : absolute;
}

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    // _Exit skips static destructors and atexit handlers and need not flush C streams, so the
    // buffers are emptied first.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace pellomar
