// The stand-in VFS server, process 2: it learns which driver serves which file-system type,
// mounts files through those drivers, and resolves a client's "open" to the driver of the mount
// that holds the path. Reads and writes never pass through it; clients send them straight to
// the driver whose pid "open" answered with.
//
// Every exchange with a driver is asynchronous: while a driver works on a "mount" or "open" the
// server goes on serving, which a driver needs, because its "mount" handler opens its own
// backing file through this server before it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/machine.h"

namespace sim {

// The error words the server makes up itself. A driver's own error words (arcvol answers 1 for
// a name it does not hold) reach the client unchanged, so these stay clear of small positives.
namespace vfs_error {
inline constexpr int32_t kMalformed = -1;    // a length past the request, a string without its NUL
inline constexpr int32_t kNoMount = -2;      // the path lies on no mount
inline constexpr int32_t kUnknownType = -3;  // no driver registered that file-system type
inline constexpr int32_t kDriverGone = -4;   // the driver has died or did not answer in form (short, long, empty)
inline constexpr int32_t kBadPath = -5;      // a mount path that is not absolute
inline constexpr int32_t kPathTaken = -6;    // a mount already sits at that path
}  // namespace vfs_error

class VfsServer : public NativeService {
 public:
  struct Mount {
    std::string path;  // absolute, without a trailing "/" except for the root
    std::string type;
    std::string file;
    int driver = 0;
    uint32_t fs = 0;  // the driver's file-system handle
  };

  void on_call(Machine& m, std::shared_ptr<Call> call) override;
  void save_state() override;  // refused while a driver has a "mount" to answer
  void restore_state() override;
  std::string name() const override { return "VFS server"; }

  // Sees every driver's answer to a "mount": the mount asked for and the driver's error word
  // (0 when it now serves the path).
  std::function<void(const Mount& mount, int32_t error)> on_mount_reply;

  const std::map<std::string, int>& types() const { return types_; }
  const std::vector<Mount>& mounts() const { return mounts_; }
  // The mount that holds an absolute path, and the name the driver knows the file by; null
  // when no mount holds it.
  const Mount* resolve(const std::string& path, std::string* name_on_mount) const;

 private:
  void register_fs(Call& call);
  void mount(Machine& m, std::shared_ptr<Call> call);
  void open(Machine& m, std::shared_ptr<Call> call);
  bool driver_alive(Machine& m, int pid) const;

  std::map<std::string, int> types_;  // file-system type -> driver pid
  std::vector<Mount> mounts_;
  std::vector<std::string> mounting_;  // paths whose driver has not answered "mount" yet
  std::map<std::string, int> saved_types_;
  std::vector<Mount> saved_mounts_;
};

}  // namespace sim
