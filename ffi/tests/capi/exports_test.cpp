// The shared library's dynamic symbol table: the seven C functions, nothing
// else defined.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "capi.h"

namespace {

TEST(Library, ExportsExactlyTheSevenFunctions) {
  const std::string cmd = std::string("nm -D --defined-only '") + VEMO_LIBRARY_FILE + "'";
  const auto [listing, status] = vemo::capi_test::run_command(cmd);
  ASSERT_EQ(status, 0) << listing;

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
