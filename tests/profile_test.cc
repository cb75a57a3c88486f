// The profile's call stacks on recursion: every call of a recursive function seen as a call,
// every depth a stack of its own, and the whole adding up to the machine's count.
#include "tools/profile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "guest_support.h"

namespace {

struct Nests {
  unsigned outer_calls;  // calls of nest(8, i) that call_nests makes
};

class ProfileRecursion : public ::testing::TestWithParam<Nests> {};

TEST_P(ProfileRecursion, EveryCallAndEveryDepth) {
  TestMachine m;
  sim::Profile profile(m);
  sim::Process& p = m.load(guest_image("loops"));
  m.call(p, "call_nests", {GetParam().outer_calls});
  EXPECT_EQ(profile.total(), m.instructions());

  uint64_t nest_calls = 0, call_nests_calls = 0;
  for (const sim::Profile::Row& r : profile.functions()) {
    EXPECT_EQ(r.process, "loops");
    if (r.function == "nest") nest_calls = r.calls;
    if (r.function == "call_nests") call_nests_calls = r.calls;
  }
  EXPECT_EQ(call_nests_calls, 1u);
  EXPECT_EQ(nest_calls, 9u * GetParam().outer_calls);  // depths 8 down to 0

  std::ostringstream folded;
  profile.write_folded(folded);
  std::istringstream lines(folded.str());
  std::string line;
  uint64_t sum = 0;
  int deepest = 0;
  while (std::getline(lines, line)) {
    size_t space = line.rfind(' ');
    sum += std::stoull(line.substr(space + 1));
    std::string stack = line.substr(0, space);
    if (stack.rfind("loops;call_nests", 0) != 0) continue;
    int depth = 0;
    for (size_t at = stack.find(";nest"); at != std::string::npos; at = stack.find(";nest", at + 1)) ++depth;
    deepest = std::max(deepest, depth);
  }
  EXPECT_EQ(sum, m.instructions());
  EXPECT_EQ(deepest, GetParam().outer_calls ? 9 : 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, ProfileRecursion, ::testing::Values(Nests{0}, Nests{1}, Nests{25}),
                         [](const auto& info) { return "outer_calls_" + std::to_string(info.param.outer_calls); });

}  // namespace
