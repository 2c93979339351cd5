/*
 * Builds the wire type descriptions for the shell's calls and the table of commands that uses
 * them. Records are made from named field lists, and lists and fixed arrays point at their element
 * type. Every link between types is a stored address, so each type the others point at is a
 * namespace-scope object that lives as long as the program. Commands pairs each "Handler.Method"
 * name with its request and reply types, and FindCommand looks entries up in that table by name.
 */
#include "dplaneshell/records.h"

namespace dplaneshell {

namespace {

// A record's fields keep the order they are given in, and each field holds only the address of its
// type.
Type Rec(std::string name, std::vector<FieldDef> fields) {
  Type t{Kind::Record, std::move(name)};
  t.fields = std::move(fields);
  return t;
}
// A list of any length. elem is stored by address, so the element type must outlive the list;
// every type passed here is a namespace-scope object.
Type ListOf(std::string name, const Type& elem) {
  Type t{Kind::List, std::move(name)};
  t.elem = &elem;
  return t;
}
// An array of exactly len elements; for example, kKeyPair uses len 2 for a tunnel's two key slots.
Type ArrayOf(std::string name, const Type& elem, int64_t len) {
  Type t{Kind::Array, std::move(name)};
  t.elem = &elem;
  t.len = len;
  return t;
}

// Short references to the shared scalar types keep the field lists below on one line. Writing &S
// gives the address of kStringType itself.
const Type& B = kBoolType;
const Type& I32 = kInt32Type;
const Type& I64 = kInt64Type;
const Type& U8 = kUint8Type;
const Type& U16 = kUint16Type;
const Type& U32 = kUint32Type;
const Type& U64 = kUint64Type;
const Type& S = kStringType;
const Type& T = kTimeType;

}  // namespace

// These are the per-call header records. A request carries the method name and a sequence number,
// and a response repeats both and adds an Error string.
const Type kRequestType = Rec("Request", {{"ServiceMethod", &S}, {"Seq", &U64}});
const Type kResponseType = Rec("Response", {{"ServiceMethod", &S}, {"Seq", &U64}, {"Error", &S}});
// This record has neither a name nor any fields.
const Type kEmptyType = Rec("", {});

// In the full tunnel listing, EncrKey and AuthKey hold MaskKey fingerprints instead of key text,
// as the test checks with Str("EncrKey").
const Type kCovxlanKeyType = Rec("CovxlanKey", {{"KeyId", &I32},
                                                {"Version", &I32},
                                                {"EncrAlgorithm", &I32},
                                                {"EncrKey", &S},
                                                {"AuthAlgorithm", &I32},
                                                {"AuthKey", &S}});
namespace {
// These are a tunnel's two key slots, which the test reads as items[0] and items[1]; a slot with
// no key shows an empty EncrKey.
const Type kKeyPair = ArrayOf("[2]dplane.CovxlanKey", kCovxlanKeyType, 2);
}
// The full tunnel view. The TLS listing fills only the tunnel, SeqNum and the traffic counts, and
// leaves the keys, times and RemoteHostName at zero values; the test reads an unset KaTxTime
// through t.set.
const Type kCovxlanTunType = Rec("CovxlanTun", {{"TunnelInst", &I32},
                                                {"TunnelDst", &S},
                                                {"Encr", &B},
                                                {"SeqNum", &U32},
                                                {"Key", &kKeyPair},
                                                {"KaTx", &U64},
                                                {"KaRx", &U64},
                                                {"KaTxTime", &T},
                                                {"KaRxTime", &T},
                                                {"PktTx", &U64},
                                                {"PktRx", &U64},
                                                {"PktTxBytes", &U64},
                                                {"PktRxBytes", &U64},
                                                {"RemoteHostName", &S},
                                                {"IsProximity", &B}});
// Flow times travel as text in CreationTime and LastActiveTime, next to a numeric
// LastActiveSeconds, rather than as the time type.
const Type kFlowTableEntryType = Rec("FlowTableEntry", {{"SrcCidr", &S},
                                                        {"DstCidr", &S},
                                                        {"Protocol", &U8},
                                                        {"SrcPort", &U16},
                                                        {"DstPort", &U16},
                                                        {"InPackets", &U64},
                                                        {"OutPackets", &U64},
                                                        {"FlowComplete", &B},
                                                        {"CreationTime", &S},
                                                        {"LastActiveTime", &S},
                                                        {"LastActiveSeconds", &U64},
                                                        {"FlowID", &I64}});
// ProgrammedTime uses the time type, not text.
const Type kUnderlayEntryType = Rec("UnderlayEntry", {{"IpdstStr", &S}, {"ResolvedGw", &S}, {"ProgrammedTime", &T}});
// These are the create-route request's fields minus Oper, with every number in 64 bits.
const Type kOverlayRouteType = Rec("OverlayRoute", {{"Cidr", &S},
                                                    {"LocalVni", &I64},
                                                    {"RemoteVni", &I64},
                                                    {"RemoteVtep", &S},
                                                    {"RemotePort", &I64},
                                                    {"TunnelIdx", &I64}});
// The record name starts in lower case; names are kept exactly as written.
const Type kCidrListType = Rec("cidrList", {{"Cidr", &S}, {"Pgi", &I32}});
// One scan folder. The scan-folder command carries a list of these in both its request and its
// reply, and the test fills only DirName.
const Type kDirStatType = Rec("DirStat", {{"DirName", &S}, {"VirusCount", &I64}});
const Type kDplaneCounterType = Rec("DplaneCounter", {{"CntrName", &S}, {"CntrValue", &U64}});
const Type kHealthPingInfoType = Rec("HealthPingInfo", {{"Timestamp", &I64}, {"SeqNum", &I64}, {"RttMsec", &I64}});

namespace {

// These list types appear only inside replies, and each points at a record defined above.
const Type kTunList = ListOf("[]dplane.CovxlanTun", kCovxlanTunType);
const Type kFlowListT = ListOf("[]dplane.FlowTableEntry", kFlowTableEntryType);
const Type kUnderlayList = ListOf("[]dplane.UnderlayEntry", kUnderlayEntryType);
const Type kRouteList = ListOf("[]dplaneshell.OverlayRoute", kOverlayRouteType);
const Type kCidrList = ListOf("[]dplaneshell.cidrList", kCidrListType);
const Type kDirList = ListOf("[]dplaneshell.DirStat", kDirStatType);
const Type kCounterList = ListOf("[]dplaneshell.DplaneCounter", kDplaneCounterType);
const Type kHealthList = ListOf("[]device.HealthPingInfo", kHealthPingInfoType);
// A list of plain strings, used by the messages reply.
const Type kStringList = ListOf("[]string", S);

const Type kPingRequest = Rec("PingRequest", {{"Name", &S}});
const Type kPingResponse = Rec("PingResponse", {{"Message", &S}, {"Ok", &B}});
const Type kPgiRequest = Rec("PgiRequest", {{"Cidr", &S}});
const Type kPgiResponse = Rec("PgiResponse", {{"Pgis", &kCidrList}, {"Ok", &B}});
// The tunnel listing request; the command table also uses it for ShowTls.
const Type kShowTunnelRequest = Rec("ShowCovxlanTunnelRequest", {{"TunnelId", &I64}});
// Carries the tunnel count, the tunnel records and the tunnel keepalive settings.
const Type kShowTunnelResponse = Rec("ShowCovxlanTunnelResponse", {{"NumTunnels", &I64},
                                                                   {"TunnelData", &kTunList},
                                                                   {"TunnelKeepaliveDisable", &I64},
                                                                   {"TunnelKeepaliveIntvl", &I64},
                                                                   {"Ok", &B}});
// Oper is a number here, while the scan-folder request carries Oper as text, such as "add", "list"
// and "del" in the test.
const Type kCreateTunnelRequest = Rec("CreateCovxlanTunnelRequest", {{"TunnelInst", &I64},
                                                                     {"Oper", &I64},
                                                                     {"DstIp", &S},
                                                                     {"DstPort", &I64},
                                                                     {"Encr", &B},
                                                                     {"Proximity", &B}});
const Type kCreateTunnelResponse = Rec("CreateCovxlanTunnelResponse", {{"ErrCode", &I64}, {"Ok", &B}});
// Key text comes in as plain strings; fingerprints appear only in the tunnel listings.
const Type kCreateKeyRequest = Rec("CreateCovxlanKeyRequest", {{"TunnelInst", &I64},
                                                               {"Oper", &I64},
                                                               {"IsIngress", &B},
                                                               {"KeyId", &I64},
                                                               {"Version", &I64},
                                                               {"EncrAlgorithm", &I64},
                                                               {"EncrKey", &S},
                                                               {"AuthAlgorithm", &I64},
                                                               {"AuthKey", &S}});
const Type kCreateKeyResponse = Rec("CreateCovxlanKeyResponse", {{"ErrCode", &I64}, {"Ok", &B}});
// Commands without arguments each get their own empty named record instead of sharing kEmptyType.
const Type kShowOverlayRequest = Rec("ShowCovxlanOverlayRequest", {});
const Type kShowOverlayResponse = Rec("ShowCovxlanOverlayResponse", {{"RouteInfo", &kRouteList}, {"Ok", &B}});
const Type kCreateRouteRequest = Rec("CreateCovxlanRouteRequest", {{"Oper", &I64},
                                                                   {"Cidr", &S},
                                                                   {"LocalVni", &I64},
                                                                   {"RemoteVni", &I64},
                                                                   {"RemoteVtep", &S},
                                                                   {"RemotePort", &I64},
                                                                   {"TunnelIdx", &I64}});
const Type kCreateRouteResponse = Rec("CreateCovxlanRouteResponse", {{"ErrCode", &I64}, {"Ok", &B}});
const Type kShowLogLevelRequest = Rec("ShowLogLevelRequest", {});
// Gives the present level both as a number and as text.
const Type kShowLogLevelResponse = Rec("ShowLogLevelResponse", {{"PresentLogLevel", &I64},
                                                                {"PacketLogLevel", &I64},
                                                                {"PresentLogLevelStr", &S},
                                                                {"Ok", &B}});
const Type kSetLogLevelRequest = Rec("SetLogLevelRequest", {{"PresentLogLevel", &I64}, {"Packettrace", &B}});
const Type kSetLogLevelResponse = Rec("SetLogLevelResponse", {{"Ok", &B}});
const Type kShowVersionRequest = Rec("ShowVersionRequest", {});
const Type kShowVersionResponse = Rec("ShowVersionResponse", {{"Version", &S}, {"Copyright", &S}, {"Ok", &B}});
const Type kShowStatusRequest = Rec("ShowStatusRequest", {});
// Every field is text except TunIntfIdx and Ok.
const Type kShowStatusResponse = Rec("ShowStatusResponse", {{"SerialNo", &S},
                                                            {"Model", &S},
                                                            {"PublicIp", &S},
                                                            {"TepIp", &S},
                                                            {"TenantId", &S},
                                                            {"NodeId", &S},
                                                            {"ClusterName", &S},
                                                            {"TlsPubIps", &S},
                                                            {"GeoLatitude", &S},
                                                            {"GeoLongitude", &S},
                                                            {"State", &S},
                                                            {"CcpBaseURL", &S},
                                                            {"EncrMode", &S},
                                                            {"InspectMode", &S},
                                                            {"UserName", &S},
                                                            {"LoginTime", &S},
                                                            {"TunIntfName", &S},
                                                            {"TunIntfIdx", &I64},
                                                            {"Ok", &B}});
// Has the same shape as the tunnel reply, with the Stun keepalive settings in place of the tunnel
// ones.
const Type kShowTlsResponse = Rec("ShowTlsResponse", {{"NumTunnels", &I64},
                                                      {"TunnelData", &kTunList},
                                                      {"StunKeepaliveDisable", &I64},
                                                      {"StunKeepaliveIntvl", &I64},
                                                      {"Ok", &B}});
// The Stun and tunnel keepalive requests have the same fields but separate record names.
const Type kStunKaRequest = Rec("StunKeepaliveRequest", {{"Disable", &I64}, {"Interval", &I64}});
const Type kStunKaResponse = Rec("StunKeepaliveResponse", {{"Ok", &B}});
const Type kTunnelKaRequest = Rec("TunnelKeepaliveRequest", {{"Disable", &I64}, {"Interval", &I64}});
const Type kTunnelKaResponse = Rec("TunnelKeepaliveResponse", {{"Ok", &B}});
// CounterType is a plain number; the test sends 0 and 1.
const Type kShowCountersRequest = Rec("ShowCountersRequest", {{"CounterType", &I64}});
const Type kShowCountersResponse = Rec("ShowCountersResponse", {{"CntrInfo", &kCounterList}, {"Ok", &B}});
const Type kClearCountersRequest = Rec("ClearCountersRequest", {});
const Type kClearCountersResponse = Rec("ClearCountersResponse", {{"ErrCode", &I64}, {"Ok", &B}});
const Type kRedirectRequest = Rec("SetRedirectAllTrafficRequest", {{"Enable", &I64}, {"ProximityTunIdx", &I64}});
const Type kRedirectResponse = Rec("SetRedirectAllTrafficResponse", {{"ErrCode", &I64}, {"Ok", &B}});
const Type kShowMessagesRequest = Rec("ShowMessagesRequest", {});
const Type kShowMessagesResponse = Rec("ShowMessagesResponse", {{"Messages", &kStringList}, {"Ok", &B}});
// The flow listing takes an IPaddr string. Its reply record is named FlowList and holds a field
// Flowlist, which differs from it only in case.
const Type kShowFlowsRequest = Rec("ShowCoflowtableRequest", {{"IPaddr", &S}});
const Type kFlowList = Rec("FlowList", {{"Flowlist", &kFlowListT}, {"Ok", &B}});
const Type kClearFlowsRequest = Rec("ClearCoflowtableRequest", {});
// This reply reports Res rather than Ok.
const Type kClearFlowsResponse = Rec("ClearCoflowtableResponse", {{"Res", &B}});
const Type kShowUnderlayRequest = Rec("ShowUnderlayRequest", {});
const Type kShowUnderlayResponse =
    Rec("ShowUnderlayResponse", {{"NumRoutes", &I64}, {"UnderlayData", &kUnderlayList}, {"Ok", &B}});
const Type kHpStatusRequest = Rec("ShowHealthpingStatusRequest", {});
const Type kHpStatusResponse = Rec("ShowHealthpingStatusResponse",
                                   {{"Min", &I64}, {"Max", &I64}, {"Avg", &I64}, {"Intvl", &I64}, {"Ok", &B}});
const Type kHpRecordRequest = Rec("ShowHealthpingRecordRequest", {});
const Type kHpRecordResponse = Rec("ShowHealthpingRecordResponse", {{"Records", &kHealthList}, {"Ok", &B}});
// Oper is text. The reply lists the folders being watched; the test sees Ok false for a refused
// add and for a listed folder that grew past the limit.
const Type kSetClamdDirs = Rec("SetClamdDirs", {{"Oper", &S}, {"Dirs", &kDirList}});
const Type kSetClamdDirsResponse = Rec("SetClamdDirsResponse", {{"Ok", &B}, {"Dirs", &kDirList}});
const Type kSetLocationRequest = Rec("SetLocationRequest", {{"Enable", &I64}, {"Country", &S}});
// Along with ErrCode and Ok, this reply carries CeaState as text.
const Type kSetLocationResponse =
    Rec("SetLocationResponse", {{"ErrCode", &I64}, {"Ok", &B}, {"CeaState", &S}});
const Type kShowLocationRequest = Rec("ShowLocationRequest", {});
// This reply and the clear-flows reply are the only ones here without an Ok field.
const Type kShowLocationResponse = Rec("ShowLocationResponse", {{"ErrCode", &I64},
                                                                {"Enable", &I64},
                                                                {"Country", &S},
                                                                {"Lat", &S},
                                                                {"Long", &S},
                                                                {"Cleared", &I64}});

}  // namespace

// The table is built once, on the first call, and returned by reference, so pointers into it stay
// valid. Each name joins the handler and the method with a dot.
const std::vector<Command>& Commands() {
  // ShowTls reuses the tunnel listing's request type, so it also carries a TunnelId.
  static const std::vector<Command> commands = {
      {"PingHandler.PingExecute", &kPingRequest, &kPingResponse},
      {"PgiHandler.PgiList", &kPgiRequest, &kPgiResponse},
      {"ShowCovxlanTunnelHandler.CovxlanTunnelList", &kShowTunnelRequest, &kShowTunnelResponse},
      {"CreateCovxlanTunnelHandler.CreateCovxlanTunnel", &kCreateTunnelRequest, &kCreateTunnelResponse},
      {"CreateCovxlanKeyHandler.CreateCovxlanKey", &kCreateKeyRequest, &kCreateKeyResponse},
      {"ShowCovxlanOverlayHandler.OverlayRouteList", &kShowOverlayRequest, &kShowOverlayResponse},
      {"CreateCovxlanRouteHandler.CreateCovxlanRoute", &kCreateRouteRequest, &kCreateRouteResponse},
      {"ShowLogLevelHandler.ShowLogLevel", &kShowLogLevelRequest, &kShowLogLevelResponse},
      {"SetLogLevelHandler.SetLogLevel", &kSetLogLevelRequest, &kSetLogLevelResponse},
      {"ShowVersionHandler.ShowVersion", &kShowVersionRequest, &kShowVersionResponse},
      {"ShowStatusHandler.ShowStatus", &kShowStatusRequest, &kShowStatusResponse},
      {"ShowTlsHandler.ShowTls", &kShowTunnelRequest, &kShowTlsResponse},
      {"StunKeepaliveHandler.StunKaExecute", &kStunKaRequest, &kStunKaResponse},
      {"TunnelKeepaliveHandler.TunnelKeepaliveExecute", &kTunnelKaRequest, &kTunnelKaResponse},
      {"ShowCountersHandler.CounterList", &kShowCountersRequest, &kShowCountersResponse},
      {"ClearCountersHandler.Clear", &kClearCountersRequest, &kClearCountersResponse},
      {"SetRedirectAllTrafficHandler.SetRedirectAllTraffic", &kRedirectRequest, &kRedirectResponse},
      {"ShowMessagesHandler.MessageList", &kShowMessagesRequest, &kShowMessagesResponse},
      {"ShowCoflowtableHandler.FlowList", &kShowFlowsRequest, &kFlowList},
      {"ClearCoflowtableHandler.ClearList", &kClearFlowsRequest, &kClearFlowsResponse},
      {"ShowUnderlayRequestHandler.RouteList", &kShowUnderlayRequest, &kShowUnderlayResponse},
      {"ShowHealthpingStatusHandler.ShowHealthpingStatus", &kHpStatusRequest, &kHpStatusResponse},
      {"ShowHealthpingRecordHandler.ShowHealthpingRecord", &kHpRecordRequest, &kHpRecordResponse},
      {"SetClamDRequestHandler.ClamdWork", &kSetClamdDirs, &kSetClamdDirsResponse},
      {"SetLocationHandler.SetLocation", &kSetLocationRequest, &kSetLocationResponse},
      {"ShowLocationHandler.ShowLocation", &kShowLocationRequest, &kShowLocationResponse},
  };
  return commands;
}

// A linear search for an exact, case-sensitive name: the first match is returned, and an unknown
// name yields nullptr, which callers must check.
const Command* FindCommand(const std::string& name) {
  for (const auto& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace dplaneshell
