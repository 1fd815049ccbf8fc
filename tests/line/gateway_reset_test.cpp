// The gateway reset as the supervision of an unreachable line runs it: what
// wget gets on its command line, where its credentials are, and what is left
// after the run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bus_fixture.h"
#include "gateway_fixture.h"

using ntcan_sim::Call;

namespace {

class GatewayResetTest : public testsupport::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    setenv("TMPDIR", scratch_.path().c_str(), 1);
    gateway_.write_plugin("PeerName[0]=\"192.168.010.002\"\n");
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    BusTest::TearDown();
  }

  // Line 1 goes down and cannot be reopened: its supervision closes it and
  // asks the gateway to reset itself once.
  void run_first_reset() {
    auto n = node_on(1, 5);
    ASSERT_EQ(n->can_open(), 0);
    settle(1);
    advance_s(61);
    ntcan_sim::fail_until_cleared(0, Call::Status, NTCAN_SOCK_CMD_TIMEOUT);
    ntcan_sim::fail_until_cleared(0, Call::Open, NTCAN_SOCK_CONN_TIMEOUT);
    ASSERT_TRUE(run_until([&] { return log_->count("system called with : ") == 1; }));
  }

  testsupport::TempDir scratch_;  // the process's TMPDIR
  testsupport::FakeGateway gateway_;
};

TEST_F(GatewayResetTest, ThePasswordReachesWgetInAPrivateFileThatIsGoneAfterTheRunNeverOnItsCommandLine) {
  run_first_reset();
  const auto calls = gateway_.raw_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("pln5ktrow"), std::string::npos) << calls[0];
  EXPECT_EQ(gateway_.calls()[0], "--post-data=FWUpdReset=1|--config=WGETRC|http://192.168.10.2/Forms/Firmware|");

  const auto seen = gateway_.wgetrcs();
  ASSERT_EQ(seen.size(), 1u);
  const std::string file = seen[0].substr(0, seen[0].find('|'));
  EXPECT_EQ(file.rfind(scratch_.path() + "/", 0), 0u) << file;
  EXPECT_EQ(seen[0].substr(file.size()), "|600|http_user = telvoadm;http_password = pln5ktrow;");
  EXPECT_TRUE(scratch_.entries().empty()) << "the credentials file is removed after the run";
  EXPECT_EQ(log_->texts("system called with : "),
            std::vector<std::string>{"wget --post-data=\"FWUpdReset=1\" http://telvoadm:***@192.168.10.2/Forms/Firmware"});
}

TEST_F(GatewayResetTest, WithoutAPlaceForTheCredentialsWgetIsNotRunAndTheReasonIsLogged) {
  setenv("TMPDIR", scratch_.file("missing").c_str(), 1);
  run_first_reset();
  EXPECT_TRUE(gateway_.raw_calls().empty());
  EXPECT_EQ(log_->texts("canline::reset_line"),
            std::vector<std::string>{"cannot write wget's credentials: No such file or directory"});
}

}  // namespace
