// Gateway address lookup and the reset command, against a gateway file and a
// wget of the test's own.
#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "gateway_fixture.h"

using testsupport::BusTest;
using testsupport::FakeGateway;

namespace {

std::string lookup(int lineno, int* result = nullptr) {
  canline l;
  std::string ip;
  const int r = l.getlineip(lineno, ip);
  if (result) *result = r;
  return ip;
}

const char kPlugin[] =
    "# esd plugin configuration\n"
    "PeerName_x=\"127.000.000.001\"\n"    // a non-digit index counts as 0
    "PeerName[1]=\"127.000.000.002\"\n"
    "PeerName[1]=\"127.000.000.099\"\n"   // a later entry of the same index is ignored
    "PeerName 3 no quote here\n"          // matching index, no quote: passed over
    "PeerName 3 \"127.000.000.004\"\n"
    "PeerName4\n"                         // index from the newline: 0, no quote
    "PeerNameX5\"127.000.000.005\"\n"     // index 5, line 6
    "PeerName[6]=\"127.0.0.7\"\n"         // short address
    "PeerName[7]=\"1;reboot;#.0.001\"\n"  // not an address
    "PeerName";                           // last line, too short, no newline
}  // namespace

TEST(GatewayLookup, FindsTheFirstEntryOfTheLinesIndex) {
  FakeGateway gw;
  gw.write_plugin(kPlugin);
  int r = 0;
  EXPECT_EQ(lookup(1, &r), "127.000.000.001");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lookup(2, &r), "127.000.000.002");
  EXPECT_EQ(lookup(4, &r), "127.000.000.004");
  EXPECT_EQ(lookup(6, &r), "127.000.000.005");
  EXPECT_EQ(r, 0);
  // A short address is taken, with its newline, but is not usable.
  EXPECT_EQ(lookup(7, &r), "127.0.0.7\"\n");
  EXPECT_EQ(r, -1);
  // An entry that is not a dotted address is never usable.
  EXPECT_EQ(lookup(8, &r), "1;reboot;#.0.00");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(lookup(5, &r), "");
  EXPECT_EQ(r, -1);
}

TEST_F(BusTest, AMissingGatewayFileIsLoggedWithItsPath) {
  setenv("VORBEL_ESD_PLUGIN", "/nonexistent/esd-plugin", 1);
  int r = 0;
  EXPECT_EQ(lookup(1, &r), "");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(log_->texts("canline::getlineip cannot open  "), std::vector<std::string>{"/nonexistent/esd-plugin"});
}

TEST_F(BusTest, AResetPostsTheFormOnceLoggedPerOutage) {
  FakeGateway gw;
  canline l;
  l.line_ip_ = "127.000.000.001";
  l.reset_line();
  l.reset_line();
  EXPECT_EQ(log_->texts("system called with : "),
            std::vector<std::string>{"wget --post-data=\"FWUpdReset=1\" http://telvoadm:***@127.0.0.1/Forms/Firmware"});
  EXPECT_EQ(gw.calls(), (std::vector<std::string>{
                            "--post-data=FWUpdReset=1|http://telvoadm:pln5ktrow@127.0.0.1/Forms/Firmware|",
                            "--post-data=FWUpdReset=1|http://telvoadm:pln5ktrow@127.0.0.1/Forms/Firmware|"}));
  l.reset_first_ = false;  // the supervision thread does this on a healthy line
  l.reset_line();
  EXPECT_EQ(log_->count("system called with : "), 2u);
  // Without wget the reset says so.
  setenv("PATH", gw.dir().file("nowhere").c_str(), 1);
  l.reset_line();
  EXPECT_EQ(log_->texts("canline::reset_line"), std::vector<std::string>{"cannot run wget: No such file or directory"});
}

TEST_F(BusTest, NoCommandRunsForAForbiddenResetOrAnUnusableAddress) {
  FakeGateway gw;
  canline l;
  for (const char* ip : {"127.000.000.01", "127.000.000.0011", "127.0.0.1;reboo", "$(reboot).0.001",
                         "127 000 000 001", "999.000.000.001", ""}) {
    l.line_ip_ = ip;
    l.reset_line();
  }
  l.line_ip_ = "127.000.000.001";
  l.deny_wget_reset_ = true;
  l.reset_line();
  EXPECT_TRUE(gw.calls().empty());
  EXPECT_EQ(log_->entries().size(), 0u);
}
