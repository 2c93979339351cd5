// The local API's JSON form and the pieces of the status and query views.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/http.h"
#include "dplane/tunnel.h"

namespace dplanemgmt {

// The reply form of every JSON answer: one tab per level, each key on its own line,
// "<", ">" and "&" inside strings as \u003c, \u003e and \u0026, a line feed at the end.
// An empty list is passed as null by the caller.
std::string EncodeJson(const nlohmann::ordered_json& v);
// Writes EncodeJson(v) with status 200 and no Content-Type of its own.
void WriteJson(common::ResponseWriter& w, const nlohmann::ordered_json& v);
// A plain-text refusal: the text and a line feed.
void WriteError(common::ResponseWriter& w, const std::string& text, int status);

// A tunnel's health: "Orange" before its first keepalive, then "Green" while the last
// keepalive is less than 90 s old and "Red" after.
std::string TunnelState(const dplane::CovxlanTun& t, std::chrono::system_clock::time_point now);

inline constexpr const char* kCopyright = "Copyright (c) Corvane. All rights reserved.";

}  // namespace dplanemgmt
