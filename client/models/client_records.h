// The client's own records: the bundled "Settings" resource and one Messages-page row.
#pragma once

#include <string>
#include <string_view>

#include "models/decoding.h"

// The JSON resource "Settings". The key of `logLevel` is "LogLevel" (capital L).
struct SettingsModel {
  OptString cCPUrl;
  OptString logLevel;  // level titles separated by "/"

  static DecodeResult<SettingsModel> decode(std::string_view body);
  std::string encode() const;
  std::string description() const;
  bool operator==(const SettingsModel&) const = default;
};

// One message as the Messages page shows it.
struct MessageModel {
  std::string message;
  std::string timeStamp;

  MessageModel() = default;
  MessageModel(std::string message, std::string timeStamp)
      : message(std::move(message)), timeStamp(std::move(timeStamp)) {}

  // Splits a stored line "time|text" at its first "|": text after it is the message, text
  // before it the time stamp. A line without "|" is all message with an empty time stamp.
  static MessageModel fromLine(std::string_view line);
  bool operator==(const MessageModel&) const = default;
};
