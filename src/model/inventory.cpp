/*
 * Writes the virtualization inventory as JSON, decodes two kinds of request body and normalises IP
 * address text. Inventory output runs from the top record down through host and guests to the
 * small records for storage, network and disks, each with its own WriteJson overload. Request
 * decoding goes through one template that parses, checks for an object, fills a record and reports
 * the first stage that failed. None of the functions share mutable state.
 */
#include "model/inventory.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "json/reader.h"

namespace vmwp::model::inventory {
namespace {

// RFC 5952 text of a 16-byte IPv6 address: lower-case groups without leading zeros, the longest
// run of two or more zero groups (the first of equal runs) written as "::".
std::string FormatIPv6(const unsigned char* b) {
  // The bytes are in network order, high byte first: 0x20 followed by 0x01 gives the group 0x2001.
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // best is the index of the first group of the chosen zero run, or -1 for none; -1 never equals
  // an index in the output loop, so nothing is shortened then.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    // j moves to the first non-zero group or to 8, so j - i is the length of the run; the bound is
    // tested before g[j] is read.
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs. For the groups 1 0 0 2 0 0 0 3, the
    // run at index 1 has length 2 and is then replaced by the run at index 4 with length 3. A
    // single zero group fails the second test and is later printed as 0.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    // Continues behind the whole run, so a tail of it is not measured again as a shorter run.
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own ++i supplies the last step. With best 4 and
      // best_len 3, i becomes 6 and then 7, the group after the run.
      i += best_len - 1;
      continue;
    }
    // No separator goes before the first group or straight after "::", which already ends in a
    // colon. The groups 1 0 0 2 0 0 0 3 thus become 1:0:0:2::3, and eight zero groups become just
    // "::".
    if (!out.empty() && out.back() != ':') out += ':';
    // A group is at most ffff, four digits and the terminator, so the buffer has room to spare.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace

// Returns the canonical text of an IPv4 or IPv6 address, or "" for anything that does not parse.
// Text with a prefix length such as "/64" is not accepted by inet_pton and also gives "", so a
// caller has to cut that off first.
std::string FormatIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string s(text);
  unsigned char b[16];
  // Sized for the longest IPv6 text, which also covers the shorter IPv4 form.
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    return inet_ntop(AF_INET, b, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  // IPv6 text contains at least one colon, so text without one is rejected before the second
  // parse.
  if (s.find(':') == std::string::npos || inet_pton(AF_INET6, s.c_str(), b) != 1) return "";
  // An IPv4-mapped address is written in its IPv4 form.
  static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The mapped form is ten zero bytes, two 0xff bytes and then the IPv4 address, which is why the
  // text is made from b + 12. Both spellings of one address therefore compare equal after this
  // function.
  if (std::equal(std::begin(kV4Mapped), std::end(kV4Mapped), b)) {
    return inet_ntop(AF_INET, b + 12, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  return FormatIPv6(b);
}

// As in most records here, each member is left out when empty, so a default record is written as
// {}.
void WriteJson(json::Writer& w, const LUN& v) {
  w.BeginObject();
  w.FieldOmitEmpty("diskName", v.DiskName);
  w.FieldOmitEmpty("noOfPartition", v.NoOfPartition);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ISCSI& v) {
  w.BeginObject();
  w.FieldOmitEmpty("targetName", v.TargetName);
  w.FieldOmitEmpty("status", v.Status);
  w.FieldOmitEmpty("luns", v.LUNs);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Datastore& v) {
  w.BeginObject();
  w.FieldOmitEmpty("guid", v.GUID);
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("capacityInBytes", v.CapacityInBytes);
  w.FieldOmitEmpty("committedBytes", v.CommittedBytes);
  w.FieldOmitEmpty("uncommittedBytes", v.UncommittedBytes);
  w.FieldOmitEmpty("type", v.Type);
  // Goes through FieldOmitEmpty, so a reader has to take a missing key as the empty value; the
  // same applies to allowManagementOS of a virtual switch.
  w.FieldOmitEmpty("multipleHostAccess", v.MultipleHostAccess);
  w.FieldOmitEmpty("luns", v.LUNs);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Storage& v) {
  w.BeginObject();
  w.FieldOmitEmpty("iSCSIs", v.ISCSIs);
  w.FieldOmitEmpty("datastores", v.Datastores);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PhysicalNIC& v) {
  w.BeginObject();
  w.FieldOmitEmpty("key", v.Key);
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("mac", v.Mac);
  w.FieldOmitEmpty("description", v.Description);
  w.FieldOmitEmpty("ifindex", v.IfIndex);
  w.FieldOmitEmpty("linkSpeed", v.LinkSpeed);
  w.FieldOmitEmpty("status", v.Status);
  w.FieldOmitEmpty("teamName", v.TeamName);
  w.FieldOmitEmpty("teamingMode", v.TeamingMode);
  w.FieldOmitEmpty("loadBalancingMode", v.LoadBalancingMode);
  w.EndObject();
}

void WriteJson(json::Writer& w, const PortGroup& v) {
  w.BeginObject();
  w.FieldOmitEmpty("key", v.Key);
  w.FieldOmitEmpty("name", v.Name);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Uplink& v) {
  w.BeginObject();
  w.FieldOmitEmpty("key", v.Key);
  w.FieldOmitEmpty("value", v.Value);
  w.EndObject();
}

void WriteJson(json::Writer& w, const UplinkPortGroup& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("uplinks", v.Uplinks);
  w.EndObject();
}

void WriteJson(json::Writer& w, const VirtualSwitch& v) {
  w.BeginObject();
  w.FieldOmitEmpty("type", v.Type);
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("physicalNICs", v.PhysicalNICs);
  w.FieldOmitEmpty("portGroups", v.PortGroups);
  w.FieldOmitEmpty("uplinkPortGroups", v.UplinkPortGroups);
  w.FieldOmitEmpty("allowManagementOS", v.AllowManagementOS);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ClusterState& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("state", v.State);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ClusterNode& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("state", v.State);
  w.EndObject();
}

void WriteJson(json::Writer& w, const CSV& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("capacityInBytes", v.CapacityInBytes);
  w.FieldOmitEmpty("freeSpaceInBytes", v.FreeSpaceInBytes);
  w.FieldOmitEmpty("hostname", v.Hostname);
  w.EndObject();
}

// The three enabled flags and totalVmotions are written whatever their value, so a cluster with
// the features switched off says so explicitly. The remaining settings appear only when they have
// a value.
void WriteJson(json::Writer& w, const Cluster& v) {
  w.BeginObject();
  w.FieldOmitEmpty("dataCenterName", v.DataCenterName);
  w.FieldOmitEmpty("name", v.Name);
  w.Field("haEnabled", v.HaEnabled);
  w.FieldOmitEmpty("failOverLevel", v.FailOverLevel);
  w.FieldOmitEmpty("hostMonitoring", v.HostMonitoring);
  w.FieldOmitEmpty("vmMonitoring", v.VMMonitoring);
  w.Field("dpmEnabled", v.DpmEnabled);
  w.Field("drsEnabled", v.DrsEnabled);
  w.FieldOmitEmpty("drsBehaviour", v.DrsBehaviour);
  w.FieldOmitEmpty("vMotionRate", v.VMotionRate);
  w.Field("totalVmotions", v.TotalVmotions);
  w.FieldOmitEmpty("evcMode", v.EVCMode);
  w.FieldOmitEmpty("states", v.States);
  w.FieldOmitEmpty("quorumPolicy", v.QuorumPolicy);
  w.FieldOmitEmpty("nodes", v.Nodes);
  w.FieldOmitEmpty("csvs", v.CSVs);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Host& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("uuid", v.UUID);
  w.FieldOmitEmpty("virtualSwitches", v.VirtualSwitches);
  w.FieldOmitEmpty("storage", v.Storage);
  w.FieldOmitEmpty("cluster", v.Cluster);
  w.EndObject();
}

void WriteJson(json::Writer& w, const OS& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("version", v.Version);
  w.FieldOmitEmpty("buildNumber", v.BuildNumber);
  // The one key of this record that is present even when its value is empty.
  w.Field("releaseID", v.ReleaseID);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Network& v) {
  w.BeginObject();
  w.FieldOmitEmpty("macAddress", v.MacAddress);
  w.FieldOmitEmpty("ipv4", v.IPv4);
  w.FieldOmitEmpty("ipv6", v.IPv6);
  // Written unconditionally, so an adapter without IP is reported as such even when both address
  // keys are missing.
  w.Field("ipEnabled", v.IPEnabled);
  w.FieldOmitEmpty("portgroup", v.Portgroup);
  w.FieldOmitEmpty("vlanID", v.VlanID);
  w.FieldOmitEmpty("vswitchName", v.VswitchName);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Memory& v) {
  w.BeginObject();
  w.FieldOmitEmpty("allocatedBytes", v.AllocatedBytes);
  w.FieldOmitEmpty("startupBytes", v.StartupBytes);
  w.FieldOmitEmpty("minimumBytes", v.MinimumBytes);
  w.FieldOmitEmpty("maximumBytes", v.MaximumBytes);
  w.FieldOmitEmpty("memoryType", v.MemoryType);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Disk& v) {
  w.BeginObject();
  w.FieldOmitEmpty("diskPath", v.DiskPath);
  w.FieldOmitEmpty("capacityInBytes", v.CapacityInBytes);
  w.FieldOmitEmpty("consumptionInBytes", v.ConsumptionInBytes);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Snapshot& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  w.FieldOmitEmpty("description", v.Description);
  w.FieldOmitEmpty("id", v.ID);
  // Written for each snapshot, together with the quiesced and replaySupported flags; the name,
  // state and size can be missing.
  w.Field("createTime", v.CreateTime);
  // Snapshots form a tree through this member, and a snapshot without children gets no
  // childSnapshots key.
  w.FieldOmitEmpty("childSnapshots", v.ChildSnapshots);
  w.FieldOmitEmpty("state", v.State);
  w.Field("quiesced", v.Quiesced);
  w.Field("replaySupported", v.ReplaySupported);
  w.FieldOmitEmpty("sizeInBytes", v.SizeInBytes);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Replication& v) {
  w.BeginObject();
  w.FieldOmitEmpty("state", v.State);
  w.FieldOmitEmpty("health", v.Health);
  w.FieldOmitEmpty("mode", v.Mode);
  // Left out when empty, unlike a snapshot's createTime, so a missing key means that no
  // replication time is recorded.
  w.FieldOmitEmpty("lastReplicationTimeUTC", v.LastReplicationTimeUTC);
  w.FieldOmitEmpty("frequencyInSec", v.FrequencyInSec);
  w.FieldOmitEmpty("primaryServer", v.PrimaryServer);
  w.FieldOmitEmpty("replicaServer", v.ReplicaServer);
  w.FieldOmitEmpty("authenticationType", v.AuthenticationType);
  w.FieldOmitEmpty("port", v.Port);
  w.FieldOmitEmpty("relationshipType", v.RelationshipType);
  w.EndObject();
}

void WriteJson(json::Writer& w, const IntegrationService& v) {
  w.BeginObject();
  w.FieldOmitEmpty("name", v.Name);
  // The state is kept even when empty, so an entry in the services list always has at least this
  // key.
  w.Field("state", v.State);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Guest& v) {
  w.BeginObject();
  w.FieldOmitEmpty("instanceId", v.InstanceID);
  w.FieldOmitEmpty("partnerId", v.PartnerID);
  w.FieldOmitEmpty("clientId", v.ClientID);
  w.FieldOmitEmpty("siteId", v.SiteID);
  w.FieldOmitEmpty("endpointId", v.EndpointID);
  w.FieldOmitEmpty("guestName", v.GuestName);
  w.FieldOmitEmpty("machineName", v.MachineName);
  w.FieldOmitEmpty("friendlyName", v.FriendlyName);
  w.FieldOmitEmpty("vmState", v.VMState);
  w.FieldOmitEmpty("vmStatus", v.VMStatus);
  w.FieldOmitEmpty("vmUptimeSeconds", v.VMUptimeSeconds);
  // Both tools flags are written in either state, so "not installed" and "installed but not
  // running" can be told apart.
  w.Field("dependentToolsInstalled", v.DependentToolsInstalled);
  w.Field("dependentToolsRunning", v.DependentToolsRunning);
  w.FieldOmitEmpty("morefId", v.MorefID);
  w.FieldOmitEmpty("os", v.OS);
  w.FieldOmitEmpty("vmGeneration", v.VMGeneration);
  w.FieldOmitEmpty("networks", v.Networks);
  w.FieldOmitEmpty("memory", v.Memory);
  w.FieldOmitEmpty("noOfvCPU", v.NoOfvCPU);
  w.FieldOmitEmpty("datastores", v.Datastores);
  w.FieldOmitEmpty("vmpath", v.VMPath);
  // snapshots, snapshotsList and snapshotsCount come from three separate members. Nothing here
  // derives the count from a list, so the code that fills the guest has to keep them consistent.
  w.FieldOmitEmpty("snapshots", v.Snapshots);
  w.FieldOmitEmpty("snapshotsList", v.SnapshotsList);
  w.FieldOmitEmpty("snapshotsCount", v.SnapshotsCount);
  w.FieldOmitEmpty("disks", v.Disks);
  w.FieldOmitEmpty("replications", v.Replications);
  w.FieldOmitEmpty("integrationServices", v.IntegrationServices);
  w.EndObject();
}

// Writes no braces, so an object must already be open; the WriteJson after it opens one for
// stand-alone use.
void WriteJsonMembers(json::Writer& w, const Inventory& v) {
  // Left out when empty, whereas the asset message writes its createTimeUTC in every case.
  w.FieldOmitEmpty("createTimeUTC", v.CreateTimeUTC);
  w.FieldOmitEmpty("partnerId", v.PartnerID);
  w.FieldOmitEmpty("siteId", v.SiteID);
  w.FieldOmitEmpty("clientId", v.ClientID);
  w.FieldOmitEmpty("endpointId", v.EndpointID);
  w.FieldOmitEmpty("hostType", v.HostType);
  w.FieldOmitEmpty("host", v.Host);
  w.FieldOmitEmpty("guests", v.Guests);
}

void WriteJson(json::Writer& w, const Inventory& v) {
  w.BeginObject();
  WriteJsonMembers(w, v);
  w.EndObject();
}

namespace {

// A request body must be one JSON object; its members are matched to the record's keys.
template <class T, class Fill>
Result<T> ReadObject(std::string_view body, std::string_view type_name, Fill fill) {
  auto parsed = json::ParseFirst(body);
  if (!parsed) return parsed.error();
  // Arrays, strings, numbers and also null are refused here. This is stricter than reading a model
  // Host, where null is accepted and changes nothing.
  if (!parsed->is_object()) return json::TypeError(*parsed, type_name);
  T out;
  json::ObjectReader r(*parsed, type_name);
  fill(r, out);
  // The fill callback returns nothing, so a member that could not be converted is noticed only
  // through the reader. This check has to come after the fill and before `out` is returned, or a
  // half-filled record would pass as a success.
  if (r.error()) return r.error();
  return out;
}

}  // namespace

// The type name given here goes to both the type error and the object reader; it is independent of
// the C++ namespace, so moving the struct does not change it.
Result<ManageActions> ReadManageActions(std::string_view body) {
  return ReadObject<ManageActions>(body, "virtualization.ManageActions",
                                   [](json::ObjectReader& r, ManageActions& m) {
                                     // The quoted texts are the request's keys and differ in
                                     // places from the members, for example timeOut and
                                     // transactionId. No value is checked for meaning here: an
                                     // actionType of any text is passed on to the caller.
                                     r.Field("name", m.Name)
                                         .Field("uuid", m.UUID)
                                         .Field("ipAddress", m.IPAddress)
                                         .Field("hostType", m.HostType)
                                         .Field("actionType", m.ActionType)
                                         .Field("timeOut", m.TimeOut)
                                         .Field("transactionId", m.TransactionID)
                                         .Field("instanceId", m.InstanceID)
                                         .Field("guestName", m.GuestName)
                                         .Field("machineName", m.MachineName)
                                         .Field("createdBy", m.CreatedBy);
                                   });
}

Result<Credential> ReadCredential(std::string_view body) {
  return ReadObject<Credential>(body, "virtualization.Credential",
                                [](json::ObjectReader& r, Credential& c) {
                                  // Only the conversion of the members is checked; whether the
                                  // port is in range or the protocol is known is left to the
                                  // caller.
                                  r.Field("port", c.Port)
                                      .Field("protocol", c.Protocol)
                                      .Field("address", c.Address)
                                      .Field("username", c.Username)
                                      .Field("password", c.Password);
                                });
}

}  // namespace vmwp::model::inventory
