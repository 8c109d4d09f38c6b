/*
 * Tests the record-reading toolkit through small readers shaped like the system's own, each
 * rendering what it read as one line of text. `outcome` runs a reader over a whole text with
 * `read_text` and returns either that rendering or the full fault text with its position, so each
 * test is one table of inputs and expected strings. The readers nest: `read_counters` reads a
 * `Generator` through `read_generator`, the tagged unions read their variants with `read_record`,
 * and `read_node` recurses through lists. Further tests cover dynamic values read with
 * `read_from_value`, whose faults carry no position, and concealment, which keeps numbers out of
 * fault texts.
 */
#include "base/json/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/writer.hpp"

namespace kestrane::base::json {
namespace {

// Small records in the shapes the system's readers use; each reader renders what it read as text so
// that one table can hold both successes and faults.

struct Generator {
  // Neither field is marked optional or defaulted, so each must appear in the object and be
  // reached by the positional array.
  std::string name, version;
};
// Declared order fixes the indices the callback receives, 0 for "name" and 1 for "version", and
// the order the positional form expects.
constexpr Field kGeneratorFields[] = {{"name"}, {"version"}};
// With `refuse`, any key other than "name" or "version" fails at once. `positional` keeps its
// default of true, so ["k","2"] is accepted as well.
constexpr RecordSpec kGenerator{"struct ManifestGenerator", kGeneratorFields, UnknownFields::refuse};

// The callback switches on the field index. With only two declared fields, the `default` branch
// handles index 1, "version".
Read<Generator> read_generator(Source& in) {
  Generator g;
  // The lambda captures `g` by reference and assigns one member per call. The `FunctionRef`
  // parameter points at this temporary lambda, which lives until `read_record` returns.
  KESTRANE_TRY(read_record(in, kGenerator, [&](std::size_t field, Source& v) -> Read<void> {
    switch (field) {
      case 0: {
        KESTRANE_TRY_ASSIGN(g.name, read_string(v));
        break;
      }
      default: {
        KESTRANE_TRY_ASSIGN(g.version, read_string(v));
        break;
      }
    }
    return {};
  }));
  // Fields the callback was never called for would keep their default-constructed values, but here
  // both are required, so `read_record` fails before this point if either is absent.
  return g;
}

// `Browser::product` and `Browser::source` store positions in these tables, and `show` indexes
// back into them, so the order of the words is part of the stored value.
constexpr std::string_view kProducts[] = {"chrome", "chromium", "edge"};
constexpr std::string_view kSources[] = {"managed", "system", "explicit", "remote"};

struct Browser {
  // Indices returned by `read_variant`: 0 means the first word of its table.
  std::size_t product = 0, source = 0;
  std::string version, protocol;
  // These stay nullopt both when the key is absent and when it is given as null.
  std::optional<std::string> path, endpoint, revision;
};
// Fields 3 to 5 are defaulted, so they may be absent from the object and the positional array may
// stop before them. `protocolVersion` at index 6 is required. For example,
// ["chrome","120","managed"] fills 0 to 2, passes the defaulted 3 to 5, and fails at 6 with
// "invalid length 6 ... with 7 elements".
constexpr Field kBrowserFields[] = {{"product"},
                                    {"version"},
                                    {"source"},
                                    {"executablePath", Presence::defaulted},
                                    {"endpoint", Presence::defaulted},
                                    {"revision", Presence::defaulted},
                                    {"protocolVersion"}};
// With `skip`, unknown keys such as "channel" are passed over together with their whole value,
// nested arrays and objects included.
constexpr RecordSpec kBrowser{"struct BrowserInfo", kBrowserFields, UnknownFields::skip};

Read<Browser> read_browser(Source& in) {
  Browser b;
  KESTRANE_TRY(read_record(in, kBrowser, [&](std::size_t field, Source& v) -> Read<void> {
    switch (field) {
      case 0: {
        // `read_variant` accepts "edge" or {"edge":null}. With `accept_index` left false, a number
        // such as 3 is a type fault ("expected variant identifier").
        KESTRANE_TRY_ASSIGN(b.product, read_variant(v, kProducts));
        break;
      }
      case 1: {
        KESTRANE_TRY_ASSIGN(b.version, read_string(v));
        break;
      }
      case 2: {
        KESTRANE_TRY_ASSIGN(b.source, read_variant(v, kSources));
        break;
      }
      case 3: {
        // `read_string` is passed as the reader for non-null values, and `read_optional` turns
        // null into nullopt, so "executablePath":null leaves `path` empty.
        KESTRANE_TRY_ASSIGN(b.path, read_optional(v, read_string));
        break;
      }
      case 4: {
        KESTRANE_TRY_ASSIGN(b.endpoint, read_optional(v, read_string));
        break;
      }
      case 5: {
        KESTRANE_TRY_ASSIGN(b.revision, read_optional(v, read_string));
        break;
      }
      default: {
        KESTRANE_TRY_ASSIGN(b.protocol, read_string(v));
        break;
      }
    }
    return {};
  }));
  return b;
}

// Absent optionals print as "-", which lets the tables tell a missing value from an empty string.
std::string show(const Browser& b) {
  return fmt::format("{} {} {} path={} endpoint={} revision={} protocol={}", kProducts[b.product], b.version,
                     kSources[b.source], b.path.value_or("-"), b.endpoint.value_or("-"), b.revision.value_or("-"),
                     b.protocol);
}

// A record with numbers, a list that defaults to empty (null refused), a nested record and an
// optional that may be given as null; the positional form must reach "note".
struct Counters {
  // At most 4294967295. The case `{"frames":4294967296}` is one past that and fails with "invalid
  // value".
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;
  // Starts empty and is filled one element at a time by the `read_list` callback.
  std::vector<std::string> codes;
  Generator generator;
  std::optional<std::uint16_t> status;
  std::string note;
};
// "codes" is defaulted and may be missing from either form. "status" is optional: it may be
// missing from an object, but the positional array must still reach it, given as null. So [1,2]
// fails with "invalid length 3", because "codes" at index 2 is skipped and "generator" at index 3
// is the next field that must appear.
constexpr Field kCounterFields[] = {
    {"frames"}, {"bytes"}, {"codes", Presence::defaulted}, {"generator"}, {"status", Presence::optional}, {"note"}};
// Refusing unknown keys makes "extra" fail, and the fault lists all six fields in declared order.
constexpr RecordSpec kCounters{"struct Counters", kCounterFields, UnknownFields::refuse};

Read<Counters> read_counters(Source& in) {
  Counters c;
  KESTRANE_TRY(read_record(in, kCounters, [&](std::size_t field, Source& v) -> Read<void> {
    switch (field) {
      case 0: {
        KESTRANE_TRY_ASSIGN(c.frames, read_u32(v));
        break;
      }
      case 1: {
        KESTRANE_TRY_ASSIGN(c.bytes, read_u64(v));
        break;
      }
      case 2:
        // Returns the list's result directly instead of breaking out of the switch. Because
        // `read_list` is called without `read_optional`, "codes":null is a type fault ("expected a
        // sequence") rather than an empty list.
        return read_list(v, [&](Source& e) -> Read<void> {
          KESTRANE_TRY_ASSIGN(auto s, read_string(e));
          c.codes.push_back(std::move(s));
          return {};
        });
      case 3: {
        // A fault inside the nested record, such as its missing "version", comes back with the
        // position inside the nested object.
        KESTRANE_TRY_ASSIGN(c.generator, read_generator(v));
        break;
      }
      case 4: {
        // null and absence both leave `status` as nullopt. 65536 exceeds u16 and fails with
        // "invalid value".
        KESTRANE_TRY_ASSIGN(c.status, read_optional(v, read_u16));
        break;
      }
      default: {
        KESTRANE_TRY_ASSIGN(c.note, read_string(v));
        // The length check runs only after the string has been consumed. The `custom` fault
        // carries no position, so `read_record` gives it the reader's current position, which lies
        // past the string: column 74 in the test.
        if (c.note.size() > 3) return err(custom("note too long"));  // checked after reading
        break;
      }
    }
    return {};
  }));
  return c;
}

std::string show(const Counters& c) {
  std::string codes;
  // A comma follows every code, the last one included, so ["a","b"] renders as "a,b," and an empty
  // list as "".
  for (const auto& s : c.codes) codes += s + ",";
  return fmt::format("{} {} [{}] {}/{} status={} {}", c.frames, c.bytes, codes, c.generator.name, c.generator.version,
                     c.status ? std::to_string(*c.status) : "-", c.note);
}

// The identity rendering, used when a reader such as `read_tree` already produces text.
std::string show(const std::string& s) { return s; }

// `show` is called here with a type that depends on the reader's result. Overloads declared later,
// such as those for `Generator` and `Outcome`, are still found by argument-dependent lookup when
// the template is instantiated.
template <class F>
std::string outcome(std::string_view text, F&& reader) {
  // `read_text` fails on anything left after the value ("trailing characters"), so each case tests
  // the whole text.
  auto r = read_text(text, reader);
  if (!r) return r.error().text();
  return show(*r);
}

// Renders as name/version, e.g. "k/2".
std::string show(const Generator& g) { return g.name + "/" + g.version; }

struct Case {
  // The input JSON text.
  std::string text;
  // Either the rendering `show` produces or the exact fault text, position included.
  std::string expected;
};

// Object faults are positioned where the reader stands when the fault is found. A missing field is
// found after "}", so {"name":"k"} fails at column 12. A wrong scalar is consumed before it is
// described, so "true" fails at column 4.
TEST(JsonRecord, ObjectFormRefusingUnknownFields) {
  const Case cases[] = {
      {R"({"version":"2","name":"k"})", "k/2"},
      {R"({"name":"k"})", "missing field `version` at line 1 column 12"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"k","name":"x","version":"1"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"k","note":1})", "unknown field `note`, expected `name` or `version` at line 1 column 18"},
      {R"({"Name":"k","version":"1"})", "unknown field `Name`, expected `name` or `version` at line 1 column 7"},
      {R"({"name":5,"version":"1"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null,"version":"1"})", "invalid type: null, expected a string at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct ManifestGenerator at line 1 column 1"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct ManifestGenerator at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct ManifestGenerator at line 1 column 4"},
      {"1.0", "invalid type: floating point `1.0`, expected struct ManifestGenerator at line 1 column 3"},
      {"null", "invalid type: null, expected struct ManifestGenerator at line 1 column 4"},
      {R"(["k","2"])", "k/2"},
      {R"(["k"])", "invalid length 1, expected struct ManifestGenerator with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct ManifestGenerator with 2 elements at line 1 column 2"},
      {R"(["k","2","x"])", "trailing characters at line 1 column 10"},
      {R"({"name":"k","version":"2"} {})", "trailing characters at line 1 column 28"},
      {"{\"name\":\"k\",\n\"version\":\"2\"}\n", "k/2"},
  };
  // Streaming `c.text` into the assertion names the failing input when a case does not match.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_generator), c.expected) << c.text;
}

// Covers keys in any order, skipped unknown keys with nested values, null for defaulted optionals,
// and both spellings of an enumeration word. The word-object form needs exactly one key with a
// null value: {"edge":1} fails while reading that value as unit, and {} or two keys fail with "map
// with a single key".
TEST(JsonRecord, SkippedFieldsDefaultsAndEnumerationWords) {
  const Case cases[] = {
      {R"({"product":"edge","version":"120","source":"remote","protocolVersion":"1.3"})",
       "edge 120 remote path=- endpoint=- revision=- protocol=1.3"},
      {R"({"channel":{"deep":[1,{}]},"protocolVersion":"1.3","executablePath":null,"source":{"system":null},)"
       R"("version":"1","product":"chrome","revision":"r9"})",
       "chrome 1 system path=- endpoint=- revision=r9 protocol=1.3"},
      {R"({"product":"chrome","version":"1","source":"system"})",
       "missing field `protocolVersion` at line 1 column 52"},
      {R"({"source":"system"})", "missing field `product` at line 1 column 19"},
      {R"({"product":"Chrome"})",
       "unknown variant `Chrome`, expected one of `chrome`, `chromium`, `edge` at line 1 column 19"},
      {R"({"product":{"edge":1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"product":{"edge":null,"chrome":null}})",
       "invalid value: map, expected map with a single key at line 1 column 32"},
      {R"({"product":{}})", "invalid value: map, expected map with a single key at line 1 column 13"},
      {R"({"product":{"opera":null}})",
       "unknown variant `opera`, expected one of `chrome`, `chromium`, `edge` at line 1 column 19"},
      {R"({"product":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 12"},
      {R"({"product":"edge","product":"edge"})", "duplicate field `product` at line 1 column 27"},
      {R"(["chrome","120","managed"])",
       "invalid length 6, expected struct BrowserInfo with 7 elements at line 1 column 26"},
      {R"(["chrome","120"])", "invalid length 2, expected struct BrowserInfo with 7 elements at line 1 column 16"},
      {R"(["chrome","120","managed","/p",null,null,"1.3"])",
       "chrome 120 managed path=/p endpoint=- revision=- protocol=1.3"},
  };
  // Every case goes through `read_browser`, which skips unknown keys, so "channel" passes and
  // "Chrome" fails only as an unknown variant.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_browser), c.expected) << c.text;
}

// Integers are range-checked by width. A float is always a type fault, even when it is whole (1e3
// is reported as `1000.0`), unless it is 2^64 or more. In that case the fault names the field's
// key, in either form: [0,1e20] puts `bytes` in front because position 1 is that field.
TEST(JsonRecord, NumbersListsNestedRecordsAndLateChecks) {
  // A valid nested "generator" member, shared by the cases that need a complete record.
  const std::string gen = R"("generator":{"name":"g","version":"1"})";
  const Case cases[] = {
      {R"({"frames":4294967295,"bytes":18446744073709551615,)" + gen + R"(,"note":"n"})",
       "4294967295 18446744073709551615 [] g/1 status=- n"},
      {R"({"frames":1,"bytes":2,"codes":["a","b"],"status":null,)" + gen + R"(,"note":""})",
       "1 2 [a,b,] g/1 status=- "},
      {R"({"frames":1,"bytes":2,"status":404,)" + gen + R"(,"note":""})", "1 2 [] g/1 status=404 "},
      {R"({"frames":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"frames":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"frames":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {R"({"frames":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
      {R"({"frames":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 13"},
      // A whole number past 2^64 is too large, named by its key in either form; below 2^64 a float stays a type
      // fault.
      {R"({"frames":0,"bytes":18446744073709551616})",
       "`bytes` 18446744073709551616 is too large, expected u64 (at most 18446744073709551615) at line 1 column 40"},
      {R"([0,1e20])",
       "`bytes` 100000000000000000000 is too large, expected u64 (at most 18446744073709551615) at line 1 column 7"},
      {R"({"frames":18446744073709551616})",
       "`frames` 18446744073709551616 is too large, expected u32 (at most 4294967295) at line 1 column 30"},
      {R"({"frames":0,"bytes":0,"status":18446744073709551616})",
       "`status` 18446744073709551616 is too large, expected u16 (at most 65535) at line 1 column 51"},
      {R"({"frames":0,"bytes":1.8e19})", "invalid type: floating point `1.8e19`, expected u64 at line 1 column 26"},
      {R"({"frames":0,"bytes":0,"status":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 36"},
      {R"({"frames":0,"codes":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"frames":0,"codes":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"frames":0,"codes":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"frames":0,"generator":{"name":"g"}})", "missing field `version` at line 1 column 36"},
      {R"({"frames":0,"generator":[]})",
       "invalid length 0, expected struct ManifestGenerator with 2 elements at line 1 column 26"},
      {R"({"frames":0,"bytes":0,)" + gen + R"(,"note":"long"})", "note too long at line 1 column 74"},
      {R"({"frames":0,"bytes":0,)" + gen + R"(,"extra":1})",
       "unknown field `extra`, expected one of `frames`, `bytes`, `codes`, `generator`, `status`, `note` at line 1 "
       "column 68"},
      // Positional: "codes" defaults (so a short array names the next field that does not), but
      // "status" must be given (as null) before "note".
      {R"([1,2])", "invalid length 3, expected struct Counters with 6 elements at line 1 column 5"},
      {R"([1,2,[],["g","1"]])", "invalid length 4, expected struct Counters with 6 elements at line 1 column 18"},
      {R"([1,2,[],["g","1"],null,"n"])", "1 2 [] g/1 status=- n"},
  };
  // Every case goes through `read_counters`, so "generator" faults come from the nested
  // `read_generator`.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_counters), c.expected) << c.text;
}

// An internally tagged union: {"kind": word, ...variant keys}.
constexpr std::string_view kOutcomeKinds[] = {"embedded", "omitted"};
// Positions in this table are what `read_variant` returns for "reason". Their order matches the
// "expected one of" list in the unknown-variant fault.
constexpr std::string_view kReasons[] = {"non-rendering", "sanitized", "sensitive", "limit"};
constexpr Field kEmbeddedFields[] = {{"digest"}, {"mediaType"}, {"bytes"}};
// `unknown` keeps its default of skip, so a stray "digest" in an Omitted record is passed over.
// Each variant record still refuses a duplicate of its own keys.
constexpr RecordSpec kEmbedded{"struct variant ResourceOutcome::Embedded", kEmbeddedFields};
constexpr Field kOmittedFields[] = {{"reason"}};
constexpr RecordSpec kOmitted{"struct variant ResourceOutcome::Omitted", kOmittedFields};
// The tag key "kind" sits among the variant's own keys. Positions in `kOutcomeKinds` are the
// variant numbers handed to the callback.
constexpr InternalTagSpec kOutcome{"internally tagged enum ResourceOutcome", "kind", kOutcomeKinds};

struct Outcome {
  std::string text;
};
std::string show(const Outcome& o) { return o.text; }

// The content source holds the keys other than the tag, with any read before it held back and
// handed over first, or the array elements after the tag. So each variant is read as an ordinary
// record in either form.
Read<Outcome> read_outcome(Source& in) {
  Outcome o;
  KESTRANE_TRY(read_internally_tagged(in, kOutcome, [&](std::size_t variant, Source& data) -> Read<void> {
    // Variant 0 is "embedded". Every other variant number is read as Omitted by the `return`
    // below.
    if (variant == 0) {
      std::string digest, media;
      std::uint64_t bytes = 0;
      KESTRANE_TRY(read_record(data, kEmbedded, [&](std::size_t f, Source& v) -> Read<void> {
        switch (f) {
          case 0: {
            KESTRANE_TRY_ASSIGN(digest, read_string(v));
            break;
          }
          case 1: {
            KESTRANE_TRY_ASSIGN(media, read_string(v));
            break;
          }
          default: {
            KESTRANE_TRY_ASSIGN(bytes, read_u64(v));
            break;
          }
        }
        return {};
      }));
      // Formatted only after all three required fields have been read, since `read_record` fails
      // first if any is missing.
      o.text = fmt::format("embedded {} {} {}", digest, media, bytes);
      return {};
    }
    // Omitted has a single field, so the callback ignores the index. "Limit" fails here with the
    // reasons listed, not at the tag.
    return read_record(data, kOmitted, [&](std::size_t, Source& v) -> Read<void> {
      KESTRANE_TRY_ASSIGN(std::size_t r, read_variant(v, kReasons));
      o.text = fmt::format("omitted {}", kReasons[r]);
      return {};
    });
  }));
  return o;
}

// Tags before, between or after the variant keys all read the same. An empty array has no tag.
// Extra array elements after the variant's fields fail as "trailing characters", as in
// ["omitted","limit","x"].
TEST(JsonRecord, InternallyTaggedUnions) {
  const Case cases[] = {
      {R"({"kind":"embedded","digest":"d","mediaType":"m","bytes":3})", "embedded d m 3"},
      {R"({"digest":"d","kind":"embedded","bytes":3,"mediaType":"m"})", "embedded d m 3"},
      {R"({"kind":"omitted","digest":"x","reason":"limit"})", "omitted limit"},
      {R"(["embedded","d","m",3])", "embedded d m 3"},
      {R"(["omitted","sensitive"])", "omitted sensitive"},
      {R"({"reason":"limit"})", "missing field `kind` at line 1 column 18"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"omitted","kind":"omitted"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"reason":"limit","kind":"omitted","kind":"omitted"})", "duplicate field `kind` at line 1 column 41"},
      {R"({"reason":"limit","reason":"limit","kind":"omitted"})", "duplicate field `reason` at line 1 column 52"},
      {R"({"bytes":1,"kind":"embedded","digest":"d","mediaType":"m","x":[{}]})", "embedded d m 1"},
      {R"({"kind":"Embedded"})", "unknown variant `Embedded`, expected `embedded` or `omitted` at line 1 column 18"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"omitted","reason":"Limit"})",
       "unknown variant `Limit`, expected one of `non-rendering`, `sanitized`, `sensitive`, `limit` at line 1 column "
       "34"},
      {R"({"kind":"embedded","digest":"d","bytes":3})", "missing field `mediaType` at line 1 column 42"},
      {R"({"kind":"omitted","reason":"limit","reason":"limit"})", "duplicate field `reason` at line 1 column 43"},
      {R"(["embedded","d","m"])",
       "invalid length 2, expected struct variant ResourceOutcome::Embedded with 3 elements at line 1 column 20"},
      {R"(["omitted","limit","x"])", "trailing characters at line 1 column 20"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum ResourceOutcome at line 1 column 1"},
      {R"(null)", "invalid type: null, expected internally tagged enum ResourceOutcome at line 1 column 4"},
  };
  // Each case is read with `read_outcome`.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_outcome), c.expected) << c.text;
}

// A recursive tagged tree: every element adds two levels (its object and its children list).
constexpr std::string_view kNodeKinds[] = {"element", "text"};
// Tag words for the tree's nodes: 0 is "element", 1 is "text".
constexpr InternalTagSpec kNode{"internally tagged enum RepairNode", "kind", kNodeKinds};
// "children" is defaulted, so a leaf element may leave it out, but given as null it fails as a
// sequence type fault.
constexpr Field kElementFields[] = {{"name"}, {"children", Presence::defaulted}};
constexpr RecordSpec kElement{"struct variant RepairNode::Element", kElementFields};
constexpr Field kTextFields[] = {{"value"}};
constexpr RecordSpec kText{"struct variant RepairNode::Text", kTextFields};
constexpr Field kTreeFields[] = {{"documentElement"}};
// The root record with one field, whose value is a node.
constexpr RecordSpec kTree{"struct StructuralRepairTree", kTreeFields};

// Renders the tree as text. Field 0 is "name" for an element or "value" for a text node, and
// either is appended as it stands. Field 1 exists only in the Element spec, so `field == 1` always
// means children, wrapped in parentheses.
Read<void> read_node(Source& in, std::string& out) {
  return read_internally_tagged(in, kNode, [&](std::size_t variant, Source& data) -> Read<void> {
    return read_record(data, variant == 0 ? kElement : kText, [&](std::size_t field, Source& v) -> Read<void> {
      if (field == 1) {
        out += "(";
        // Each child recurses into `read_node` through the list, and each step adds an object
        // level and an array level, which is what the nesting limit counts.
        KESTRANE_TRY(read_list(v, [&](Source& child) { return read_node(child, out); }));
        out += ")";
        return {};
      }
      KESTRANE_TRY_ASSIGN(std::string text, read_string(v));
      out += text;
      return {};
    });
  });
}

Read<std::string> read_tree(Source& in) {
  std::string out;
  // The root has one field, so the index is ignored. `out` collects the whole rendering across the
  // recursion.
  KESTRANE_TRY(read_record(in, kTree, [&](std::size_t, Source& v) { return read_node(v, out); }));
  return out;
}

TEST(JsonRecord, RecursiveTaggedTreeWithinTheNestingLimit) {
  // Builds below_root + 1 nested elements, because the loop runs from 0 to below_root inclusive,
  // ending in one text node. With `tag_last`, every "kind" follows the children, so the held-back
  // path is exercised at every depth.
  auto chain = [](int below_root, bool tag_last) {
    std::string s = R"({"documentElement":)";
    for (int i = 0; i <= below_root; ++i) {
      s += tag_last ? R"({"name":"e","children":[)" : R"({"kind":"element","name":"e","children":[)";
    }
    s += R"({"value":"t","kind":"text"})";
    for (int i = 0; i <= below_root; ++i) s += tag_last ? R"(],"kind":"element"})" : "]}";
    return s + "}";
  };
  for (bool tag_last : {false, true}) {
    // The text node inside the deepest element sits one level deeper than an element would.
    auto ok = read_text(chain(61, tag_last), read_tree);
    // Shows the reader's fault text if the chain within the limit is refused.
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->substr(0, 4), "e(e(");
    // chain(61) has 62 elements, each adding "e(" and ")" for 3 characters, plus 1 for the text
    // node's "t": 62 * 3 + 1 = 187.
    EXPECT_EQ(ok->size(), 62u * 3 + 1);
    // One more element puts the deepest text node past the limit in both tag placements.
    auto deep = read_text(chain(62, tag_last), read_tree);
    ASSERT_FALSE(deep);
    // `message()` is compared rather than `text()`, so the position is left out of the check.
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  }
  EXPECT_EQ(outcome(R"({"documentElement":{"kind":"doctype"}})", read_tree),
            "unknown variant `doctype`, expected `element` or `text` at line 1 column 36");
  EXPECT_EQ(outcome(R"({"documentElement":{"kind":"element","name":"a","children":null}})", read_tree),
            "invalid type: null, expected a sequence at line 1 column 63");
  // The root spec keeps the default `skip`, so the unknown "other" key after the node is ignored.
  EXPECT_EQ(outcome(R"({"documentElement":{"kind":"text","value":"x"},"other":1})", read_tree), "x");
}

// An adjacently tagged union: {"type": word, "payload": data}; the word's position is accepted too.
constexpr std::string_view kReplyKinds[] = {"error", "notice"};
// The fifth initializer sets `accept_index`, so "type":0 names "error" and 2 fails as an index out
// of range. `accept_word_object` stays false.
constexpr AdjacentTagSpec kReply{"adjacently tagged enum CollectorErrorResponse", "type", "payload", kReplyKinds, true};

// The callback gets nullptr when "payload" is absent, and then decides whether that is allowed for
// the variant.
Read<Outcome> read_reply(Source& in) {
  Outcome o;
  KESTRANE_TRY(read_adjacently_tagged(in, kReply, [&](std::size_t variant, Source* data) -> Read<void> {
    // Variant 1, "notice", allows no payload or a null one. A payload of {} fails as "expected
    // unit".
    if (variant == 1) {  // a unit variant: no payload, or null
      if (data != nullptr) KESTRANE_TRY(read_unit(*data));
      o.text = "notice";
      return {};
    }
    // An "error" variant without "payload" is refused here, with the fault positioned at the
    // closing brace.
    if (data == nullptr) return err(missing_field("payload"));
    KESTRANE_TRY_ASSIGN(Generator g, read_generator(*data));
    o.text = "error " + show(g);
    return {};
  }));
  return o;
}

// A payload given before "type" is held back until the tag is known, and unrelated keys such as
// "other" are skipped. The array form must be exactly [tag, data]: a single element is a length
// fault, a third is trailing characters.
TEST(JsonRecord, AdjacentlyTaggedUnions) {
  const Case cases[] = {
      {R"({"type":"error","payload":{"name":"a","version":"b"}})", "error a/b"},
      {R"({"payload":{"name":"a","version":"b"},"other":[1],"type":0})", "error a/b"},
      {R"({"type":"notice"})", "notice"},
      {R"({"type":"notice","payload":null})", "notice"},
      {R"(["error",{"name":"a","version":"b"}])", "error a/b"},
      {R"({"type":"notice","payload":{}})", "invalid type: map, expected unit at line 1 column 27"},
      {R"({"type":"error"})", "missing field `payload` at line 1 column 16"},
      {R"({"payload":{}})", "missing field `type` at line 1 column 14"},
      {R"({"type":"error","type":"error"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"error","payload":{"name":"a","version":"b"},"payload":1})",
       "duplicate field `payload` at line 1 column 62"},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9"},
      {R"({"type":"warning"})", "unknown variant `warning`, expected `error` or `notice` at line 1 column 17"},
      {R"({"payload":{"name":"a"},"type":"error"})", "missing field `version` at line 1 column 38"},
      {R"(["error"])", "invalid length 1, expected adjacently tagged enum CollectorErrorResponse at line 1 column 9"},
      {R"(["notice",null,1])", "trailing characters at line 1 column 16"},
      {R"("error")",
       "invalid type: string \"error\", expected adjacently tagged enum CollectorErrorResponse at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_reply), c.expected) << c.text;
}

TEST(JsonRecord, AdjacentTagAsWordObjectOnlyWhenAsked) {
  // A mutable copy, so the test can turn on `accept_word_object` without touching the shared
  // constant.
  AdjacentTagSpec spec = kReply;
  auto read_with = [&](std::string_view text) {
    auto r = read_text(text, [&](Source& in) -> Read<std::size_t> {
      // Outside the two variant numbers, so a returned 0 or 1 can only come from a variant the
      // callback received.
      std::size_t seen = 99;
      KESTRANE_TRY(read_adjacently_tagged(in, spec, [&](std::size_t variant, Source* data) -> Read<void> {
        seen = variant;
        if (data != nullptr) KESTRANE_TRY(read_unit(*data));
        return {};
      }));
      return seen;
    });
    // Returns the variant number as text, or the full fault text.
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(read_with(R"({"type":{"notice":null}})"),
            "invalid type: map, expected variant identifier at line 1 column 8");
  spec.accept_word_object = true;
  EXPECT_EQ(read_with(R"({"type":{"notice":null}})"), "1");
  EXPECT_EQ(read_with(R"([{"notice":null},null])"), "1");
  // Even when accepted, the word object needs exactly one key.
  EXPECT_EQ(read_with(R"({"type":{"notice":null,"error":null}})"),
            "invalid value: map, expected map with a single key at line 1 column 30");
}

// Attempts run in order and the first success wins. A Browser object carrying "name" fails as a
// Generator, because unknown keys are refused, but passes as a Browser, whose unknown keys are
// skipped. {"name":"a"} fails all three attempts, and the fault is given the position after the
// value.
TEST(JsonRecord, UntaggedUnionsTryEachKindInOrder) {
  auto read_message = [](Source& in) -> Read<Outcome> {
    Outcome o;
    KESTRANE_TRY_ASSIGN(std::size_t kind,
                        read_untagged(in, "CollectorMessage", 3, [&](std::size_t i, Source& v) -> Read<void> {
                          if (i == 0) {
                            KESTRANE_TRY_ASSIGN(Generator g, read_generator(v));
                            o.text = show(g);
                            return {};
                          }
                          if (i == 1) {
                            KESTRANE_TRY_ASSIGN(Browser b, read_browser(v));
                            o.text = show(b);
                            return {};
                          }
                          KESTRANE_TRY_ASSIGN(bool b, read_bool(v));
                          o.text = b ? "ack" : "nack";
                          return {};
                        }));
    // `kind` is the attempt that matched, put in front of that attempt's rendering.
    o.text = std::to_string(kind) + " " + o.text;
    return o;
  };
  const Case cases[] = {
      {R"({"name":"a","version":"b"})", "0 a/b"},
      {R"(["a","b"])", "0 a/b"},
      {R"({"product":"edge","version":"1","source":"system","protocolVersion":"1.3","name":"x"})",
       "1 edge 1 system path=- endpoint=- revision=- protocol=1.3"},
      {"false", "2 nack"},
      {R"({"name":"a"})", "data did not match any variant of untagged enum CollectorMessage at line 1 column 12"},
      {"1", "data did not match any variant of untagged enum CollectorMessage at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_message), c.expected) << c.text;
}

// `read_from_value` reads an already parsed `Value`, so faults come back as bare text without the
// " at line L column C" suffix.
TEST(JsonRecord, ReadingADynamicValueHasNoPositions) {
  auto v = parse(R"({"kind":"embedded","digest":"d","bytes":"3"})");
  ASSERT_TRUE(v);
  auto r = read_from_value(*v, read_outcome);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: string \"3\", expected u64");

  auto g = parse(R"({"name":"a","version":"b","x":1})");
  ASSERT_TRUE(g);
  auto unknown = read_from_value(*g, read_generator);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown field `x`, expected `name` or `version`");
}

// The key put in front is the innermost record's, once, through unions and dynamic values; a concealing
// reader names the key but not the number.
constexpr Field kHolderFields[] = {{"outcome"}};
// Wraps a union in one more record, to show that only the innermost key is put in front of a
// too-large fault.
constexpr RecordSpec kHolder{"struct Holder", kHolderFields};

// The fault names `bytes` once, whether read from text through Holder and the union or from a
// dynamic value. Under concealment the number is replaced by the word "number" while the key
// stays.
TEST(JsonRecord, TooLargeNumbersNameTheirOwnKeyOnce) {
  const auto read_holder = [&](Source& in) -> Read<Outcome> {
    Outcome o;
    KESTRANE_TRY(read_record(in, kHolder, [&](std::size_t, Source& v) -> Read<void> {
      KESTRANE_TRY_ASSIGN(o, read_outcome(v));
      return {};
    }));
    return o;
  };
  const std::string outcome = R"({"kind":"embedded","digest":"d","mediaType":"m","bytes":18446744073709551616})";
  const std::string message = "`bytes` 18446744073709551616 is too large, expected u64 (at most 18446744073709551615)";
  auto held = read_text(R"({"outcome":)" + outcome + "}", read_holder);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), message + " at line 1 column 87");
  auto v = parse(outcome);
  ASSERT_TRUE(v);
  auto dynamic = read_from_value(*v, read_outcome);
  ASSERT_FALSE(dynamic);
  EXPECT_EQ(dynamic.error().text(), message);

  const auto concealed = [](Source& in) -> Read<Counters> {
    // Held for the whole call to `read_counters`, so every fault raised on `in` during that read
    // is concealed.
    const ConcealValues conceal(in);
    return read_counters(in);
  };
  // 18446744073709551616 is 2^64, one past the largest u64, so the too-large fault applies rather
  // than a range fault.
  auto hidden = read_text(R"({"frames":0,"bytes":18446744073709551616})", concealed);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(),
            "`bytes` number is too large, expected u64 (at most 18446744073709551615) at line 1 column 40");
}

// Each value is checked in two ways: `describe` echoes the value, and `kind_name` gives only its
// kind. Integers and floats share the kind "number".
TEST(JsonRecord, FoundValueDescriptions) {
  // `kind` is the value-free description, used where a fault must not echo what the caller sent.
  struct D {
    Value value;
    std::string expected;
    std::string_view kind;
  };
  const D cases[] = {
      {Value(), "null", "null"},
      {Value(false), "boolean `false`", "boolean"},
      {Value(7), "integer `7`", "number"},
      {Value(-7), "integer `-7`", "number"},
      {Value(2.0), "floating point `2.0`", "number"},
      {Value(1e300), "floating point `1e300`", "number"},
      {Value("q\"\\\n\t\r\x01\x7f\xc3\xa9/"), "string \"q\\\"\\\\\\n\\t\\r\\u{1}\\u{7f}\xc3\xa9/\"", "string"},
      {Value(Array{}), "sequence", "sequence"},
      {Value(Object{}), "map", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.value), c.expected);
    // `kind_name` is the description a concealing reader falls back on, so it must never include
    // the value.
    EXPECT_EQ(kind_name(c.value.kind()), c.kind);
  }
  // With no fields the fault says "there are no fields". With one word the list is just "expected
  // `a`", unlike the "or" and "one of" forms used for two words or more.
  EXPECT_EQ(unknown_field("x", {}).message(), "unknown field `x`, there are no fields");
  constexpr std::string_view one[] = {"a"};
  EXPECT_EQ(unknown_variant("x", one).message(), "unknown variant `x`, expected `a`");
}

}  // namespace
}  // namespace kestrane::base::json
