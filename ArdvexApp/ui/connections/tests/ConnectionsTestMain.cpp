// The page's tests run in one QApplication, offscreen unless told
// otherwise, with DejaVu as the application font so that text measures and
// pictures repeat from machine to machine.

#include <QApplication>
#include <QFont>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
