// The shell's tests run in one QApplication, offscreen on a declared
// 1920 x 1080 screen unless told otherwise, with DejaVu as the application
// font so that measures and pictures repeat.

#include <QApplication>
#include <QFont>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
