// Fuzzes SOAP response decoding: envelope and fault parsing, property-collector results and the
// typed host, VM, performance and event decoders.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vsphere/property.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"
#include "vsphere/vim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vmwp::vsphere;
  std::string body(reinterpret_cast<const char*>(data), size);
  // Each input is tried as the response to three methods, so one body can reach the decoders
  // whichever of these names it carries.
  for (const char* method : {"RetrievePropertiesEx", "QueryPerf", "ReadNextEvents"}) {
    auto doc = Document::Parse(body, method, 200);
    // A rejected body still has its error turned into text, so that path is run too.
    if (!doc.ok()) {
      (void)vmwp::ErrorText(doc.error());
      continue;
    }
    std::vector<ObjectContent> objs;
    (void)DecodeObjects((*doc)->ReturnVal(), objs);
    // Every object goes through all the typed decoders whatever its declared type, so each must
    // cope with properties meant for another.
    for (const ObjectContent& oc : objs) {
      (void)DecodeHostSystem(oc);
      (void)DecodeVirtualMachine(oc);
      (void)DecodeDatastore(oc);
      (void)DecodePerfCounters(oc.Find("perfCounter"));
    }
    (void)DecodePerfEntityMetrics((*doc)->Response());
    (void)DecodeEvents((*doc)->Response());
    (void)DecodeServiceContent((*doc)->ReturnVal());
  }
  return 0;
}
