// Linked into every test program: on the native run, a host that cannot run 32-bit code in a
// 64-bit process skips every test, with the reason.
#include <gtest/gtest.h>

#include "cpu/native/native_cpu.h"
#include "guest_support.h"

namespace {

class NativeMachineCheck : public testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    if (native_run() && !sim::native_machine_available(&why)) GTEST_SKIP() << "no native machine here: " << why;
  }
};

const testing::Environment* const check = testing::AddGlobalTestEnvironment(new NativeMachineCheck);

}  // namespace
