// The project's JSON writer against nlohmann-json's ordered_json dump of the same inventory-like
// document (1,000 guests with texts, numbers, bools and nested arrays). Both produce identical
// text (checked once before timing). BM_Ratio times both in the same run and reports
// ratio = nlohmann time / writer time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/writer.h"

namespace inv {

struct Disk {
  std::string label;
  std::int64_t capacity = 0;
  bool thin = false;
};
struct Nic {
  std::string mac;
  bool connected = false;
  std::vector<std::string> ips;
};
struct Guest {
  std::string uuid;
  std::string name;
  std::string os;
  std::string state;
  std::int64_t memory_mb = 0;
  int cpus = 0;
  double cpu_ready = 0;
  // The trailing underscore is needed because template is a keyword; the JSON key is written
  // without it.
  bool template_ = false;
  std::vector<Nic> nics;
  std::vector<Disk> disks;
  std::vector<std::string> tags;
};
struct Inventory {
  std::string host;
  std::string version;
  std::vector<Guest> guests;
};

// The WriteJson overloads live in the same namespace as their types so that the writer can find
// them by argument-dependent lookup. Their keys and key order must match ToOrdered, because the
// two outputs are compared as text.
void WriteJson(vmwp::json::Writer& w, const Disk& d) {
  w.BeginObject();
  w.Field("label", d.label);
  w.Field("capacity", d.capacity);
  w.Field("thin", d.thin);
  w.EndObject();
}
void WriteJson(vmwp::json::Writer& w, const Nic& n) {
  w.BeginObject();
  w.Field("mac", n.mac);
  w.Field("connected", n.connected);
  // Left out when there are no addresses; ToOrdered makes the same choice with its empty() test.
  w.FieldOmitEmpty("ip", n.ips);
  w.EndObject();
}
void WriteJson(vmwp::json::Writer& w, const Guest& g) {
  w.BeginObject();
  w.Field("uuid", g.uuid);
  w.Field("name", g.name);
  w.Field("os", g.os);
  w.Field("state", g.state);
  w.Field("memoryMB", g.memory_mb);
  w.Field("cpus", g.cpus);
  w.Field("cpuReady", g.cpu_ready);
  w.Field("template", g.template_);
  w.Field("nics", g.nics);
  w.Field("disks", g.disks);
  w.FieldOmitEmpty("tags", g.tags);
  w.EndObject();
}
void WriteJson(vmwp::json::Writer& w, const Inventory& inv) {
  w.BeginObject();
  w.Field("host", inv.host);
  w.Field("version", inv.version);
  w.Field("guests", inv.guests);
  w.EndObject();
}

// Values depend only on the index, so every run measures the same document. The modulo patterns
// mix present and missing optional fields.
Inventory MakeInventory() {
  Inventory inv{"esx-01.lab.local", "7.0.3", {}};
  for (int i = 0; i < 1000; ++i) {
    Guest g;
    // Adding i to a 12-digit base keeps the last group at 12 digits, up to 100000000999 for i =
    // 999.
    g.uuid = "4213c6f1-8d2e-4b7a-9c1d-" + std::to_string(100000000000 + i);
    // The embedded quotes make both serialisers go through their escaping code, as does the tab in
    // the tags below.
    g.name = "guest-" + std::to_string(i) + " (production \"web\" tier)";
    g.os = "Ubuntu Linux (64-bit)";
    g.state = i % 3 == 0 ? "poweredOff" : "poweredOn";
    g.memory_mb = 4096L * (1 + i % 8);
    g.cpus = 1 + i % 16;
    // Runs from 0.125 to 9.875 in steps of a quarter. These are multiples of 1/8, which a double
    // holds exactly.
    g.cpu_ready = 0.25 * (i % 40) + 0.125;  // never integral: nlohmann writes 1.0 for 1
    g.template_ = i % 50 == 0;
    for (int n = 0; n < 2; ++n) {
      Nic nic{
          "00:50:56:a1:" + std::to_string(10 + n) + ":" + std::to_string(10 + i % 90), n == 0, {}};
      // Only the first card gets addresses, so each guest has one card with the ip field and one
      // without.
      if (n == 0) nic.ips = {"10.1." + std::to_string(i % 250) + ".5", "fe80::250:56ff:fea1:1"};
      g.nics.push_back(std::move(nic));
    }
    for (int d = 0; d < 3; ++d) {
      // The capacities are one, two and three times 42949672960, beyond 32 bits, so they need the
      // 64-bit field.
      g.disks.push_back({"Hard disk " + std::to_string(d + 1), 42949672960LL * (d + 1), d != 0});
    }
    if (i % 2 == 0) g.tags = {"backup", "tier-1\tcritical"};
    inv.guests.push_back(std::move(g));
  }
  return inv;
}

// Builds the same document with ordered_json, which keeps keys in insertion order. The default
// json type sorts them, and its text would then differ from the writer's.
nlohmann::ordered_json ToOrdered(const Inventory& inv) {
  using oj = nlohmann::ordered_json;
  oj guests = oj::array();
  for (const auto& g : inv.guests) {
    oj nics = oj::array();
    for (const auto& n : g.nics) {
      oj o = {{"mac", n.mac}, {"connected", n.connected}};
      if (!n.ips.empty()) o["ip"] = n.ips;
      nics.push_back(std::move(o));
    }
    oj disks = oj::array();
    for (const auto& d : g.disks) {
      disks.push_back(oj{{"label", d.label}, {"capacity", d.capacity}, {"thin", d.thin}});
    }
    oj o = {{"uuid", g.uuid},           {"name", g.name},          {"os", g.os},
            {"state", g.state},         {"memoryMB", g.memory_mb}, {"cpus", g.cpus},
            {"cpuReady", g.cpu_ready},  {"template", g.template_}, {"nics", std::move(nics)},
            {"disks", std::move(disks)}};
    if (!g.tags.empty()) o["tags"] = g.tags;
    guests.push_back(std::move(o));
  }
  return oj{{"host", inv.host}, {"version", inv.version}, {"guests", std::move(guests)}};
}

// Members are initialised in declaration order, and doc is built from inv, so inv must stay first.
struct Fixture {
  Inventory inv = MakeInventory();
  nlohmann::ordered_json doc = ToOrdered(inv);
  Fixture() {
    const std::string a = vmwp::json::Marshal(inv);
    const std::string b = doc.dump();
    // A mismatch aborts the program, so no benchmark times two different outputs.
    if (a != b) {
      std::size_t i = 0;
      while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
      // Starts the excerpt up to 20 bytes before the first difference: 150 gives 130, while 5
      // gives 0, because the unsigned subtraction would wrap.
      const std::size_t from = i > 20 ? i - 20 : 0;
      std::fprintf(stderr, "outputs differ at %zu:\n%.60s\n%.60s\n", i, a.c_str() + from,
                   b.c_str() + from);
      std::abort();
    }
  }
};

const Fixture& Data() {
  // Built and checked once, on the first call. The benchmarks call Data() before their loops, so
  // this cost is not timed.
  static const Fixture f;
  return f;
}

}  // namespace inv

