// Runs script in a real browser without a DevTools client: `chromium --headless --dump-dom` loads a
// page and prints its DOM after the load event; results the page wrote into the DOM are read back.
// Each call starts a fresh browser (about half a second), so batch many cases into one script.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrane::testing {

struct DumpDomOptions {
  std::string executable = "/usr/bin/chromium";
  std::vector<std::string> extra_flags;
  // The whole run is bounded; on expiry the browser's process group is killed.
  std::chrono::milliseconds timeout{60000};
  // Lets timers and other asynchronous work run (in virtual time) before the DOM is dumped.
  // Without it the DOM is dumped right after the load event.
  std::optional<std::chrono::milliseconds> virtual_time_budget;
};

// The serialised DOM of `url` after load.
base::Result<std::string, std::string> dump_dom_url(std::string_view url, const DumpDomOptions& options = {});

// The serialised DOM of `html`, written to a page in a private temporary directory (a file: URL).
base::Result<std::string, std::string> dump_dom(std::string_view html, const DumpDomOptions& options = {});

// Runs `script` as the body of an async function in a blank page and returns JSON.stringify of its
// result (a returned promise is awaited). An exception, a syntax error or a result that is not
// serialisable is an error carrying the browser's message. The caller parses the JSON text.
//   evaluate_in_chromium("return new URL('http://A.test/x/../y').href;")  ->  "\"http://a.test/y\""
base::Result<std::string, std::string> evaluate_in_chromium(std::string_view script,
                                                            const DumpDomOptions& options = {});

// The text content of the first element with the given id in a serialised DOM, with the entities
// of HTML text serialisation (&amp; &lt; &gt; &quot; &nbsp;) decoded; nullopt if there is none.
// The element must not contain child elements.
std::optional<std::string> element_text_by_id(std::string_view dom, std::string_view id);

// Decodes &amp; &lt; &gt; &quot; and &nbsp; (to U+00A0), the only references the serialiser emits.
std::string decode_serialized_text(std::string_view text);

}  // namespace kestrane::testing
