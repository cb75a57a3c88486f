#include "vfs.h"

#include <algorithm>
#include <optional>

#include "machine/protocol.h"

namespace sim {

namespace {

using protocol::Decoded;
using protocol::Value;

// A string field holds exactly one NUL, its last byte: anything else would let the server and
// the driver read different names out of the same bytes.
bool proper_string(const Value& v) {
  return !v.bytes.empty() && std::find(v.bytes.begin(), v.bytes.end(), 0) == v.bytes.end() - 1;
}

// The request decoded against its layout, or nothing when it is not a well-formed message of
// that layout: short, a length past its end, a string not ended by its only NUL, bytes left over.
std::optional<Decoded> well_formed(const Call& call) {
  Decoded d = protocol::decode(call.name(), protocol::kVfsPid, false, call.request());
  if (!d.complete() || d.trailing) return std::nullopt;
  for (size_t i = 0; i < d.values.size(); ++i)
    if (d.message->fields[i].kind == protocol::Kind::string && !proper_string(d.values[i])) return std::nullopt;
  return d;
}

// A reply of an error word alone, the layout of the "mount" reply.
Bytes error_word(int32_t error) { return protocol::encode("mount", protocol::kVfsPid, true, {Value::num(error)}); }

void answer_error(Call& call, int32_t error) { call.reply(error_word(error)); }

void answer_open(Call& call, int32_t error, uint32_t handle, int32_t pid) {
  call.reply(
      protocol::encode("open", protocol::kVfsPid, true, {Value::num(error), Value::ptr(handle), Value::num(pid)}));
}

// "/mnt/" and "/mnt" are one mount point.
std::string mount_point(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void VfsServer::on_call(Machine& m, std::shared_ptr<Call> call) {
  if (call->name() == "register_fs") return register_fs(*call);
  if (call->name() == "mount") return mount(m, call);
  if (call->name() == "open") return open(m, call);
  answer_error(*call, vfs_error::kMalformed);
}

void VfsServer::save_state() {
  if (!mounting_.empty()) throw GuestError("snapshot: the VFS server waits for a driver's \"mount\"");
  saved_types_ = types_;
  saved_mounts_ = mounts_;
}

void VfsServer::restore_state() {
  types_ = saved_types_;
  mounts_ = saved_mounts_;
  mounting_.clear();
}

// The reply is not read by the library, but an error word tells a client of its own what came
// of the registration. A later registration of a type replaces the earlier one.
void VfsServer::register_fs(Call& call) {
  std::optional<Decoded> d = well_formed(call);
  if (!d) return call.reply(error_word(vfs_error::kMalformed));
  types_[d->text("name")] = d->num("pid");
  call.reply(error_word(0));
}

void VfsServer::mount(Machine& m, std::shared_ptr<Call> call) {
  std::optional<Decoded> d = well_formed(*call);
  if (!d) return answer_error(*call, vfs_error::kMalformed);
  std::string type = d->text("type"), file = d->text("file"), path = mount_point(d->text("path"));
  if (path.empty() || path[0] != '/') return answer_error(*call, vfs_error::kBadPath);
  auto taken = [&](const std::string& p) { return p == path; };
  if (std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& mt) { return taken(mt.path); }) ||
      std::any_of(mounting_.begin(), mounting_.end(), taken))
    return answer_error(*call, vfs_error::kPathTaken);
  auto registered = types_.find(type);
  if (registered == types_.end()) return answer_error(*call, vfs_error::kUnknownType);
  int driver = registered->second;
  if (!driver_alive(m, driver)) return answer_error(*call, vfs_error::kDriverGone);

  mounting_.push_back(path);
  Mount mt{path, type, file, driver, 0};
  m.rpc(protocol::kVfsPid, driver, "mount", d->bytes("file"), [this, call, mt](const Bytes& reply) mutable {
    mounting_.erase(std::find(mounting_.begin(), mounting_.end(), mt.path));
    Decoded r = protocol::decode("mount", protocol::Server::driver, true, reply);
    if (!r.complete() || r.trailing) return answer_error(*call, vfs_error::kDriverGone);
    if (on_mount_reply) on_mount_reply(mt, r.num("error"));
    if (r.num("error") == 0) {
      mt.fs = r.ptr("fs");
      mounts_.push_back(mt);
    }
    answer_error(*call, r.num("error"));
  });
}

void VfsServer::open(Machine& m, std::shared_ptr<Call> call) {
  std::optional<Decoded> d = well_formed(*call);
  if (!d) return answer_open(*call, vfs_error::kMalformed, 0, 0);
  std::string name;
  const Mount* mt = resolve(d->text("path"), &name);
  if (!mt) return answer_open(*call, vfs_error::kNoMount, 0, 0);
  int driver = mt->driver;
  if (!driver_alive(m, driver)) return answer_open(*call, vfs_error::kDriverGone, 0, 0);
  Bytes request = protocol::encode("open", protocol::Server::driver, false, {Value::str(name), Value::ptr(mt->fs)});
  m.rpc(protocol::kVfsPid, driver, "open", request, [call, driver](const Bytes& reply) {
    Decoded r = protocol::decode("open", protocol::Server::driver, true, reply);
    if (!r.complete() || r.trailing) return answer_open(*call, vfs_error::kDriverGone, 0, 0);
    // The driver's third field is its own (always 0 from arcvol); the client needs the pid.
    answer_open(*call, r.num("error"), r.ptr("handle"), driver);
  });
}

// The longest mount path that is the whole path or ends where a "/" of it begins; the driver
// gets the rest without its leading "/", so "/mnt/docs/a.txt" on "/mnt" is "docs/a.txt".
const VfsServer::Mount* VfsServer::resolve(const std::string& path, std::string* name_on_mount) const {
  const Mount* best = nullptr;
  for (const Mount& mt : mounts_) {
    if (path.compare(0, mt.path.size(), mt.path) != 0) continue;
    bool at_boundary = path.size() == mt.path.size() || mt.path == "/" || path[mt.path.size()] == '/';
    if (at_boundary && (!best || mt.path.size() > best->path.size())) best = &mt;
  }
  if (best && name_on_mount) {
    std::string rest = path.substr(best->path == "/" ? 0 : best->path.size());
    *name_on_mount = rest.empty() || rest[0] != '/' ? rest : rest.substr(1);
  }
  return best;
}

bool VfsServer::driver_alive(Machine& m, int pid) const {
  if (m.is_native(pid)) return true;
  Process* p = m.process(pid);
  return p && p->alive();
}

}  // namespace sim
