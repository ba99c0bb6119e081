#pragma once
// Canned SOAP answers for the inventory service tests: a handler that answers by method and
// request text, and builders of property-collector objects in the server's wire form.
#include <string>
#include <vector>

#include "support/soap_server.h"
#include "vsphere/soap.h"

namespace vmwp::collectors::inventory::soap_script {

using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;
using Ref = vsphere::ManagedObjectReference;

// Answers the first rule whose method matches and whose text occurs in the request; anything
// else is a fault, so an unexpected call shows in the result.
struct Rule {
  std::string method;
  std::string contains;
  CannedSoapServer::Answer answer;
};
inline CannedSoapServer::Handler Script(std::vector<Rule> rules) {
  return [rules = std::move(rules)](const CannedSoapServer::Call& c) {
    for (const Rule& r : rules) {
      if (r.method == c.method && c.body.find(r.contains) != std::string::npos) return r.answer;
    }
    return SoapFaultAnswer("NotImplemented", "unscripted " + c.method);
  };
}

inline std::string Val(const std::string& name, const std::string& type, const std::string& inner,
                       const std::string& attrs = "") {
  return "<propSet><name>" + name +
         R"(</name><val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" )"
         R"(XMLSchema-instance:type=")" +
         type + "\"" + attrs + ">" + inner + "</val></propSet>";
}
inline std::string Obj(const std::string& type, const std::string& value,
                       const std::string& props) {
  return "<objects><obj type=\"" + type + "\">" + value + "</obj>" + props + "</objects>";
}
inline std::string Missing(const std::string& path, const std::string& fault) {
  return "<missingSet><path>" + path +
         R"(</path><fault><fault xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" )"
         R"(XMLSchema-instance:type=")" +
         fault + R"("></fault></fault></missingSet>)";
}
inline CannedSoapServer::Answer Objects(const std::string& objects) {
  return SoapResult("RetrievePropertiesEx", "<returnval>" + objects + "</returnval>");
}
inline std::string RefVal(const std::string& name, const Ref& r) {
  return Val(name, "ManagedObjectReference", r.value, " type=\"" + r.type + "\"");
}

inline const Rule kCreateView{"CreateListView", "",
                              SoapResult("CreateListView", testsupport::kListViewResult)};
inline const Rule kDestroyView{"DestroyView", "", SoapResult("DestroyView", "")};

}  // namespace vmwp::collectors::inventory::soap_script
