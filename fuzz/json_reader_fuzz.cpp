// Arbitrary bytes into the JSON reader: Unmarshal into a small record and ReadString through the
// JSON file access; whatever decodes must encode again without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json_file.h"

namespace fuzz {

// Has one member for each kind of value the reader is tried on: string, integer, flag, optional,
// list, map, nested records of its own type, and time.
struct Item {
  std::string name;
  std::int32_t count = 0;
  bool on = false;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  std::map<std::string, std::uint16_t> levels;
  std::vector<Item> children;
  vmwp::Time at;
};

vmwp::Error ReadJson(const boost::json::value& v, Item& it) {
  // The calls chain on one reader, and its error is asked for once at the end.
  vmwp::json::ObjectReader r(v, "fuzz.Item");
  r.Field("name", it.name)
      .Field("count", it.count)
      .Field("on", it.on)
      .Field("ratio", it.ratio)
      .Field("tags", it.tags)
      .Field("levels", it.levels)
      .Field("children", it.children)
      .Field("at", it.at);
  return r.error();
}

// The names must match those in ReadJson, or the output would not fill the same members when read
// back.
void WriteJson(vmwp::json::Writer& w, const Item& it) {
  w.BeginObject();
  w.Field("name", it.name);
  w.FieldOmitEmpty("count", it.count);
  w.Field("on", it.on);
  w.FieldOmitEmpty("ratio", it.ratio);
  w.Field("tags", it.tags);
  w.FieldOmitEmpty("levels", it.levels);
  w.FieldOmitEmpty("children", it.children);
  w.Field("at", it.at);
  w.EndObject();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::Item item;
  if (vmwp::json::Unmarshal(text, item) == nullptr) {
    const std::string out = vmwp::json::Marshal(item);
    fuzz::Item again;
    // Text the writer itself produced has to decode; the trap reports it to the fuzzer as a crash.
    // The two items are not compared.
    if (vmwp::json::Unmarshal(out, again) != nullptr) __builtin_trap();
  }
  fuzz::Item target;
  vmwp::json::deserializerJSONImpl de;
  (void)de.ReadString(&target, text);
  // The same bytes again, now read as a top-level array.
  std::vector<fuzz::Item> list;
  (void)vmwp::json::Unmarshal(text, list);
  return 0;
}
