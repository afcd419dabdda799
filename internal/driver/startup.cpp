/*
 * Assembles the daemon's driver registry: the generic driver takes over the caller's ONVIF client,
 * and the vendor drivers are built from one egress policy.
 */
#include "internal/driver/startup.h"

#include "internal/driver/axis.h"
#include "internal/driver/dahua.h"
#include "internal/driver/generic.h"
#include "internal/driver/hanwha.h"
#include "internal/driver/hikvision.h"
#include "internal/driver/uniview.h"
#include "internal/driver/vivotek.h"

namespace lw::driver {

std::shared_ptr<Registry> NewStartupRegistry(std::shared_ptr<const onvif::HTTPClient> onvifClient,
                                             const lw::egress::Policy& pol) {
  std::shared_ptr<Registry> reg = NewRegistry(NewGeneric(std::move(onvifClient)),
                                              {NewHikvision(pol), NewDahua(pol), NewAxis(pol), NewHanwha(pol),
                                               NewUniview(pol), NewVivotek(pol)});
  // Set before the registry is handed out, so no caller can start a detection under another limit.
  reg->SetMatchTimeout(kStartupMatchTimeout);
  return reg;
}

}  // namespace lw::driver
