// The kernel's socket tables as the client reads them to tell who listens on the agent's port.
// The first two bytes are the port (high byte first), the rest the table's text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/agent_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);
  agentlistener::Listeners root, other;
  agentlistener::scanTable(table, port, 0, &root);
  agentlistener::scanTable(table, port, 1000, &other);
  const size_t lines = static_cast<size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
  const size_t total = root.byOwner + root.byOthers;
  // The owner asked for only sorts the listeners; each line is one listener at most.
  if (other.byOwner + other.byOthers != total || total > lines) std::abort();
  if (root.trusted() != (root.byOwner > 0 && root.byOthers == 0)) std::abort();
  if (root.byOthers > 0 && root.otherUid == 0) std::abort();
  // Line by line, the same count.
  agentlistener::Listeners each;
  for (size_t at = 0; at <= table.size();) {
    const size_t end = std::min(table.find('\n', at), table.size());
    agentlistener::scanTable(table.substr(at, end - at), port, 0, &each);
    at = end + 1;
  }
  if (each.byOwner != root.byOwner || each.byOthers != root.byOthers) std::abort();
  return 0;
}
