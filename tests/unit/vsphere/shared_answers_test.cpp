// Answers shared within a scope: a read that callers of a session ask for alike is asked for by
// the first two and shared from then on; what is not alike (views, pages, faults, lost sessions,
// other methods, other servers) is asked for by each caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/soap_server.h"
#include "vsphere/vim.h"

namespace vmwp::vsphere {
namespace {

using testsupport::CannedSoapServer;
using testsupport::SoapFaultAnswer;
using testsupport::SoapResult;

const ServiceContent kSharedContent = [] {
  ServiceContent sc;
  sc.property_collector = {"PropertyCollector", "propertyCollector"};
  sc.perf_manager = {"PerformanceManager", "PerfMgr"};
  return sc;
}();

const PropertyQuery kClusterRead{
    {"ClusterComputeResource", "domain-c7"}, "ClusterComputeResource", {"name"}};

std::string ClusterObject(const std::string& name) {
  return "<objects><obj type=\"ClusterComputeResource\">domain-c7</obj><propSet><name>name</"
         "name><val>" +
         name + "</val></propSet></objects>";
}

// Answers every retrieval with the cluster under a name that counts the retrievals, so a shared
// answer shows as the same name twice.
struct CountingServer {
  std::atomic<int> reads{0};
  CannedSoapServer server{[this](const CannedSoapServer::Call& c) {
    if (c.method == "RetrievePropertiesEx") {
      return SoapResult(
          c.method, "<returnval>" + ClusterObject("c" + std::to_string(++reads)) + "</returnval>");
    }
    if (c.method == "QueryAssignedLicenses") return SoapResult(c.method, "");
    return SoapFaultAnswer("NotImplemented");
  }};
  Vim MakeVim() const {
    return Vim(std::make_shared<Connection>(server.URL(), "8.0", HttpSettings{}), 100);
  }
};

Result<std::string> ReadName(const Vim& vim, const PropertyQuery& q = kClusterRead) {
  std::string name;
  if (Error err = vim.RetrieveProperties(
          Context::Background(), kSharedContent, q,
          [&](const ObjectContent& oc) { name = std::string(oc.Text("name").value_or("")); })) {
    return err;
  }
  return name;
}

TEST(SharedAnswers, ReadsAlikeAreSharedFromTheSecondAskerOnInAScopeOnly) {
  CountingServer s;
  const Vim vim = s.MakeVim();
  SharedAnswers answers;
  {
    const SharedAnswers::Use use(&answers);
    EXPECT_EQ(ReadName(vim).value(), "c1");
    EXPECT_EQ(ReadName(vim).value(), "c2");  // asked again: kept from now on
    EXPECT_EQ(ReadName(vim).value(), "c2");
    // Another connection of the same session (same server, same cookie) shares it too.
    EXPECT_EQ(ReadName(s.MakeVim()).value(), "c2");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(vim.Conn().Call(Context::Background(), "QueryAssignedLicenses",
                                  {"LicenseAssignmentManager", "lam"}, ""));
    }
    // Another object is another envelope.
    PropertyQuery other = kClusterRead;
    other.root.value = "domain-c9";
    EXPECT_EQ(ReadName(vim, other).value(), "c3");
  }
  EXPECT_EQ(answers.Hits(), 3U);
  EXPECT_EQ(ReadName(vim).value(), "c4");  // outside the scope: asked again
  EXPECT_THAT(s.server.Methods(),
              ::testing::ElementsAre("RetrievePropertiesEx", "RetrievePropertiesEx",
                                     "QueryAssignedLicenses", "QueryAssignedLicenses",
                                     "RetrievePropertiesEx", "RetrievePropertiesEx"));
}

TEST(SharedAnswers, WhatDoesNotReadAlikeIsAskedForByEachCaller) {
  struct Case {
    const char* name;
    PropertyQuery query;
    CannedSoapServer::Answer answer;
    int callsPerRead;
  };
  const std::string lost =
      "<returnval><objects><obj type=\"ClusterComputeResource\">domain-c7</obj><missingSet><path>"
      "name</path><fault><fault xmlns:XMLSchema-instance=\"http://www.w3.org/2001/"
      "XMLSchema-instance\" XMLSchema-instance:type=\"NotAuthenticated\"></fault></fault>"
      "</missingSet></objects></returnval>";
  const Case cases[] = {
      {"over a view",
       {{"ListView", "session[1]list-1"}, "ClusterComputeResource", {"name"}},
       SoapResult("RetrievePropertiesEx", "<returnval>" + ClusterObject("a") + "</returnval>"),
       1},
      {"a fault", kClusterRead, SoapFaultAnswer("NoPermission"), 1},
      {"a lost session", kClusterRead, SoapResult("RetrievePropertiesEx", lost), 1},
      // The first page carries a token; its continuation answers whole.
      {"pages", kClusterRead, {}, 2},
  };
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    CannedSoapServer server([&](const CannedSoapServer::Call& call) {
      ++calls;
      if (c.callsPerRead == 2) {
        const bool first = call.method == "RetrievePropertiesEx";
        return SoapResult(call.method, std::string("<returnval>") +
                                           (first ? "<token>t0</token>" : "") + ClusterObject("p") +
                                           "</returnval>");
      }
      return c.answer;
    });
    const Vim vim(std::make_shared<Connection>(server.URL(), "8.0", HttpSettings{}), 100);
    SharedAnswers answers;
    const SharedAnswers::Use use(&answers);
    const auto first = ReadName(vim, c.query);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(static_cast<bool>(ReadName(vim, c.query)), static_cast<bool>(first)) << c.name;
    }
    EXPECT_EQ(calls.load(), 3 * c.callsPerRead) << c.name;
    EXPECT_EQ(answers.Hits(), 0U) << c.name;
  }
}

TEST(SharedAnswers, OtherMethodsAndOtherServersAreNotShared) {
  CountingServer a;
  CountingServer b;
  SharedAnswers answers;
  const SharedAnswers::Use use(&answers);
  EXPECT_EQ(ReadName(a.MakeVim()).value(), "c1");
  EXPECT_EQ(ReadName(b.MakeVim()).value(), "c1");  // b's own answer
  EXPECT_EQ(b.reads.load(), 1);
  const Vim vim = a.MakeVim();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(
        vim.Conn().Call(Context::Background(), "QueryPerf", kSharedContent.perf_manager, ""));
  }
  EXPECT_THAT(a.server.Methods(),
              ::testing::ElementsAre("RetrievePropertiesEx", "QueryPerf", "QueryPerf"));
}

TEST(SharedAnswers, CallersAskingAtOnceWaitInTurn) {
  CountingServer s;
  const Vim vim = s.MakeVim();
  SharedAnswers answers;
  std::vector<std::string> names(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < names.size(); ++i) {
      threads.emplace_back([&, i] {
        const SharedAnswers::Use use(&answers);
        auto name = ReadName(vim);
        names[i] = name ? *name : ErrorText(name.error());
      });
    }
  }
  // The first two ask the server, the others take the second's answer.
  EXPECT_EQ(s.reads.load(), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "c1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "c2"), 7);
}

}  // namespace
}  // namespace vmwp::vsphere
