// The standard user defaults: QSettings of organisation "Corvane", application "Corvane Connect"
// (~/.config/Corvane/Corvane Connect.conf).
#pragma once

#include <QString>

namespace UserDefaults {
// A missing value, or one that is not a Boolean, reads as false.
bool boolForKey(const QString& key);
void setBool(bool value, const QString& key);
}  // namespace UserDefaults
