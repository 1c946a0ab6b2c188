// Tests of the state object run under a Qt application, as the program does.
// Qt sets the user's numeric locale when the application is created; our
// texts must not depend on it, and printf-style formatting in the tests
// would, so LC_NUMERIC goes back to "C" right after.

#include <clocale>

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
