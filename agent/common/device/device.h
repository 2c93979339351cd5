// The enrollment and session package: registration and attach, heartbeat, private-IP
// watcher, logout clean-up, restart login, malware events. Include this for all of it.
#pragma once

#include "common/device/attach.h"
#include "common/device/heartbeat.h"
#include "common/device/ipwatch.h"
#include "common/device/logout.h"
#include "common/device/session.h"
