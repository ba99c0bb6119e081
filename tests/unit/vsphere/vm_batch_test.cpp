// The machines of a pass read once per session: every caller gets what reading its own machines
// gives, in its own order, from a few requests; what the batch does not hold is read by the
// caller.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/soap_server.h"
#include "vsphere/vm_inventory.h"

namespace vmwp::vsphere {
namespace {

using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;

std::vector<ManagedObjectReference> Machines(int from, int to) {
  std::vector<ManagedObjectReference> out;
  for (int i = from; i < to; ++i) out.push_back({"VirtualMachine", "vm-" + std::to_string(i)});
  return out;
}

// Answers a read of named machines with each one's status "s-<id>"; a read naming one of
// `refused` is refused, and so is every list view.
CannedSoapServer::Handler MachineServer(const std::set<std::string>& refused) {
  return [=](const CannedSoapServer::Call& c) {
    if (c.method != "RetrievePropertiesEx") return SoapFaultAnswer("NotImplemented", c.method);
    std::string objects;
    const std::string open = R"(<obj type="VirtualMachine">)";
    for (auto at = c.body.find(open); at != std::string::npos; at = c.body.find(open, at + 1)) {
      const auto start = at + open.size();
      const std::string id = c.body.substr(start, c.body.find('<', start) - start);
      if (refused.contains(id)) return SoapFaultAnswer("ManagedObjectNotFound", id);
      objects += "<objects><obj type=\"VirtualMachine\">" + id +
                 "</obj><propSet><name>summary</name><val><overallStatus>s-" + id +
                 "</overallStatus></val></propSet></objects>";
    }
    return SoapResult(c.method, "<returnval>" + objects + "</returnval>");
  };
}

std::vector<std::string> Statuses(const Result<std::vector<VmInventory>>& got) {
  std::vector<std::string> out;
  if (got) {
    for (const VmInventory& vm : *got) out.push_back(vm.summary.overall_status);
  }
  return out;
}

std::vector<std::string> StatusesOf(const std::vector<ManagedObjectReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back("s-" + r.value);
  return out;
}

TEST(PassVmInventories, CallersTakeTheirOwnFromOneBatchRead) {
  CannedSoapServer server(MachineServer({}));
  const GovClient conn = server.Client();
  PassVmInventories batch;
  const PassVmInventories::Use use(&batch);
  const auto all = Machines(0, 600);  // three slices
  batch.Plan(conn, [&] { return all; });
  batch.Plan(conn, [&]() -> std::vector<ManagedObjectReference> {
    ADD_FAILURE() << "a session is planned once";
    return {};
  });

  // A caller's own order, not the plan's.
  std::vector<ManagedObjectReference> first{all[410], all[3], all[299], all[300]};
  auto got = RetrieveVmInventories(Context::Background(), conn, first);
  ASSERT_TRUE(got.ok()) << ErrorText(got.error());
  EXPECT_EQ(Statuses(got), StatusesOf(first));
  EXPECT_EQ(server.Calls().size(), 3U);

  const auto second = Machines(500, 600);
  EXPECT_EQ(Statuses(RetrieveVmInventories(Context::Background(), conn, second)),
            StatusesOf(second));
  EXPECT_EQ(server.Calls().size(), 3U) << "taken from the batch";

  // Taken already, or outside the plan: the caller reads its own.
  for (const auto& refs : {std::vector{all[3]}, Machines(600, 602)}) {
    const std::size_t before = server.Calls().size();
    EXPECT_EQ(Statuses(RetrieveVmInventories(Context::Background(), conn, refs)), StatusesOf(refs));
    EXPECT_EQ(server.Calls().size(), before + 1);
  }

  // Another session has no plan: its reads are its own.
  const GovClient other = server.Client();
  const std::size_t before = server.Calls().size();
  EXPECT_EQ(Statuses(RetrieveVmInventories(Context::Background(), other, Machines(0, 2))),
            StatusesOf(Machines(0, 2)));
  EXPECT_EQ(server.Calls().size(), before + 1);
}

TEST(PassVmInventories, SlicesAreReadAsCallersComeToThem) {
  CannedSoapServer server(MachineServer({}));
  const GovClient conn = server.Client();
  PassVmInventories batch;
  const PassVmInventories::Use use(&batch);
  constexpr int kSlices = 12;
  const auto all = Machines(0, kSlices * static_cast<int>(PassVmInventories::kSlice));
  batch.Plan(conn, [&] { return all; });
  // The first caller's slice and the next ones, kParallel in all: not the whole plan.
  const auto first = Machines(0, 3);
  EXPECT_EQ(Statuses(RetrieveVmInventories(Context::Background(), conn, first)), StatusesOf(first));
  EXPECT_EQ(server.Calls().size(), PassVmInventories::kParallel);
  // A caller past them reads its slice (nothing is left ahead of it).
  const std::vector<ManagedObjectReference> last{all.back()};
  EXPECT_EQ(Statuses(RetrieveVmInventories(Context::Background(), conn, last)), StatusesOf(last));
  EXPECT_EQ(server.Calls().size(), PassVmInventories::kParallel + 1);
}

TEST(PassVmInventories, AFailedSliceLeavesEachCallerWithWhatItsOwnReadGives) {
  // vm-7 cannot be read: the first slice fails; reading alone, only a caller of vm-7 fails.
  CannedSoapServer server(MachineServer({"vm-7"}));
  const GovClient conn = server.Client();
  PassVmInventories batch;
  const PassVmInventories::Use use(&batch);
  const auto all = Machines(0, 300);
  batch.Plan(conn, [&] { return all; });

  const auto withBroken = Machines(5, 9);
  auto broken = RetrieveVmInventories(Context::Background(), conn, withBroken);
  EXPECT_FALSE(broken.ok());

  for (const auto& refs : {Machines(0, 5), Machines(280, 300)}) {
    auto got = RetrieveVmInventories(Context::Background(), conn, refs);
    ASSERT_TRUE(got.ok()) << ErrorText(got.error());
    EXPECT_EQ(Statuses(got), StatusesOf(refs));
  }
  // Outside a Use nothing is batched.
  PassVmInventories unused;
  unused.Plan(conn, [&] { return all; });
  const std::size_t before = server.Calls().size();
  {
    const PassVmInventories::Use none(nullptr);
    EXPECT_EQ(Statuses(RetrieveVmInventories(Context::Background(), conn, Machines(0, 1))),
              StatusesOf(Machines(0, 1)));
  }
  EXPECT_EQ(server.Calls().size(), before + 1);
}

}  // namespace
}  // namespace vmwp::vsphere
