#pragma once
// The service's name and the words for its states, shared by install, self-update and the
// service itself.
#include <cstdint>
#include <string>

namespace qvx {

inline constexpr const char* kServiceName = "Quorvex";

// "已停止", "启动中", "停止中", "运行中", "已暂停" for the service states 1, 2, 3, 4 and 7;
// "状态N" for any other.
std::string stateStr(uint32_t state);

}  // namespace qvx
