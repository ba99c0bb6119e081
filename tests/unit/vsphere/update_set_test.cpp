// Decoding of WaitForUpdatesEx answers: the update set and the events of a "latestPage" change.
#include <gtest/gtest.h>

#include <string>

#include "vsphere/host_events.h"
#include "vsphere/soap.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {
namespace {

// Handwritten WaitForUpdatesEx answers and event pages check what following events relies on: the
// version to continue from, the order of updates, and which events are new. The two envelope
// constants wrap a test's return value, and Event supplies the events inside it. The decoded
// changes hold raw values, which DecodeEvents turns into records. NewEvents is tested apart, on
// records that have just a key.
const std::string kEnvelopeStart =
    R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><WaitForUpdatesExResponse xmlns="urn:vim25">)";
const std::string kEnvelopeEnd = "</WaitForUpdatesExResponse></soapenv:Body></soapenv:Envelope>";

// The xsi prefix is not declared here, so the fragment parses only inside kEnvelopeStart, which
// declares it. The key doubles as the chainId.
std::string Event(const std::string& type, int key, const std::string& vm) {
  return R"(<Event xsi:type=")" + type + R"("><key>)" + std::to_string(key) + "</key><chainId>" +
         std::to_string(key) +
         R"(</chainId><createdTime>2026-01-05T08:00:00Z</createdTime><userName>u</userName>)"
         R"(<host><name>h</name><host type="HostSystem">host-21</host></host>)"
         R"(<vm><name>v</name><vm type="VirtualMachine">)" +
         vm + "</vm></vm></Event>";
}

// Two updates of the same collector arrive in one answer, first a page with event 41, then one
// with 42 and 41. They must stay two updates in that order, not be merged by object.
TEST(UpdateSetDecode, ObjectUpdatesInOrderWithTheirPages) {
  const std::string body =
      kEnvelopeStart +
      R"(<returnval><version>7</version><filterSet><filter type="PropertyFilter">f-1</filter>)"
      R"(<objectSet><kind>modify</kind><obj type="EventHistoryCollector">c-1</obj>)"
      R"(<changeSet><name>latestPage</name><op>assign</op><val xsi:type="ArrayOfEvent">)" +
      Event("VmStartingEvent", 41, "vm-7") +
      R"(</val></changeSet></objectSet><objectSet><kind>modify</kind>)"
      R"(<obj type="EventHistoryCollector">c-1</obj><changeSet><name>latestPage</name><op>assign</op>)"
      R"(<val xsi:type="ArrayOfEvent">)" +
      Event("VmPoweredOnEvent", 42, "vm-7") + Event("VmStartingEvent", 41, "vm-7") +
      R"(</val></changeSet></objectSet></filterSet><truncated>true</truncated></returnval>)" +
      kEnvelopeEnd;
  auto doc = Document::Parse(body, "WaitForUpdatesEx", 200);
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  // "6" stands for the version the caller waited from; the answer's own "7" must replace it.
  UpdateSet set = DecodeUpdateSet((*doc)->ReturnVal(), "6");
  EXPECT_EQ(set.version, "7");
  EXPECT_TRUE(set.truncated);
  ASSERT_EQ(set.updates.size(), 2U);
  EXPECT_EQ(set.updates[0].obj, (ManagedObjectReference{"EventHistoryCollector", "c-1"}));
  EXPECT_EQ(set.updates[0].kind, "modify");
  ASSERT_EQ(set.updates[1].changes.size(), 1U);
  EXPECT_EQ(set.updates[1].changes[0].name, "latestPage");
  EXPECT_EQ(set.updates[1].changes[0].op, "assign");

  // Inside a property value the events are elements called Event, so the name is passed to the
  // decoder.
  auto page = DecodeEvents(set.updates[1].changes[0].val, "Event");
  ASSERT_EQ(page.size(), 2U);
  EXPECT_EQ(page[0].type, "VmPoweredOnEvent");
  EXPECT_EQ(page[0].key, 42);
  EXPECT_EQ(page[1].type, "VmStartingEvent");
  EXPECT_EQ(page[0].vm, (ManagedObjectReference{"VirtualMachine", "vm-7"}));
  EXPECT_EQ(page[0].host, (ManagedObjectReference{"HostSystem", "host-21"}));
}

// A wait can end without any change and then has no return value. The version passed in is kept,
// so the next wait continues from the same point.
TEST(UpdateSetDecode, WaitThatRanOutKeepsTheVersion) {
  auto doc =
      Document::Parse(kEnvelopeStart + kEnvelopeEnd, "WaitForUpdatesEx", 200);  // no returnval
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  UpdateSet set = DecodeUpdateSet((*doc)->ReturnVal(), "6");
  EXPECT_EQ(set.version, "6");
  EXPECT_TRUE(set.updates.empty());
  EXPECT_FALSE(set.truncated);
}

// The second argument is read and updated. With 11 as the last key, the page 13, 12, 11, 10 gives
// 12, 13 and moves the key to 13; an empty page leaves it alone.
TEST(NewEvents, OnlyUnseenEventsOldestFirst) {
  auto page = [](std::vector<std::int64_t> keys) {
    std::vector<EventRecord> out;
    for (std::int64_t k : keys) {
      EventRecord e;
      e.key = k;
      out.push_back(e);
    }
    return out;
  };
  auto keys = [](const std::vector<EventRecord>& events) {
    std::vector<std::int64_t> out;
    for (const EventRecord& e : events) out.push_back(e.key);
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t last_key;
    std::vector<std::int64_t> page, want;
    std::int64_t want_last_key;
  };
  const Case cases[] = {
      {"first page, newest first", 0, {12, 11, 10}, {10, 11, 12}, 12},
      {"a page repeating seen events", 11, {13, 12, 11, 10}, {12, 13}, 13},
      {"nothing new", 13, {13, 12}, {}, 13},
      {"empty page", 5, {}, {}, 5},
  };
  for (const Case& c : cases) {
    // A copy, because NewEvents changes the key and the cases are const.
    std::int64_t last = c.last_key;
    EXPECT_EQ(keys(NewEvents(page(c.page), last)), c.want) << c.name;
    EXPECT_EQ(last, c.want_last_key) << c.name;
  }
}

}  // namespace
}  // namespace vmwp::vsphere
