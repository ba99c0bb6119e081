// Decoding of recorded simulator responses into the typed records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "vsphere/property.h"
#include "vsphere/records.h"
#include "vsphere/soap.h"
#include "vsphere/vim.h"
#include "vsphere/vm_inventory.h"
#include "vsphere/xml.h"

namespace vmwp::vsphere {
namespace {

// Recorded responses are run through the decoders and the typed values are checked against what
// the recordings hold. A test names a recording: Fixture reads its bytes, Parse makes a Document
// of them for the method the response belongs to, and DecodeAll splits the return value into
// ObjectContent records and passes each through one decoder. Tests of faults and malformed bodies
// call Document::Parse directly, because they need the error that Parse would count as a failure.
// The expected numbers and strings belong to particular recordings, so a replaced recording needs
// its assertions revisited.
std::string Fixture(const std::string& rel) {
  std::ifstream in(std::string(VMWP_FIXTURES_DIR) + "/vsphere/" + rel, std::ios::binary);
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
  // returns a value. An unreadable file is reported with its path and the test goes on with an
  // empty string.
  EXPECT_TRUE(in.good()) << rel;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every recording read here is taken as an HTTP 200 answer. When parsing fails, the error text is
// recorded as a test failure and the result is null.
std::unique_ptr<Document> Parse(const std::string& rel, std::string_view method) {
  auto doc = Document::Parse(Fixture(rel), method, 200);
  EXPECT_TRUE(doc.ok()) << ErrorText(doc.error());
  return doc.ok() ? std::move(doc).value() : nullptr;
}

// T is deduced from the decoder passed in. Callers often pass a temporary Document and use the
// records after it is gone, so a decoder must copy what it keeps and not return views into the
// document or into objs.
template <class T>
std::vector<T> DecodeAll(const Document& doc, T (*decode)(const ObjectContent&)) {
  std::vector<ObjectContent> objs;
  EXPECT_EQ(DecodeObjects(doc.ReturnVal(), objs), "");
  std::vector<T> out;
  for (const auto& oc : objs) out.push_back(decode(oc));
  return out;
}

// A fault must come back as the error of Document::Parse, with its type, the HTTP status given by
// the caller and the text that users see.
TEST(SoapFault, DecodesTypeAndText) {
  struct Case {
    const char* file;
    const char* type;
    const char* text;
    bool not_authenticated;
  };
  // InvalidLogin is the counterexample for IsNotAuthenticated: it also concerns logging in, yet
  // must not be taken for a lost session. A null text means that the wording is not checked.
  const Case cases[] = {
      {"vpx/015-not-authenticated-before-login.response.xml", "NotAuthenticated",
       "ServerFaultCode: The session is not authenticated.", true},
      {"vpx-enriched/171-not-authenticated-after-logout.response.xml", "NotAuthenticated",
       "ServerFaultCode: The session is not authenticated.", true},
      {"vpx/019-login-invalid.response.xml", "InvalidLogin", "ServerFaultCode: Login failure",
       false},
      {"vpx/138-vm-reboot-guest.response.xml", "MethodNotFound", nullptr, false},
  };
  for (const Case& c : cases) {
    // No response is called "Anything", so this also shows that a fault is recognised whichever
    // method was asked for.
    auto doc = Document::Parse(Fixture(c.file), "Anything", 500);
    ASSERT_FALSE(doc.ok()) << c.file;
    const auto* f = ErrorAs<SoapFault>(doc.error());
    // Fatal, because the lines below dereference f, which is null when the error is of another
    // kind.
    ASSERT_NE(f, nullptr) << c.file;
    EXPECT_EQ(f->FaultType(), c.type) << c.file;
    EXPECT_EQ(f->HttpStatus(), 500);
    if (c.text != nullptr) {
      EXPECT_EQ(ErrorText(doc.error()), c.text) << c.file;
    }
    EXPECT_EQ(IsNotAuthenticated(doc.error()), c.not_authenticated) << c.file;
  }
}

// Three ways to fail: XML that is never closed, a body that is not XML, and a well-formed answer
// to another method. For the last, the error must name the response element that was looked for.
TEST(SoapDocument, RejectsMalformedAndUnexpectedBodies) {
  EXPECT_FALSE(Document::Parse("<Envelope><Body>", "Login", 200).ok());
  EXPECT_FALSE(Document::Parse("404 page not found", "Login", 404).ok());
  auto wrong = Document::Parse(Fixture("vpx/020-login.response.xml"), "Logout", 200);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(ErrorText(wrong.error()).find("no <LogoutResponse>"), std::string::npos);
}

TEST(SoapEnvelope, MatchesRecordedRequestAndEscapesText) {
  std::string inner;
  xml::Writer(inner).Element("userName", "user").Element("password", "pass");
  std::string body = BuildEnvelope("Login", {"SessionManager", "SessionManager"}, inner);
  // The built envelope has no newline at its end, so those of the recording are removed before
  // comparing.
  std::string recorded = Fixture("vpx/020-login.request.xml");
  while (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
  recorded.erase(recorded.find("?>") + 2, 1);  // the recording has a newline after the declaration
  // Both sides are cut just after "?>", so the XML declarations themselves may differ while
  // everything from the envelope on must match byte for byte.
  EXPECT_EQ(body.substr(body.find("?>") + 2), recorded.substr(recorded.find("?>") + 2));

  // The five markup characters become entities, while \x01 is dropped: XML 1.0 does not allow that
  // character even as a numeric reference.
  EXPECT_EQ(xml::Escape("a<b>&\"c'\x01"), "a&lt;b&gt;&amp;&quot;c&apos;");
  // The value of a managed object reference is escaped like any other text, so "x&<y" cannot break
  // the envelope.
  std::string req = BuildEnvelope("Login", {"SessionManager", "x&<y"}, "");
  EXPECT_NE(req.find(R"(<_this type="SessionManager">x&amp;&lt;y</_this>)"), std::string::npos);
}

// The api_type is what tells the two kinds of server apart: "VirtualCenter" in the vpx recording,
// "HostAgent" in the esx one.
TEST(ServiceContent, DecodesAboutAndManagers) {
  auto vpx = Parse("vpx/010-retrieve-service-content.response.xml", "RetrieveServiceContent");
  ServiceContent sc = DecodeServiceContent(vpx->ReturnVal());
  EXPECT_EQ(sc.about.api_type, "VirtualCenter");
  EXPECT_EQ(sc.about.api_version, "6.5");
  EXPECT_EQ(sc.root_folder, (ManagedObjectReference{"Folder", "group-d1"}));
  EXPECT_EQ(sc.view_manager.type, "ViewManager");
  EXPECT_EQ(sc.perf_manager.type, "PerformanceManager");
  auto esx = Parse("esx/010-retrieve-service-content.response.xml", "RetrieveServiceContent");
  EXPECT_EQ(DecodeServiceContent(esx->ReturnVal()).about.api_type, "HostAgent");
}

TEST(HostSystemDecode, SummaryAndReferences) {
  auto doc = Parse("vpx/041-host-summary.response.xml", "RetrievePropertiesEx");
  auto hosts = DecodeAll(*doc, &DecodeHostSystem);
  ASSERT_EQ(hosts.size(), 3u);
  // The name arrives twice, as a property of its own and inside the summary, and both routes must
  // give the same text.
  EXPECT_EQ(hosts[0].name, hosts[0].summary->name);
  EXPECT_EQ(hosts[0].summary->power_state, "poweredOn");
  EXPECT_FALSE(hosts[0].summary->hardware_uuid.value_or("").empty());
  // Held in a signed 32-bit integer, this size would wrap to -536576.
  EXPECT_EQ(hosts[0].summary->memory_size, 4294430720LL);  // beyond int32
  // Parts that the response does not carry stay empty optionals instead of becoming default-filled
  // records.
  EXPECT_FALSE(hosts[0].config.has_value());
  EXPECT_FALSE(hosts[0].summary->management_server_ip.has_value());

  auto refs = DecodeAll(*Parse("vpx/045-host-references.response.xml", "RetrievePropertiesEx"),
                        &DecodeHostSystem);
  ASSERT_FALSE(refs.empty());
  // Only the total over all hosts is fixed; how the four machines are spread among them does not
  // matter here.
  size_t vms = 0;
  for (const auto& h : refs) vms += h.vm.size();
  EXPECT_EQ(vms, 4u);
  EXPECT_EQ(refs[0].datastore.at(0).type, "Datastore");
}

// The same selection is read from two recordings. In the plain one config exists but its time zone
// has no value, so a caller can tell a missing property from a missing config; in the enriched one
// both optional values are filled.
TEST(HostSystemDecode, SelectedPathsAbsentVersusEmpty) {
  auto plain = DecodeAll(*Parse("vpx/046-host-selected-paths.response.xml", "RetrievePropertiesEx"),
                         &DecodeHostSystem);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_TRUE(plain[0].config.has_value());
  EXPECT_FALSE(plain[0].config->time_zone_description.has_value());
  auto enriched =
      DecodeAll(*Parse("vpx-enriched/046-host-selected-paths.response.xml", "RetrievePropertiesEx"),
                &DecodeHostSystem);
  ASSERT_EQ(enriched.size(), 1u);
  EXPECT_EQ(enriched[0].config->time_zone_description, "UTC");
  EXPECT_TRUE(enriched[0].summary->management_server_ip.has_value());
}

TEST(HostSystemDecode, ConfigNetworkAndRuntime) {
  auto cfg = DecodeAll(*Parse("vpx/042-host-config.response.xml", "RetrievePropertiesEx"),
                       &DecodeHostSystem);
  ASSERT_FALSE(cfg.empty());
  // Refers into cfg, which has to stay alive while c is used.
  const HostConfig& c = *cfg[0].config;
  EXPECT_EQ(c.product_name, "VMware ESXi");
  ASSERT_TRUE(c.network.has_value());
  ASSERT_FALSE(c.network->vnic.empty());
  EXPECT_EQ(c.network->vnic[0].ip_address, "127.0.0.1");
  EXPECT_FALSE(c.network->vnic[0].mac.empty());
  EXPECT_TRUE(c.network->console_vnic.empty());

  auto rt = DecodeAll(*Parse("vpx-enriched/044-host-runtime.response.xml", "RetrievePropertiesEx"),
                      &DecodeHostSystem);
  ASSERT_FALSE(rt.empty());
  EXPECT_TRUE(rt[0].boot_time.has_value());
  ASSERT_TRUE(rt[0].sensors.has_value());
  bool temperature = false;
  // One temperature sensor with a nonzero reading is enough. Asking for the reading as well as the
  // type shows that the number was decoded too.
  for (const auto& s : *rt[0].sensors)
    temperature |= s.sensor_type == "temperature" && s.current_reading != 0;
  EXPECT_TRUE(temperature);
}

// The same simulator's host-34 read as the whole "config" (042) and as the network's lists one by
// one (046): the decoded network is the same.
TEST(HostSystemDecode, NetworkListsReadOneByOneEqualTheWholeConfiguration) {
  // Flattens a network into one string, so a single comparison covers fields and list order, and a
  // mismatch prints both texts. An adapter without an IPv6 list renders as 99, which keeps it
  // distinct from one with an empty list, rendered as 0. Of a vswitch's port groups and adapters
  // only the counts are compared.
  const auto render = [](const HostNetworkInfo& n) {
    std::string out;
    const auto nics = [&](const char* what, const std::vector<HostVirtualNic>& list) {
      for (const HostVirtualNic& v : list) {
        out += fmt::format("{} {} {} {} {} {} {} {} {}|", what, v.device, v.portgroup, v.mac,
                           v.ip_address.value_or("-"), v.key, v.subnet_mask, v.dhcp,
                           v.ipv6_addresses ? v.ipv6_addresses->size() : 99);
      }
    };
    nics("vnic", n.vnic);
    nics("console", n.console_vnic);
    for (const auto& p : n.pnic) out += fmt::format("pnic {} {} {}|", p.device, p.mac, p.key);
    for (const auto& p : n.portgroup) out += fmt::format("pg {} {}|", p.key, p.name);
    for (const auto& s : n.vswitch) {
      out += fmt::format("vswitch {} {} {}|", s.name, s.portgroup.size(), s.pnic.size());
    }
    for (const auto& s : n.proxy_switch) out += fmt::format("proxy {}|", s.dvs_name);
    return out;
  };
  // Returns a copy, because the vector passed in is a temporary that ends with the calling
  // statement. If the host is missing, the default HostSystem lets the test reach the assertions
  // below, which stop it before a dereference.
  const auto host34 = [](const std::vector<HostSystem>& all) {
    for (const HostSystem& h : all) {
      if (h.self.value == "host-34") return h;
    }
    ADD_FAILURE() << "no host-34";
    return HostSystem{};
  };
  const HostSystem whole = host34(DecodeAll(
      *Parse("vpx/042-host-config.response.xml", "RetrievePropertiesEx"), &DecodeHostSystem));
  const HostSystem lists =
      host34(DecodeAll(*Parse("vpx/046-host-selected-paths.response.xml", "RetrievePropertiesEx"),
                       &DecodeHostSystem));
  ASSERT_TRUE(whole.config && whole.config->network);
  ASSERT_TRUE(lists.config && lists.config->network);
  // Two empty networks would also compare equal, so the lists must hold something for the
  // comparison to mean anything.
  EXPECT_FALSE(lists.config->network->vnic.empty());
  EXPECT_FALSE(lists.config->network->portgroup.empty());
  EXPECT_EQ(render(*lists.config->network), render(*whole.config->network));
}

TEST(VirtualMachineDecode, SummaryConfigGuest) {
  auto sum = DecodeAll(*Parse("vpx/051-vm-summary.response.xml", "RetrievePropertiesEx"),
                       &DecodeVirtualMachine);
  ASSERT_EQ(sum.size(), 4u);
  EXPECT_EQ(sum[0].self.type, "VirtualMachine");
  EXPECT_FALSE(sum[0].name.value_or("").empty());
  EXPECT_EQ(sum[0].power_state, "poweredOn");
  // The summary recording has neither part; config and guest are each checked from a recording of
  // their own below.
  EXPECT_FALSE(sum[0].config.has_value());
  EXPECT_FALSE(sum[0].guest.has_value());

  auto cfg = DecodeAll(*Parse("vpx/052-vm-config.response.xml", "RetrievePropertiesEx"),
                       &DecodeVirtualMachine);
  ASSERT_TRUE(cfg[0].config.has_value());
  EXPECT_FALSE(cfg[0].config->uuid.empty());
  EXPECT_FALSE(cfg[0].config->instance_uuid.empty());

  auto guest = DecodeAll(*Parse("vpx-enriched/053-vm-guest.response.xml", "RetrievePropertiesEx"),
                         &DecodeVirtualMachine);
  const VmGuest& g = *guest.at(0).guest;
  EXPECT_EQ(g.tools_running_status, "guestToolsRunning");
  ASSERT_FALSE(g.net.empty());
  EXPECT_TRUE(g.net[0].connected);
  // One adapter with an IPv4 and an IPv6 address; the inventory test at the end reads the same
  // recording and spells out both.
  EXPECT_EQ(g.net[0].ip_address.size(), 2u);
}

// The catalogue is a property of an object and is reached through DecodeObjects and Find. A
// QueryPerf answer has one returnval for each entity, so its decoder is given the whole response
// element instead of a single return value.
TEST(PerfDecode, CatalogueAndQueryResult) {
  auto cat = Parse("vpx/090-perf-counter-catalogue.response.xml", "RetrievePropertiesEx");
  std::vector<ObjectContent> objs;
  (void)DecodeObjects(cat->ReturnVal(), objs);
  auto counters = DecodePerfCounters(objs.at(0).Find("perfCounter"));
  ASSERT_GT(counters.size(), 100u);
  EXPECT_EQ(counters[0].FullName(), "cpu.usage.none");
  EXPECT_EQ(counters[0].key, 1);
  bool mem_active = false;
  for (const auto& c : counters) mem_active |= c.FullName() == "mem.active.average";
  EXPECT_TRUE(mem_active);

  auto q = Parse("vpx/094-perf-query-host.response.xml", "QueryPerf");
  auto metrics = DecodePerfEntityMetrics(q->Response());
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].entity.type, "HostSystem");
  ASSERT_EQ(metrics[0].sample_info.size(), 1u);
  EXPECT_EQ(metrics[0].sample_info[0].interval, 20);
  ASSERT_GE(metrics[0].values.size(), 2u);
  EXPECT_EQ(metrics[0].values[0].id.instance, "*");
  EXPECT_TRUE(metrics[0].values[0].values.empty());  // zero samples are left out on the wire
  // The series without samples still takes its place in the list, so the one with a sample is
  // found at index 1.
  EXPECT_EQ(metrics[0].values[1].values, std::vector<std::int64_t>{1845});
}

TEST(EventDecode, PageAndEmptyPage) {
  auto page = DecodeEvents(
      Parse("vpx/102-event-read-next-events.response.xml", "ReadNextEvents")->Response());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page[0].type, "UserLoginSessionEvent");
  EXPECT_EQ(page[0].key, 26);
  EXPECT_FALSE(page[0].created_time.IsZero());
  EXPECT_NE(page[0].full_formatted_message.find("logged in"), std::string::npos);
  // A page without events decodes to an empty list, not to an error, so a reader can take it as
  // the end of what is there.
  EXPECT_TRUE(
      DecodeEvents(
          Parse("vpx/103-event-read-next-events-eof.response.xml", "ReadNextEvents")->Response())
          .empty());
}

// After a logout this call does not fail as a whole: the object is returned with the fault listed
// against the property. A lost session therefore has to be looked for in the missing set too, not
// just in the call's error.
TEST(PropertyDecode, MissingSetAndEmptyResult) {
  auto doc = Parse("vpx/173-retrieve-properties-after-logout.response.xml", "RetrievePropertiesEx");
  std::vector<ObjectContent> objs;
  (void)DecodeObjects(doc->ReturnVal(), objs);
  ASSERT_EQ(objs.size(), 1u);
  ASSERT_FALSE(objs[0].missing.empty());
  EXPECT_EQ(objs[0].missing[0].fault_type, "NotAuthenticated");
  EXPECT_EQ(objs[0].missing[0].path, "name");

  auto empty = Parse("vpx/088-empty-result.response.xml", "RetrievePropertiesEx");
  // Cleared so that the emptiness check speaks of this response and not of the object left from
  // the previous one.
  objs.clear();
  EXPECT_EQ(DecodeObjects(empty->ReturnVal(), objs), "");
  EXPECT_TRUE(objs.empty());
}

// Four recordings each fill a different part of the same record: configuration, guest, snapshots
// with file layout, and datastores. Parts outside a recording must stay unset.
TEST(DecodeVmInventory, RecordedConfigGuestSnapshotAndLayout) {
  // The simulator spells the type attribute with a prefix of its own on every value.
  auto config = Parse("esx/052-vm-config.response.xml", "RetrievePropertiesEx");
  auto guest = Parse("vpx-enriched/053-vm-guest.response.xml", "RetrievePropertiesEx");
  auto snap = Parse("esx/154-vm-snapshot-layoutex.response.xml", "RetrievePropertiesEx");
  auto storage = Parse("esx/054-vm-storage-snapshot-layout.response.xml", "RetrievePropertiesEx");
  // Stops here if a recording failed to parse, since all four pointers are dereferenced below.
  ASSERT_TRUE(config && guest && snap && storage);

  const VmInventory c = DecodeAll(*config, DecodeVmInventory).at(0);
  EXPECT_EQ(c.self.value, "vm-9");
  ASSERT_TRUE(c.config);
  EXPECT_FALSE(c.guest);
  EXPECT_FALSE(c.snapshot);
  EXPECT_EQ(c.config->name, "ha-host_VM0");
  EXPECT_EQ(c.config->instance_uuid, "5c6c5a36-df4d-524e-ab5d-4b1bb43ee274");
  EXPECT_EQ(c.config->guest_full_name, "otherGuest");
  EXPECT_EQ(c.config->num_cpu, 1);
  EXPECT_EQ(c.config->memory_mb, 32);
  // One VirtualDisk among the controllers, keyboard and adapter; it reports capacityInKB only.
  ASSERT_EQ(c.config->virtual_disks.size(), 1u);
  EXPECT_EQ(c.config->virtual_disks[0].key, 255511522);
  // The byte capacity is not worked out from the KB figure, so zero here means that the server did
  // not report it.
  EXPECT_EQ(c.config->virtual_disks[0].capacity_in_bytes, 0);
  ASSERT_FALSE(c.config->extra_config.empty());
  EXPECT_EQ(c.config->extra_config[0].key, "govcsim");
  EXPECT_EQ(c.config->extra_config[0].value, "TRUE");

  const VmInventory g = DecodeAll(*guest, DecodeVmInventory).at(0);
  ASSERT_TRUE(g.guest);
  EXPECT_EQ(g.guest->tools_status, "toolsOk");
  EXPECT_EQ(g.guest->tools_running_status, "guestToolsRunning");
  EXPECT_EQ(g.guest->guest_full_name, "Other 3.x or later Linux (64-bit)");
  EXPECT_EQ(g.guest->ip_address, "127.0.10.13");
  ASSERT_EQ(g.guest->net.size(), 1u);
  EXPECT_EQ(g.guest->net[0].mac_address, "00:0c:29:36:63:62");
  EXPECT_TRUE(g.guest->net[0].connected);
  // Addresses keep the order of the response, IPv4 first in this recording.
  EXPECT_EQ(g.guest->net[0].ip_config,
            (std::vector<std::string>{"127.0.10.13", "fe80::250:56ff:fe00:1"}));
  ASSERT_EQ(g.guest->disk.size(), 1u);
  // A disk of 1 GiB with 600 MiB free, both in bytes.
  EXPECT_EQ(g.guest->disk[0].capacity, 1073741824);
  EXPECT_EQ(g.guest->disk[0].free_space, 629145600);

  const VmInventory d = DecodeAll(*storage, DecodeVmInventory).at(0);
  ASSERT_EQ(d.datastore.size(), 1u);
  EXPECT_EQ(d.datastore[0].type, "Datastore");
  // This server uses a path as the reference's value, so the value must be treated as opaque text
  // and not expected to look like "datastore-12".
  EXPECT_EQ(d.datastore[0].value,
            "/tmp/govcsim-ha-datacenter-LocalDS_0-326429081@ha-folder-datastore");

  const VmInventory s = DecodeAll(*snap, DecodeVmInventory).at(0);
  ASSERT_TRUE(s.snapshot);
  ASSERT_EQ(s.snapshot->size(), 1u);
  const VmSnapshotTree& root = s.snapshot->at(0);
  EXPECT_EQ(root.snapshot.value, "snapshot-24");
  EXPECT_EQ(root.name, "fixture-snapshot-1");
  EXPECT_EQ(root.id, 1);
  EXPECT_EQ(root.state, "poweredOn");
  EXPECT_EQ(root.replay_supported, false);
  // All nine fractional digits survive decoding and formatting; rounding to microseconds would
  // fail here.
  EXPECT_EQ(root.create_time.FormatRFC3339Nano(), "2026-12-16T12:26:21.909037892Z");
  // The tree nests: snapshot-26 is a child of snapshot-24, and only the root stands in the outer
  // list.
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].snapshot.value, "snapshot-26");
  ASSERT_TRUE(s.layout_ex);
  EXPECT_EQ(s.layout_ex->file.size(), 9u);
  EXPECT_EQ(s.layout_ex->file[4].unique_size, 12);
  // Unlike the tree, the layout lists snapshots flat, so the root and its child give two entries,
  // the child at index 1.
  ASSERT_EQ(s.layout_ex->snapshot.size(), 2u);
  EXPECT_EQ(s.layout_ex->snapshot[1].key.value, "snapshot-26");
  EXPECT_EQ(s.layout_ex->snapshot[1].data_key, 8);
  ASSERT_EQ(s.layout_ex->snapshot[1].disk.size(), 1u);
  // The chain is a list of lists of file keys: a single link here, made up of files 5 and 6.
  EXPECT_EQ(s.layout_ex->snapshot[1].disk[0].chain,
            (std::vector<std::vector<std::int32_t>>{{5, 6}}));
}

}  // namespace
}  // namespace vmwp::vsphere
