// The Remote Desktop port read from reg query output.
#include <gtest/gtest.h>

#include "rdp/port.h"
#include "support/fixtures.h"

namespace qvx {
namespace {

TEST(RdpPort, ParsedFromRegOutput) {
  struct Case {
    std::string output;
    int port;
  } cases[] = {
      {test::fixture("reg_query_rdp-tcp_portnumber_en_powershell-prompt.txt"), 3389},
      {test::fixture("reg_query_rdp-tcp_portnumber_zh-CN-win11-host_output-not-localized.txt"),
       3389},
      {"    PortNumber    REG_DWORD    0xd3e\r\n", 3390},
      {"PortNumber\tREG_DWORD  0xD3E", 3390},
      {"PortNumber    REG_DWORD    0x00000d3e", 3390},
      {"PortNumber    REG_DWORD    0x1\nPortNumber    REG_DWORD    0x2", 1},
      {"PortNumber    REG_DWORD    0x7fffffff", 2147483647},
      {"PortNumber    REG_DWORD    0x80000000", 3389},
      {"PortNumber    REG_DWORD    0x1234567890", 3389},
      {"PortNumber    REG_SZ    0xd3e", 3389},
      {"ERROR: The system was unable to find the specified registry key or value.", 3389},
      {"", 3389},
      {"PortNumber REG_DWORD PortNumber    REG_DWORD    0x3", 3},
      {"PortNumberREG_DWORD 0x1", 3389},
      {"PortNumber REG_DWORD0x1", 3389},
      // Long runs of blanks and digits (they overflowed the stack of the old pattern).
      {"PortNumber" + std::string(1 << 20, ' ') + "REG_DWORD 0x1", 1},
      {"PortNumber REG_DWORD 0x" + std::string(1 << 20, '0') + "d3e", 3390},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRdpPort(c.output), c.port) << c.output;
}

}  // namespace
}  // namespace qvx
