/*
 * Reads and writes Boolean preferences in one process-wide QSettings store, kept in native format
 * at user scope; each write is synced at once.
 */
#include "core/user_defaults.h"

#include <QSettings>

namespace {

QSettings& standard() {
  static QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Corvane", "Corvane Connect");
  return settings;
}

}  // namespace

namespace UserDefaults {

bool boolForKey(const QString& key) {
  const QVariant v = standard().value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // The INI backend gives stored Booleans back as text.
  if (v.typeId() == QMetaType::QString) return v.toString() == QLatin1String("true");
  // A missing key, another type, or text other than "true" all read as false.
  return false;
}

void setBool(bool value, const QString& key) {
  standard().setValue(key, value);
  standard().sync();
}

}  // namespace UserDefaults
