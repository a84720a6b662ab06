// The shared library's dynamic symbol table: the seven C functions, nothing
// else defined.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(Library, ExportsExactlyTheSevenFunctions) {
  const std::string cmd = std::string("nm -D --defined-only '") + VEMO_LIBRARY_FILE + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) listing.append(chunk, n);
  ASSERT_EQ(pclose(p), 0) << listing;

  // Lines read "<address> <type> <name>"; each defined name counts, whatever
  // its type (functions, data, weak symbols).
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) names.insert(name);
  }
  const std::set<std::string> expected = {
      "vemo_complete",      "vemo_complete_stream", "vemo_embed",      "vemo_last_error",
      "vemo_model_destroy", "vemo_model_init",      "vemo_transcribe",
  };
  EXPECT_EQ(names, expected) << listing;
}

}  // namespace
