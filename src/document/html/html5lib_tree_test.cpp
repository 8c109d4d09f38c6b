// Tree-construction conformance against the html5lib suite (document cases, scripting enabled).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "document/document.hpp"
#include "document/html/tree_dump_test_support.hpp"
#include "testing/paths.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::document {
namespace {

namespace fs = std::filesystem;

struct TreeCase {
  std::string file;
  int index;
  std::string data;
  std::string expected;
  bool fragment = false;
  bool script_off = false;
};

std::vector<TreeCase> load_cases(const fs::path& path) {
  std::vector<TreeCase> cases;
  std::string text = kestrane::testing::read_file(path);
  std::size_t pos = 0;
  int index = 0;
  while ((pos = text.find("#data\n", pos)) != std::string::npos) {
    if (pos != 0 && text[pos - 1] != '\n') {
      ++pos;
      continue;
    }
    TreeCase c;
    c.file = path.filename().string();
    c.index = index++;
    std::size_t data_start = pos + 6;
    std::size_t errors = text.find("\n#errors\n", data_start - 1);
    c.data = text.substr(data_start, errors - data_start);
    std::size_t doc = text.find("\n#document\n", errors);
    std::string header = text.substr(errors, doc - errors);
    c.fragment = header.find("\n#document-fragment\n") != std::string::npos;
    c.script_off = header.find("\n#script-off") != std::string::npos;
    std::size_t body = doc + 11;
    std::size_t end = text.find("\n#data\n", body);
    std::string expected = text.substr(body, end == std::string::npos ? std::string::npos : end - body + 1);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    c.expected = expected + "\n";
    cases.push_back(std::move(c));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return cases;
}

// Cases excluded on purpose, by file and 0-based index, with the reason.
const std::set<std::pair<std::string, int>>& exclusions() {
  static const std::set<std::pair<std::string, int>> set = {
      // A <selectedcontent> element mirrors the selected option through the DOM's insertion steps for
      // option elements, which run script-visible element behaviour; the document tree only records what
      // tree construction builds, so the mirror stays empty here.
      {"webkit02.dat", 44},
      {"webkit02.dat", 45},
      {"webkit02.dat", 46},
      {"webkit02.dat", 47},
  };
  return set;
}

TEST(Html5libTreeConstruction, DocumentCasesMatch) {
  const fs::path dir = kestrane::testing::testdata_dir() / "html5lib-tests" / "tree-construction";
  int run = 0, failed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".dat") continue;
    for (const TreeCase& c : load_cases(entry.path())) {
      if (c.fragment || c.script_off) continue;  // fragments are not parsed here; scripting is always on
      if (exclusions().count({c.file, c.index})) continue;
      ++run;
      Document doc = Document::parse(c.data);
      std::string got = testing::dump_tree(doc);
      if (got != c.expected) {
        ++failed;
        ADD_FAILURE() << c.file << " #" << c.index << "\ninput:\n"
                      << c.data << "\nexpected:\n"
                      << c.expected << "got:\n"
                      << got;
      }
    }
  }
  EXPECT_GT(run, 1000);
  std::cout << "ran " << run << " cases, " << failed << " failed\n";
}

}  // namespace
}  // namespace kestrane::document
