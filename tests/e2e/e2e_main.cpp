#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The whole program needs one QApplication, on Qt's offscreen platform so that no display is needed.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Worker threads of a failed test may still be around; end without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
