/*
 * Names browser actions and writes a BrowserOperationResult as one JSON object, leaving out absent
 * optional members and an empty candidate list.
 */
#include "model/report/browser_operation.hpp"

namespace kestrane::model {

std::string_view to_string(BrowserAction action) {
  switch (action) {
    case BrowserAction::List: return "list";
    case BrowserAction::Install: return "install";
    case BrowserAction::Remove: return "remove";
  }
  // Reached only for a value outside the three enumerators, which then reads as "list".
  return "list";
}

void write_json(base::json::Writer& out, const BrowserOperationResult& result) {
  out.begin_object();
  out.key("schemaVersion").uint_value(result.schema_version);
  out.key("action").string_value(to_string(result.action));
  if (result.browser) {
    out.key("browser");
    write_json(out, *result.browser);
  }
  if (result.revision) out.key("revision").string_value(*result.revision);
  out.key("cacheDir").string_value(result.cache_dir);
  if (!result.candidates.empty()) write_candidates_member(out, result.candidates);
  out.end_object();
}

}  // namespace kestrane::model
