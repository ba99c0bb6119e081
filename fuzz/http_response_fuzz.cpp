// Reading HTTP/1.1 responses and requests from untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resp = vmwp::agent::ParseResponse(text);
  if (resp) (void)resp->Headers.GetKeyValue("X-Request-Id");
  auto req = vmwp::agent::ParseRequest(text);
  if (req) {
    // A parsed request must frame again without breaking.
    auto again = vmwp::agent::CreateHTTPRequest(req->request);
    (void)again;
  }
  return 0;
}
