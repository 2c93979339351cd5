/*
 * Decodes and encodes the bundled settings record through the shared strict JSON readers, and
 * splits one stored message line into its time stamp and text.
 */
#include "models/client_records.h"

#include "models/json_decoder.h"

namespace {

// Inheriting gives SettingsModel the static decodeFields hook that decodeOne requires; decode then
// slices the result back to the plain record.
struct SettingsFields : SettingsModel {
  static void decodeFields(decoding::ObjectReader& r, SettingsFields& m) {
    r.read("cCPUrl", m.cCPUrl);
    r.read("LogLevel", m.logLevel);
  }
};

}  // namespace

DecodeResult<SettingsModel> SettingsModel::decode(std::string_view body) {
  auto r = decoding::decodeOne<SettingsFields>(body);
  if (!r) return r.error();
  return static_cast<SettingsModel>(r.value());
}

std::string SettingsModel::encode() const {
  decoding::ObjectWriter w;
  w.write("cCPUrl", cCPUrl);
  w.write("LogLevel", logLevel);
  return w.dump();
}

std::string SettingsModel::description() const { return "SettingsModel" + encode(); }

MessageModel MessageModel::fromLine(std::string_view line) {
  const auto bar = line.find('|');
  if (bar == std::string_view::npos) return MessageModel(std::string(line), std::string());
  return MessageModel(std::string(line.substr(bar + 1)), std::string(line.substr(0, bar)));
}
