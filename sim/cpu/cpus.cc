// The CPUs the machine can run on, by the name MachineOptions gives them: the one place that
// knows them all.
#include "cpu/emulated/emulated_cpu.h"
#include "cpu/native/native_run.h"

namespace sim {

std::unique_ptr<GuestCpu> make_cpu(Machine::Kernel& kernel, const MachineOptions& options) {
  switch (options.cpu) {
    case Cpu::emulated: return std::make_unique<EmulatedCpu>(kernel);
    case Cpu::native: return std::make_unique<NativeCpu>(kernel);
  }
  throw std::logic_error("no such CPU");
}

CpuCapabilities capabilities_of(Cpu kind) { return kind == Cpu::native ? NativeCpu::kCan : EmulatedCpu::kCan; }

bool cpu_available(Cpu kind, std::string* why) { return kind == Cpu::emulated || native_machine_available(why); }

}  // namespace sim
