// The pages' end-to-end program: the controls' offscreen application and
// DejaVu font, on one screen wide enough for four pages side by side (the
// offscreen default of 800 x 600 would leave most of their cells off
// screen, where no press finds its window).

#include <QApplication>
#include <QFont>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty() || platform == "offscreen") {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + ARDVEX_E2E_SCREENS);
  }
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
