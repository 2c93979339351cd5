// The three schemas (encr, policy, policy_routing): registration at start-up, strict
// decoding of their binary and JSON forms, and the one-line text form used in logs, with
// key material masked.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "encr.pb.h"
#include "policy.pb.h"
#include "policy_routing.pb.h"

namespace dplanemgmt {

using Tunnel = ::tunnel;
using Key = ::key;
using EnableEncryption = ::enableEncryption;
using CdpdGlobalConfig = ::cdpdGlobalConfig;
using Pgi = ::Pgi;
using Pgi_Device = ::Pgi_Device;
using Policy = ::Policy;
using Contract = ::Contract;
using OverlayRoute = ::OverlayRoute;
using OverlayRoute_RouteSet = ::OverlayRoute_RouteSet;

// Registers the schemas in the order encr, policy, policy_routing; idempotent.
void RegisterSchemas();

// Binary decoding: undeclared fields are kept as unknown. "" on success, else the error.
std::string DecodeBinary(std::string_view data, google::protobuf::Message& m);

// JSON decoding: members the schema does not declare (at any depth) are dropped first,
// then the rest is decoded strictly, so an enum name the schema does not declare, a wrong
// value type or malformed JSON is an error. Fields match by JSON name or field name; enums
// by name or number; integers by number or decimal string. "" on success, else the error.
std::string DecodeJson(std::string_view json, google::protobuf::Message& m);

// Removes, in place, the members of obj that desc does not declare, recursing into
// message-typed members.
void StripUndeclared(nlohmann::json& obj, const google::protobuf::Descriptor* desc);

// The message in the text format on one line, with "encrKey" and "hashKey" masked.
std::string MessageText(const google::protobuf::Message& m);

// A copy of a JSON value with every "encrKey" and "hashKey" string member masked.
nlohmann::ordered_json MaskSecrets(const nlohmann::ordered_json& v);

// What a secret shows as in logs and dumps.
inline constexpr const char* kMasked = "<masked>";

// The name of an enum number, or the number in decimal when the enum does not declare it.
std::string EnumName(const google::protobuf::EnumDescriptor* e, int number);

}  // namespace dplanemgmt
