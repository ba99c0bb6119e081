/*
 * Checks which members of SystemStateCollection reach the JSON and in what order. The first test
 * takes one record through three states of StartupStatus, the second fills the texts and leaves
 * both optional members empty, and both compare complete strings.
 */
#include "model/system_state.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace vmwp::model {
namespace {

TEST(SystemStateJsonTest, BootTimeOnlyWhenKnown) {
  SystemStateCollection s;
  s.CreateTimeUTC = Time::FromUnix(1700000000);
  s.CreatedBy = "/agent/plugin/vmware";
  s.StartupStatus = StartupStatus{Time::FromUnix(1699990000, 500000000)};
  EXPECT_EQ(json::Marshal(s),
            R"({"createTimeUTC":"2023-11-14T22:13:20Z","createdBy":"/agent/plugin/vmware",)"
            R"("startupStatus":{"lastBootUpTimeUTC":"2023-11-14T19:26:40.5Z"}})");

  // A status that is present but has no boot time still writes its key as {}, while the reset
  // further down removes the key altogether.
  s.StartupStatus = StartupStatus{};
  EXPECT_EQ(json::Marshal(s),
            R"({"createTimeUTC":"2023-11-14T22:13:20Z","createdBy":"/agent/plugin/vmware",)"
            R"("startupStatus":{}})");

  s.StartupStatus.reset();
  EXPECT_EQ(json::Marshal(s),
            R"({"createTimeUTC":"2023-11-14T22:13:20Z","createdBy":"/agent/plugin/vmware"})");
}

TEST(SystemStateJsonTest, EveryTextInTableOrderAndNothingWhenEmpty) {
  EXPECT_EQ(json::Marshal(SystemStateCollection{}), "{}");
  SystemStateCollection s{std::nullopt, "b", "n", "t", "e", "p", "c", "s", std::nullopt};
  EXPECT_EQ(json::Marshal(s),
            R"({"createdBy":"b","name":"n","type":"t","endpointID":"e","partnerID":"p",)"
            R"("clientID":"c","siteID":"s"})");
}

}  // namespace
}  // namespace vmwp::model
