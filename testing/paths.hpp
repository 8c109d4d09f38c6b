// Where the repository's test data lies. Only paths.cpp is compiled with the checkout's absolute path, so
// every other object stays the same across clones and the compiler cache can share it.
#pragma once

#include <filesystem>

namespace kestrane::testing {

// tests/data/third_party of the checkout this build was configured from.
std::filesystem::path testdata_dir();

}  // namespace kestrane::testing
