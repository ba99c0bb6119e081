#pragma once
// The monitored targets across the system: a configured target as the agent core delivers it,
// the identity kept for a managed target, and a host status event.
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/time.h"
#include "json/writer.h"
#include "model/host_model.h"

namespace vmwp::model {

// One configured target. Its JSON form is the host list of the decipher service.
struct Host {
  std::string RegID;
  std::string Address;
  std::string Username;
  std::string Password;
  std::string UUID;
  std::string GUID;
  std::vector<std::string> TargetIPs;
  std::string VCenterIP;
  std::string KeyName;
};

// Identity of a managed target (the password is not kept).
struct HostInformation {
  std::string UUID;
  std::string GUID;
  std::string HostIPAddress;
  std::string VcenterIPAddress;
  std::string RegID;
  std::string KeyName;

  static HostInformation FromHost(const Host& h);
};

// A host status event.
struct HostStatus {
  HostType Type;
  model::EventType EventType;
  std::string UUID;
  std::string Hostname;
  HostState State;
  Time EventTimestampUtc;
  std::string Address;
  std::string Error;
};

void WriteJson(json::Writer& w, const Host& v);
vmwp::Error ReadJson(const boost::json::value& v, Host& out);
void WriteJson(json::Writer& w, const HostStatus& v);
vmwp::Error ReadJson(const boost::json::value& v, HostStatus& out);

// Decodes a host list (a JSON array of host objects; members match without regard to case).
Result<std::vector<Host>> ParseHostList(std::string_view text);

}  // namespace vmwp::model
