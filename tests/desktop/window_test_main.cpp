#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// Widgets need one QApplication for the whole run, on Qt's offscreen platform so no display is needed.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Worker threads of the windows (engine, poller, downloads) are never joined; end without running
    // static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
