#pragma once
// The system-state message of one ESXi host: when it last booted.
#include <optional>
#include <string>

#include "core/time.h"
#include "json/writer.h"

namespace vmwp::model {

struct StartupStatus {
  std::optional<Time> LastBootUpTimeUTC;
};

// Logged-on users are never reported for a hypervisor, so they are not modelled.
struct SystemStateCollection {
  std::optional<Time> CreateTimeUTC;
  std::string CreatedBy;
  std::string Name;
  std::string Type;
  std::string EndpointID;
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::optional<model::StartupStatus> StartupStatus;
};

void WriteJson(json::Writer& w, const StartupStatus& v);
void WriteJsonMembers(json::Writer& w, const SystemStateCollection& v);
void WriteJson(json::Writer& w, const SystemStateCollection& v);

}  // namespace vmwp::model
