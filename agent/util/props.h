// The properties store "config.properties" and the application data directory.
//
// The file holds one key=value a line; every operation reads the whole file again and
// every change rewrites it whole, keys in ascending byte order. One lock serialises the
// operations. The directory is <base>/Corvane/cvc, base being $CEA_CONF_BASE_DIR or
// "/var/lib" (the system-wide configuration directory of this platform).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct KvPair {
  std::string K;
  std::string V;
};

// The system-wide configuration directory holding "Corvane/cvc".
std::string ConfBaseDir();

// Makes sure the application data directory exists (mode 0755) and returns its path.
// Ends the process with status 1 when it cannot be created.
std::string GetAppDataDir();

// The value of key, or "" when absent.
std::string GetAppProperty(std::string_view key);
// Sets every pair in list order (a later pair with the same key wins) and rewrites the file.
// A pair that is not PropertyStorable is logged and left out, so no value can make the file
// unreadable or slip in other keys. When the rewrite fails (a full data folder), the file
// keeps its previous content, the error is logged and added to the user messages, and the
// values stay in effect in memory (and go into the next rewrite that works).
void SetAppProperties(const std::vector<KvPair>& pairs);
void SetAppProperty(std::string_view key, std::string_view value);
// Removes the keys; rewrites the file only when at least one was present. A failed rewrite is
// logged and the keys stay removed in memory.
void RemoveAppProperties(const std::vector<std::string>& keys);
template <typename... Keys>
void RemoveAppProperty(const Keys&... keys) {
  RemoveAppProperties(std::vector<std::string>{std::string(keys)...});
}

// The persistent device UUID (property "cvcUuid"), created on first use.
std::string GetCvcUuid();

// Start-up step: creates the application data directory and fileName inside it when
// missing, checks that the folder has room for a rewrite of it (else ends the process with
// status 1 and says so), and empties the user message list.
void createAppDataFile(std::string_view fileName);

// Longest line the reader accepts, line feed not counted.
inline constexpr size_t kMaxPropertyLine = 65535;

// Parses the text of a properties file into out (a later line with the same key wins).
// False, with err set, on a line longer than kMaxPropertyLine.
bool ParseProperties(std::string_view text, std::map<std::string, std::string>& out, std::string& err);
// The file's text for config: one key=value line each, keys in byte order.
std::string PropertiesText(const std::map<std::string, std::string>& config);
// Whether key=value can be written without making the file unreadable or changing other
// keys: the key is non-empty, free of surrounding blanks, "=", "#" at its start and line
// breaks; the value holds no line break; the line fits kMaxPropertyLine. The reader gives
// such a pair back with the value's surrounding blanks trimmed.
bool PropertyStorable(std::string_view key, std::string_view value);

// Internal steps, exposed for tests.
std::map<std::string, std::string> readPropertiesFile(const std::string& path);
std::map<std::string, std::string> GetAppConfig();
// Rewrites the file atomically (temporary file, fsync, rename; mode 0600). "" on success.
std::string SaveAppConfig(const std::map<std::string, std::string>& config);

}  // namespace util
