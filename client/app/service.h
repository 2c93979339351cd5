// Loads the application's own JSON resources (Qt resources under ":/json/<name>.json").
#pragma once

#include <QString>
#include <optional>

#include "models/client_records.h"

class Service {
 public:
  static Service& sharedInstance();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads and decodes the resource every time; nothing is cached. Prints the decoded value,
  // or the error followed by "Unable to read file" / "Decoding failed".
  std::optional<SettingsModel> getSettings(const QString& resource);

  // Where resources are looked up: ":/json" by default (tests point it elsewhere).
  void setResourceRoot(const QString& root);

 private:
  Service() = default;
  QString root_ = ":/json";
};
