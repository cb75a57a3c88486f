// What the engine's store check learns from the machine: whose guest runs on this thread.
#pragma once

namespace sim {

class AddressSpace;

// Set while the guest of `space` runs on this thread: the TLB entries the engine fills then
// for its pages that cannot hold code let stores to them stay on the inline path.
class RunningSpace {
 public:
  explicit RunningSpace(const AddressSpace& space);
  ~RunningSpace();
  RunningSpace(const RunningSpace&) = delete;
  RunningSpace& operator=(const RunningSpace&) = delete;

 private:
  const AddressSpace* before_;
};

}  // namespace sim
