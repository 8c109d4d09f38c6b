// The in-page collector program, embedded at build time from the .js files beside this header.
//
// The text is evaluated unchanged at the start of every document of a captured page; it defines the
// frozen global `__kestraneCollector` whose `call(method, args)` the host invokes.
//
// Thread safety: both functions return views of constant static data; any thread may call them.
#pragma once

#include <string_view>

namespace kestrane::chromium {

// The program text.
std::string_view collector_script() noexcept;
// The collector's build digest: the SHA-256 of the program text (64 lower-case hexadecimal
// characters), as the collector reports it in its handshake as "collectorBuildSha256".
std::string_view collector_build_digest() noexcept;

}  // namespace kestrane::chromium
