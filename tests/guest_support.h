// Where the tests find the guest images built by the i386 side.
#pragma once

#include <string>

inline std::string guest_image(const std::string& name) { return std::string(GUEST_DIR) + "/" + name + ".elf"; }
inline std::string sysroot_path(const std::string& rel) { return std::string(SYSROOT_DIR) + "/" + rel; }
