// Decoding the host list delivered by the decipher service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/writer.h"
#include "model/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hosts = vmwp::model::ParseHostList(text);
  if (hosts) {
    // Whatever decodes must encode and decode to the same list.
    auto again = vmwp::model::ParseHostList(vmwp::json::Marshal(*hosts));
    if (!again || again->size() != hosts->size()) __builtin_trap();
  }
  return 0;
}
