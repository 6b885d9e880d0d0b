#pragma once
// VELORAN_TEST_MAIN(Class): a Qt Test main that first moves HOME, the XDG
// folders and the settings file into a fresh temporary folder, so no test
// sees the user's own settings or save folder, registers the scheme files
// are handed to site pages through (FileHandover), then runs the test class.
// (A child the test starts to be killed at a step, support/CrashChild.h,
// takes that step once the folders are set, and runs no test.)
#include "platform/FileHandover.h"

#include <QApplication>
#include <QtTest>

namespace TestEnv {
// Called before the application object exists.
void isolate();
// The temporary home of this test run (a child started with VELORAN_TEST_HOME
// set shares that folder instead of making its own).
QString home();
} // namespace TestEnv

#define VELORAN_TEST_MAIN(TestObject)                      \
    int main(int argc, char** argv)                        \
    {                                                      \
        TestEnv::isolate();                                \
        FileHandover::registerScheme();                    \
        QApplication::setOrganizationName("Veloran");      \
        QApplication::setApplicationName("Veloran");       \
        QApplication app(argc, argv);                      \
        app.setAttribute(Qt::AA_Use96Dpi, true);           \
        TestObject tc;                                     \
        QTEST_SET_MAIN_SOURCE_PATH                         \
        return QTest::qExec(&tc, argc, argv);              \
    }
