/*
 * Reads "<root>/<resource>.json" under the root given to the shared instance, decodes it into a
 * SettingsModel and prints either its description or the failure reason to stdout. An empty name,
 * a missing or unreadable file and a failed decode each return nullopt.
 */
#include "app/service.h"

#include <QFile>
#include <cstdio>

namespace {

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Service& Service::sharedInstance() {
  static Service instance;
  return instance;
}

void Service::setResourceRoot(const QString& root) { root_ = root; }

std::optional<SettingsModel> Service::getSettings(const QString& resource) {
  const QString path = root_ + QLatin1Char('/') + resource + QStringLiteral(".json");
  if (resource.isEmpty() || !QFile::exists(path)) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    printLine(file.errorString().toStdString());
    printLine("Unable to read file");
    return std::nullopt;
  }
  const QByteArray data = file.readAll();
  // The view points into data's buffer, which stays alive for the whole decode.
  auto decoded = SettingsModel::decode(std::string_view(data.constData(), size_t(data.size())));
  if (!decoded) {
    printLine(decoded.error().description());
    printLine("Decoding failed");
    return std::nullopt;
  }
  printLine(decoded.value().description());
  return decoded.value();
}
