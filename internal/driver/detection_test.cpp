// Detection as the daemon does it: the registry built as at start-up, under
// the default egress policy (loopback refused), against fake devices that
// listen inside a test network namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/driver/startup.h"
#include "internal/driver/vendorfake_testing.h"
#include "internal/testing/netns.h"

namespace lw::driver {
namespace {

using fake::OK;
using lw::platform::Context;

// Runs fn with the calling thread inside the namespace, so that sockets it
// makes live there; the thread returns to its own namespace afterwards.
template <class Fn>
void InNamespace(const lw::testing::NetNamespace& ns, Fn fn) {
  // Opened before the switch, because this descriptor is the way back to the original namespace.
  int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  ASSERT_GE(target, 0);
  // Changes the network namespace of the calling thread only. It needs administrative rights, so
  // the test cannot run as an ordinary user without them.
  ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
  // A socket belongs to the namespace in which it was created, so listeners opened here stay
  // reachable there after the thread has returned.
  fn();
  ASSERT_EQ(::setns(self, CLONE_NEWNET), 0);
  ::close(target);
  ::close(self);
}

using Routes = std::map<std::string, fake::Reply>;

const Routes kHikvision = {
    {"GET /ISAPI/System/deviceInfo",
     OK("<DeviceInfo xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><model>DS-2CD2043G2</model>"
        "<manufacturer>Hikvision</manufacturer></DeviceInfo>")}};
// The vendor is only the neutral "General", so this device scores 8 and can lose to one that
// states its brand.
const Routes kDahuaGeneral = {{"GET /cgi-bin/magicBox.cgi?action=getVendor", OK("vendor=General\r\n")},
                              {"GET /cgi-bin/magicBox.cgi?action=getDeviceType", OK("type=IPC-HDW1230\r\n")}};
const Routes kAxis = {{"GET /axis-cgi/param.cgi?action=list&group=root.Brand",
                       OK("root.Brand.Brand=AXIS\nroot.Brand.ProdNbr=M3106-L\n")}};
// No brand word appears in the answer; the driver supplies the vendor name itself and scores 8 for
// the recognisable format.
const Routes kHanwhaPlain = {{"GET /stw-cgi/system.cgi?msubmenu=deviceinfo&action=view",
                              OK("Model=XND-6080\nFirmwareVersion=2.00\n")}};
// The manufacturer field says "OEM", yet the expected vendor is the driver's own name, again with
// a score of 8.
const Routes kUniviewOEM = {{"GET /LAPI/V1.0/System/DeviceBasicInfo",
                             OK(R"({"Response":{"ResponseCode":0,"StatusCode":0,"Data":{"Manufacturer":"OEM",)"
                                R"("DeviceModel":"IPC2122","FirmwareVersion":"GIPC-B6202"}}})")}};
// The values are quoted in the reply, and the quotes must be gone from the reported model.
const Routes kVivotekPlain = {
    {"GET /cgi-bin/viewer/getparam.cgi?system_info_modelname&system_info_firmwareversion&system_info_serialnumber",
     OK("system_info_modelname='IB9389'\nsystem_info_firmwareversion='0100a'\n")}};

// For a route present in several sets the first reply is kept, since insert does not overwrite.
// The sets merged here have no route in common.
Routes Merge(std::initializer_list<Routes> all) {
  Routes out;
  for (const auto& r : all) out.insert(r.begin(), r.end());
  return out;
}

TEST(Detection, AcrossFakeDevicesInANamespace) {
  auto ns = lw::testing::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();

  struct Case {
    const char* name;
    Routes routes;
    bool refuseAll;
    std::string id, vendor, model;
    int confidence;
  };
  // The highest confidence wins, so a stated brand at 10 beats a plain answer at 8. Equal scores
  // are settled by the registry, not by the routes: the dahua set is merged last and still wins
  // its tie. With no answer, or with every request refused, the result is the generic driver at
  // confidence 0.
  std::vector<Case> cases = {
      {"hikvision", kHikvision, false, "hikvision", "Hikvision", "DS-2CD2043G2", 10},
      {"dahua general", kDahuaGeneral, false, "dahua", "General", "IPC-HDW1230", 8},
      {"axis", kAxis, false, "axis", "AXIS", "M3106-L", 10},
      {"hanwha without brand words", kHanwhaPlain, false, "hanwha", "Hanwha", "XND-6080", 8},
      {"uniview without brand", kUniviewOEM, false, "uniview", "Uniview", "IPC2122", 8},
      {"vivotek without brand", kVivotekPlain, false, "vivotek", "Vivotek", "IB9389", 8},
      {"tie of 8 goes to dahua", Merge({kVivotekPlain, kHanwhaPlain, kDahuaGeneral}), false, "dahua", "General",
       "IPC-HDW1230", 8},
      {"tie of 10 goes to hikvision", Merge({kAxis, kHikvision}), false, "hikvision", "Hikvision", "DS-2CD2043G2", 10},
      {"brand beats a plain answer", Merge({kDahuaGeneral, kAxis}), false, "axis", "AXIS", "M3106-L", 10},
      {"onvif only", {}, false, "generic", "", "", 0},
      {"401 to everything", kAxis, true, "generic", "", "", 0},
  };

  // Kept outside the lambda so that the cameras go on serving during detection. Index i here must
  // match index i in cases.
  std::vector<std::unique_ptr<fake::Camera>> cams;
  InNamespace(**ns, [&] {
    for (auto& tc : cases) {
      // Constructed inside the namespace, because the listening socket has to be created there.
      auto cam = std::make_unique<fake::Camera>((*ns)->PeerAddr());
      for (const auto& [route, reply] : tc.routes) cam->On(route, reply);
      cam->deny_all = tc.refuseAll;
      cams.push_back(std::move(cam));
    }
  });

  const lw::egress::Policy policy{false, lw::egress::DefaultDialTimeout, lw::egress::DefaultRequestTimeout,
                                  lw::egress::DefaultMaxBodyBytes};
  // One registry is used for all cases, so results must not depend on the devices detected before.
  auto reg = NewStartupRegistry(std::make_shared<const onvif::HTTPClient>(onvif::NewHTTPClient(policy)), policy);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // All cameras share one address, so the host text is what tells them apart in the endpoint.
    DeviceEndpoint ep{.IP = (*ns)->PeerAddr(),
                      .Host = cams[i]->host(),
                      .ONVIFURL = "http://" + cams[i]->host() + "/onvif/device_service"};
    Credentials creds = cams[i]->creds();
    MatchResult m = reg->Detect(Context::Background(), ep, &creds);
    EXPECT_EQ(m.DriverID, tc.id);
    EXPECT_EQ(m.Vendor, tc.vendor);
    EXPECT_EQ(m.Model, tc.model);
    EXPECT_EQ(m.Confidence, tc.confidence);
    EXPECT_EQ(reg->Resolve(m.DriverID).Native(), tc.id != "generic");
  }

  // The same fake on loopback is refused by the default policy: no match.
  fake::Camera local;
  // This reply would score 10 if it were read, so a generic result shows that the camera was not
  // reached.
  local.On("GET /axis-cgi/param.cgi?action=list&group=root.Brand", OK("root.Brand.Brand=AXIS\n"));
  Credentials creds = local.creds();
  EXPECT_EQ(reg->Detect(Context::Background(), local.ep(), &creds).DriverID, "generic");
  // Rules out that a request arrived and only its answer was discarded: the refusal comes before
  // anything is sent.
  EXPECT_TRUE(local.requests().empty());
}

}  // namespace
}  // namespace lw::driver
