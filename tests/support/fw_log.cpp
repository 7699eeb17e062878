#include "support/fw_log.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qvx::test {

std::string fwLogHeader() {
  return "#Version: 1.5\r\n#Software: Microsoft Windows Firewall\r\n#Time Format: Local\r\n"
         "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags "
         "tcpsyn tcpack tcpwin icmptype icmpcode info path\r\n\r\n";
}

std::string fwLogLine(const std::string& when, const std::string& action, const std::string& proto,
                      const std::string& src, const std::string& dst, int dport,
                      const std::string& direction) {
  std::string tcp = proto == "TCP" ? " 0 - 0 0 0 - - - " : " 0 - - - - - - - ";
  return when + " " + action + " " + proto + " " + src + " " + dst + " 50123 " +
         std::to_string(dport) + tcp + direction + "\r\n";
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  ASSERT_TRUE(f.good()) << path;
}

void appendText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
  ASSERT_TRUE(f.good()) << path;
}

}  // namespace qvx::test
