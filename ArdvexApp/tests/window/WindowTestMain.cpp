// The window tests run in one QApplication as the program's own: offscreen
// on a declared 1920 x 1080 screen (the configuration file names it), the
// program's fonts, appearance and filters from its own launch path.

#include <QApplication>
#include <gtest/gtest.h>

#include "ArdvexApp/ui/shell/ProgramEnvironment.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ardvex::ui::prepareApplication(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
