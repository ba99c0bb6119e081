// Sessions kept across calls (the route and loop pools, the hosts service's clients) against a
// simulated ESXi host whose certificate only its own CA bundle vouches for: a change of the
// transport settings, as a configuration reload makes, reaches them before their next call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collect/sessions.h"
#include "integration/collect/esx_simulator.h"
#include "vsphere/client.h"
#include "vsphere/metrics.h"

namespace vmwp::collect {
namespace {

using testing::EsxSimulator;

// Restores the process's transport settings at the end of a test.
struct SavedTransport {
  vsphere::TransportSettings saved = vsphere::GetTransportSettings();
  ~SavedTransport() { vsphere::SetTransportSettings(saved); }
};

model::Host Target(const EsxSimulator& sim) {
  model::Host host;
  host.Address = sim.Address();
  host.Username = "root";
  host.Password = "esx-pass";
  host.UUID = "uuid-esx";
  return host;
}

TEST(KeptSessionsOnSimulatedEsx, VerificationTurnedOnRefusesAnUntrustedServerForPooledSessions) {
  EsxSimulator sim;
  ASSERT_FALSE(sim.Address().empty());
  SavedTransport restore;
  vsphere::SetTransportSettings({{true, ""}});  // no verification
  const model::Host host = Target(sim);
  SessionPool pool(std::make_shared<vsphere::metrics>());
  const int before = sim.OpenSessions();

  auto first = pool.Acquire(Context::Background(), host);
  ASSERT_TRUE(first.ok()) << ErrorText(first.error());
  auto kept = pool.Acquire(Context::Background(), host);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->conn, first->conn) << "unchanged settings keep the session";

  // Verification on, with the system's trust store: the simulator's certificate fails.
  vsphere::SetTransportSettings({{false, ""}});
  auto refused = pool.Acquire(Context::Background(), host);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(first->conn->Outdated());
  EXPECT_EQ(sim.OpenSessions(), before) << "the outdated session was ended";

  // The simulator's CA bundle: a new session under the new settings.
  vsphere::SetTransportSettings({{false, sim.CAFile()}});
  auto trusted = pool.Acquire(Context::Background(), host);
  ASSERT_TRUE(trusted.ok()) << ErrorText(trusted.error());
  EXPECT_NE(trusted->conn, first->conn);
  EXPECT_FALSE(trusted->conn->Outdated());
  pool.EndAll();
  EXPECT_EQ(sim.OpenSessions(), before);
}

TEST(KeptSessionsOnSimulatedEsx, ATargetClientOpenedUnderOldSettingsAsksToBeRebuilt) {
  EsxSimulator sim;
  ASSERT_FALSE(sim.Address().empty());
  SavedTransport restore;
  vsphere::SetTransportSettings({{true, ""}});
  const model::Host host = Target(sim);
  auto reset = std::make_shared<vsphere::ResetSignal>();
  auto client = vsphere::Newclient().NewClient(Context::Background(), host, reset);
  ASSERT_TRUE(client.ok()) << ErrorText(client.error());
  ASSERT_TRUE((*client)->BuildHostGuestMapping().ok());

  vsphere::SetTransportSettings({{false, ""}});
  auto mapping = (*client)->BuildHostGuestMapping();
  ASSERT_FALSE(mapping.ok());
  EXPECT_THAT(ErrorText(mapping.error()), ::testing::HasSubstr("transport settings"));
  EXPECT_THAT(reset->Take(), ::testing::ElementsAre("uuid-esx"));
  // Its rebuild under the new settings is refused.
  EXPECT_FALSE(vsphere::Newclient().NewClient(Context::Background(), host, reset).ok());

  vsphere::SetTransportSettings({{true, ""}});
  EXPECT_EQ((*client)->Logout(Context::Background()), nullptr);
}

// Probes ahead go out on the HTTP engine: one per address, answered before ProbeAhead returns,
// and what they answer serves the sessions without probing again.
TEST(KeptSessionsOnSimulatedEsx, ProbesAheadAnswerEveryAddressOnceAndServeTheSessions) {
  EsxSimulator one;
  EsxSimulator two;
  ASSERT_FALSE(one.Address().empty());
  ASSERT_FALSE(two.Address().empty());
  SavedTransport restore;
  vsphere::SetTransportSettings({{true, ""}});
  const std::vector<model::Host> targets = {Target(one), Target(two), Target(one)};
  SessionPool pool(std::make_shared<vsphere::metrics>());
  one.ResetCalls();
  two.ResetCalls();
  pool.ProbeAhead(Context::Background(), targets);
  EXPECT_EQ(one.CallsServed(), 1);
  EXPECT_EQ(two.CallsServed(), 1);
  pool.ProbeAhead(Context::Background(), targets);  // kept: no probe
  EXPECT_EQ(one.CallsServed(), 1);
  EXPECT_EQ(two.CallsServed(), 1);

  const int loggedIn = [&] {
    one.ResetCalls();
    auto s = pool.Acquire(Context::Background(), targets[0]);
    EXPECT_TRUE(s.ok()) << ErrorText(s.error());
    EXPECT_EQ(s.ok() ? s->version : 0, 6);
    return one.CallsServed();
  }();
  // A login costs the service content and the login itself; no probe came before them.
  EXPECT_EQ(loggedIn, 2);
  pool.EndAll();
}

}  // namespace
}  // namespace vmwp::collect