static void BM_Writer(benchmark::State& state) {
  const auto& f = inv::Data();
  std::string out;
  for (auto _ : state) {
    // The string is reused between iterations, and clearing it typically keeps its storage, so
    // later passes rarely need to allocate for the output.
    out.clear();
    vmwp::json::Writer w(out);
    w.Value(f.inv);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Writer);

static void BM_NlohmannOrderedDump(benchmark::State& state) {
  const auto& f = inv::Data();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = f.doc.dump();
    // Kept outside the loop because out is destroyed at the end of each iteration.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannOrderedDump);

static void BM_Ratio(benchmark::State& state) {
  const auto& f = inv::Data();
  using clock = std::chrono::steady_clock;
  // The braces start both totals at zero; they add up over all iterations.
  clock::duration writer{}, nlohmann{};
  std::string out;
  for (auto _ : state) {
    auto t0 = clock::now();
    out.clear();
    vmwp::json::Writer w(out);
    w.Value(f.inv);
    benchmark::DoNotOptimize(out.data());
    // Ends the writer's interval and starts the other one, so nothing between them goes uncounted.
    // The dumped string is freed after t2 and counts for neither side.
    auto t1 = clock::now();
    std::string other = f.doc.dump();
    benchmark::DoNotOptimize(other.data());
    auto t2 = clock::now();
    writer += t1 - t0;
    nlohmann += t2 - t1;
  }
  // The lower bound of 1 tick avoids dividing by zero. Totals of 30 ms and 10 ms give 3, so a
  // value above 1 means the writer was faster.
  state.counters["ratio"] = static_cast<double>(nlohmann.count()) /
                            static_cast<double>(std::max<clock::rep>(writer.count(), 1));
}
BENCHMARK(BM_Ratio);

BENCHMARK_MAIN();
