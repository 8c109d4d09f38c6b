/*
 * Turns the build-time KESTRANE_TESTDATA_DIR macro into the test data directory path.
 */
#include "testing/paths.hpp"

namespace kestrane::testing {

std::filesystem::path testdata_dir() { return std::filesystem::path(KESTRANE_TESTDATA_DIR); }

}  // namespace kestrane::testing
