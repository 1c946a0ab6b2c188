// The keychain store runs Qt objects on its own thread: the tests run under
// a Qt application as the program does, with LC_NUMERIC back at "C".

#include <clocale>

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
