/*
 * Registers this package's handlers in the common route table, building the browser table first;
 * the scale-test routes go in only when InitScaleTestRoutes is called.
 */
#include "common/service.h"
#include "login/login.h"
#include "util/log.h"

namespace login {

void Init() {
  (void)browserApp();
  common::SetRouteHandler("/localsvc/health-ping", LocalSvcHealthPing);
  common::SetRouteHandler("/login", DirectLogin);
  common::SetRouteHandler("/logout", DirectLogout);
  common::SetRouteHandler("/connect/logout", ConnectLogout);
  common::SetRouteHandler("/browserLogout", DirectLogoutUsingBrowser);
  common::SetRouteHandler("/auth/login", AuthLogin);
  common::SetRouteHandler("/auth/lidp/authuser", AuthLogin);
  common::SetRouteHandler("/auth/error", AuthError);
}

void InitScaleTestRoutes() {
  common::SetRouteHandler("/scaletest/login", ScaleTestLogin);
  common::SetRouteHandler("/scaletest/logout", ScaleTestLogout);
}

}  // namespace login
