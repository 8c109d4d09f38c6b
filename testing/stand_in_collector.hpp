// STAND-IN for the in-page collector script, used until the real collector exists: it only marks
// the document so tests can see that the script was installed.
#pragma once

namespace kestrane::testing {

inline constexpr const char* kStandInCollectorScript =
    "globalThis.__kestraneStandInCollector = (globalThis.__kestraneStandInCollector || 0) + 1;";

}  // namespace kestrane::testing
