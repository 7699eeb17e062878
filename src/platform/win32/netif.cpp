#include "platform/netif.h"

// The IP Helper declarations need the Winsock types first.
#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <memory>

#include "util/format.h"
#include "util/utf.h"

namespace qvx::platform {

Result<std::vector<IfRow>> readIfaces() {
  PMIB_IF_TABLE2 raw = nullptr;
  DWORD rc = GetIfTable2(&raw);
  std::unique_ptr<MIB_IF_TABLE2, decltype(&FreeMibTable)> table(raw, &FreeMibTable);
  if (rc != NO_ERROR || !table) return Error{strf("GetIfTable2 rc=%d", rc)};
  std::vector<IfRow> out;
  out.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    IfRow row;
    row.name = utf16ToString(reinterpret_cast<const char16_t*>(r.Alias),
                             sizeof r.Alias / sizeof r.Alias[0]);
    row.up = r.OperStatus == IfOperStatusUp;
    row.loopback = r.Type == IF_TYPE_SOFTWARE_LOOPBACK;
    row.inOctets = r.InOctets;
    row.outOctets = r.OutOctets;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace qvx::platform
