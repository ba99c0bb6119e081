// The series of a pass queried once per session: every one-entity query gets what querying
// alone gives, from a few batch queries; what the batch has no series for is queried alone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/soap_server.h"
#include "vsphere/metrics.h"

namespace vmwp::vsphere {
namespace {

using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;

ManagedObjectReference Host(int i) { return {"HostSystem", "host-" + std::to_string(i)}; }

// Answers each entity of a query with one sample, its number; a query naming `refused` fails,
// and `left_out` gets no series when asked for with others.
CannedSoapServer::Handler PerfServer(const std::string& refused, const std::string& left_out) {
  return [=](const CannedSoapServer::Call& c) {
    if (c.method != "QueryPerf") return SoapFaultAnswer("NotImplemented", c.method);
    std::vector<std::string> ids;
    const std::string open = R"(<entity type="HostSystem">)";
    for (auto at = c.body.find(open); at != std::string::npos; at = c.body.find(open, at + 1)) {
      const auto start = at + open.size();
      ids.push_back(c.body.substr(start, c.body.find('<', start) - start));
    }
    std::string inner;
    for (const std::string& id : ids) {
      if (id == refused) return SoapFaultAnswer("ManagedObjectNotFound", id);
      if (id == left_out && ids.size() > 1) continue;
      inner += R"(<returnval><entity type="HostSystem">)" + id +
               "</entity><value><id><counterId>1</counterId><instance></instance></id><value>" +
               id.substr(5) + "</value></value></returnval>";
    }
    return SoapResult(c.method, inner);
  };
}

TEST(PassSeries, OneEntityQueriesTakeTheirSeriesFromBatchesOrQueryAlone) {
  CannedSoapServer server(PerfServer("host-3", "host-57"));
  const GovClient conn = server.Client();
  const PerfCatalogue catalogue({{1, "cpu", "usage", "none", "percent"}});
  PassSeries batch;
  const PassSeries::Use use(&batch);
  batch.Plan(conn, [] {
    std::vector<ManagedObjectReference> all;
    for (int i = 0; i < 60; ++i) all.push_back(Host(i));  // two batches: 50 and 10
    return all;
  });
  auto query = [&](int i) {
    SeriesQuery q;
    q.names = {"cpu.usage.none"};
    q.entities = {Host(i)};
    q.interval_id = 20;
    return QueryLatestSeries(Context::Background(), conn, catalogue, q);
  };
  auto sample = [](const Result<std::vector<EntityMetric>>& got) -> std::int64_t {
    if (!got || got->size() != 1 || got->front().Value.size() != 1 ||
        got->front().Value.front().Value.size() != 1) {
      return -1;
    }
    return got->front().Value.front().Value.front();
  };

  EXPECT_EQ(sample(query(55)), 55);
  EXPECT_EQ(server.Calls().size(), 2U) << "both batches";
  EXPECT_EQ(sample(query(59)), 59);
  EXPECT_EQ(server.Calls().size(), 2U) << "taken from the batch";

  // A failed batch (host-3 cannot be queried), an entity the batch left out, one taken already
  // and one outside the plan: each is queried alone and gets what that gives.
  const struct {
    int host;
    std::int64_t want;
  } alone[] = {{3, -1}, {4, 4}, {57, 57}, {55, 55}, {70, 70}};
  for (const auto& a : alone) {
    const std::size_t before = server.Calls().size();
    const auto got = query(a.host);
    EXPECT_EQ(sample(got), a.want) << a.host;
    EXPECT_EQ(got.ok(), a.want >= 0) << a.host;
    EXPECT_EQ(server.Calls().size(), before + 1) << a.host;
  }
}

}  // namespace
}  // namespace vmwp::vsphere
