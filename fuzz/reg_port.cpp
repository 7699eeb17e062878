// "reg query ... /v PortNumber": the port read from the REG_DWORD line, the default when
// there is none. A value printed back in reg's form reads as the same port.
#include <charconv>

#include "fuzz_support.h"
#include "rdp/port.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = parseRdpPort(fuzz::text(data, size));
  FUZZ_CHECK(port >= 0);
  char hex[16];
  auto end = std::to_chars(hex, hex + sizeof hex, port, 16).ptr;
  std::string printed =
      "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\"
      "WinStations\\RDP-Tcp\r\n    PortNumber    REG_DWORD    0x" +
      std::string(hex, end) + "\r\n\r\n";
  FUZZ_CHECK(parseRdpPort(printed) == port);
  return 0;
}
