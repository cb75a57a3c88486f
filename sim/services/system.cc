/*
 * Boots the simulated services in dependency order, talking to the VFS server by encoded requests
 * and reading back its error word. The System keeps the pids and the driver process that later
 * mounts and buffer checks rely on.
 */
#include "system.h"

#include "machine/protocol.h"

namespace sim {

namespace {

using protocol::Value;

// The host registers and mounts through the VFS server's own requests, as any driver would.
// Both replies are this server's error word alone, the layout of the "mount" reply.
int32_t vfs_error_word(Machine& m, const std::string& name, const std::vector<Value>& fields) {
  Bytes reply = m.rpc_from_host(protocol::kVfsPid, name, protocol::encode(name, protocol::kVfsPid, false, fields));
  protocol::Decoded d = protocol::decode("mount", protocol::kVfsPid, true, reply);
  return d.complete() ? d.num("error") : vfs_error::kMalformed;
}

}  // namespace

System::System(Machine& m, BootOptions options) : machine(m), devices(std::move(options.console), options.disks) {
  m.add_native(protocol::kVfsPid, &vfs);
  devices_pid = m.add_native(&devices);
  // Registration comes first because the VFS server refuses to mount a type it does not know; if
  // it fails, the mount is not tried.
  if (vfs_error_word(m, "register_fs", {Value::str(kDeviceType), Value::num(devices_pid)}) != 0 ||
      vfs_error_word(m, "mount", {Value::str(kDeviceType), Value::str(""), Value::str("/dev")}) != 0)
    throw GuestError("the device driver could not be mounted at /dev");
  // arcvol stays null here, which kept_by_design tests for.
  if (options.arcvol.empty()) return;
  arcvol = &m.spawn(options.arcvol, ProcessOptions{.page_budget = options.arcvol_pages});
  // The driver has to run until it can take requests; if it does not get there, the last report or
  // fault explains why.
  RunResult r = m.run();
  if (!arcvol->alive() || !arcvol->ready_for_rpc())
    throw GuestError(options.arcvol + " did not come up ready for requests" +
                     (r.end == RunResult::End::deadlock ? ": " + m.reports().back().text
                      : !m.faults().empty()             ? ": " + m.faults().back().message()
                                                        : ""));
}

int32_t System::mount(const std::string& type, const std::string& file, const std::string& path) {
  return vfs_error_word(machine, "mount", {Value::str(type), Value::str(file), Value::str(path)});
}

bool System::kept_by_design(const Machine::HeldBuffer& b) const {
  return arcvol && b.pid == arcvol->pid() && !b.reply && b.name == "mount";
}

}  // namespace sim
