/*
 * Turns a service state code into the word used in log and failure texts; code 5, for example,
 * becomes "状态5".
 */
#include "settings/service_names.h"

#include "util/format.h"

namespace qvx {

std::string stateStr(uint32_t state) {
  switch (state) {
    case 1:
      return "已停止";
    case 2:
      return "启动中";
    case 3:
      return "停止中";
    case 4:
      return "运行中";
    case 7:
      return "已暂停";
    default:
      return strf("状态%d", state);
  }
}

}  // namespace qvx
