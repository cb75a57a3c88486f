// A guest that rewrites its own code runs what it wrote: the machine keeps the engine's check
// of stores to pages that hold translated code, though it skips it for every other page.
#include <gtest/gtest.h>

#include "guest_support.h"

namespace {

TEST(CodeRewrite, TheRewrittenInstructionRunsNextTime) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("rewrites_code"));
  EXPECT_EQ(m.call(p, "constant"), 1u);
  for (uint32_t value : {77u, 5u, 0xdeadbeefu}) {
    m.call(p, "set_constant", {value});
    EXPECT_EQ(m.call(p, "constant"), value);
  }
}

}  // namespace
