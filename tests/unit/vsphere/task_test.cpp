// Waiting for a task: it is read until it ends; a failed task gives the server's message, or the
// fault's type when the server gave no message.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/soap_server.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {
namespace {

using testsupport::CannedSoapServer;
using testsupport::SoapResult;

// The task's info: `state` and, for a failed task, `error` as the server puts it.
std::string TaskInfo(const std::string& state, const std::string& error = "") {
  return R"(<returnval><objects><obj type="Task">task-60</obj><propSet><name>info</name>)"
         R"(<val xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="TaskInfo">)"
         R"(<key>task-60</key><task type="Task">task-60</task><state>)" +
         state + "</state>" + error + "</val></propSet></objects></returnval>";
}

TEST(WaitForTask, FailedTaskGivesTheServersMessageOrTheFaultType) {
  const struct {
    const char* error;
    const char* want;
  } cases[] = {
      {R"(<error><fault xsi:type="InsufficientResourcesFault"/>)"
       R"(<localizedMessage>Insufficient resources to power on</localizedMessage></error>)",
       "Insufficient resources to power on"},
      {R"(<error><fault xsi:type="InvalidPowerState"/></error>)", "InvalidPowerState"},
      {"", "task task-60 failed"},
  };
  ServiceContent sc;
  sc.property_collector = {"PropertyCollector", "propertyCollector"};
  for (const auto& c : cases) {
    std::atomic<int> reads{0};
    // Running on the first read, failed on the second.
    CannedSoapServer server([&](const CannedSoapServer::Call& call) {
      return SoapResult(call.method, TaskInfo(reads++ == 0 ? "running" : "error", c.error));
    });
    const Vim vim(std::make_shared<Connection>(server.URL(), "8.0", HttpSettings{}));
    const Error err = vim.WaitForTask(Context::Background(), sc, {"Task", "task-60"},
                                      std::chrono::milliseconds(1));
    EXPECT_EQ(ErrorText(err), c.want);
    EXPECT_EQ(reads.load(), 2);
  }
}

}  // namespace
}  // namespace vmwp::vsphere
