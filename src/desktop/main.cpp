// Entry point: find the working folder, bring up Qt, build the window and run it; every start-up failure
// ends in the fatal log (and an error box where one can be shown) and a failure status.
#include "desktop/app.hpp"
#include "desktop/startup.hpp"

#include <QApplication>

#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
    // A start from the desktop has the file-system root as working directory; the log files belong
    // beside the application instead.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (const auto folder = pellomar::startup_folder(cwd, pellomar::executable_path(argc > 0 ? argv[0] : nullptr)))
        std::filesystem::current_path(*folder, ec);

    pellomar::install_qt_fatal_handler();
    // Never destroyed: the process ends with end_process, while worker threads may still run.
    auto* application = new QApplication(argc, argv);
    (void)application;

    const int status = pellomar::run_window([] { return std::make_unique<pellomar::App>(); });
    pellomar::end_process(status);
}
