// main of every GoogleTest executable: makes the build's folders known to
// tests run outside ctest too (VESK_BIN_DIR, VESK_LIB_DIR, VESK_SOURCE_DIR),
// without overriding values given in the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  setenv("VESK_BIN_DIR", VESK_DEFAULT_BIN_DIR, 0);
  setenv("VESK_LIB_DIR", VESK_DEFAULT_LIB_DIR, 0);
  setenv("VESK_SOURCE_DIR", VESK_DEFAULT_SOURCE_DIR, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
