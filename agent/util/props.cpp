#include "util/props.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>

#include "util/fsutil.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"

namespace util {

namespace {

std::mutex appPropStoreMutex;
// Changes the file did not take (a full or read-only data folder): a value, or nullopt for a
// removed key. They stay in effect over what the file says until a rewrite takes them.
// Guarded by appPropStoreMutex.
std::map<std::string, std::optional<std::string>> unsaved;

constexpr const char* kPropertiesFile = "config.properties";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the grammar: comments, blank lines, lines without "=" and empty keys are skipped.
void ParseLine(std::string_view line, std::map<std::string, std::string>& out) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == '#') return;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = Trim(line.substr(0, eq));
  if (key.empty()) return;
  out[std::string(key)] = std::string(Trim(line.substr(eq + 1)));
}

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

std::string PairsText(const std::vector<KvPair>& pairs) {
  std::string s = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) s += ' ';
    s += "{" + pairs[i].K + " " + pairs[i].V + "}";
  }
  return s + "]";
}

std::string PropertiesPath() { return GetAppDataDir() + "/" + kPropertiesFile; }

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A rewrite cut short by a crash leaves its temporary file behind; nothing else uses them.
void RemoveStaleTemporaries(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
      ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

// Writes and removes a scratch file as large as a rewrite of file needs, so a data folder
// without room for one is found at start. "" when it fits.
std::string ProbeRewrite(const std::string& dir, const std::string& file) {
  struct stat st;
  size_t need = ::stat(file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string tmpl = file + ".tmpXXXXXX";  // removed at the next start if this one dies here
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Errno("create a file in " + dir, errno);
  std::string err;
  if (!WriteAll(fd, std::string(std::max<size_t>(need, 4096), '\n'))) err = Errno("write " + tmpl, errno);
  if (err.empty() && ::fsync(fd) != 0) err = Errno("sync " + tmpl, errno);
  ::close(fd);
  ::unlink(tmpl.c_str());
  return err;
}

}  // namespace

std::string ConfBaseDir() {
  const char* env = std::getenv("CEA_CONF_BASE_DIR");
  return env && *env ? env : "/var/lib";
}

std::string GetAppDataDir() {
  std::string dir = ConfBaseDir() + "/Corvane/cvc";
  if (std::string err = MkdirAll(dir, 0755); !err.empty()) LOG_FATALF("unable to create app-config dir: %s", err);
  CvcConfDir.Set(dir);
  return dir;
}

std::map<std::string, std::string> readPropertiesFile(const std::string& path) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) LOG_FATAL(Errno("open " + path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      LOG_FATAL(Errno("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string err;
  if (!ParseProperties(data, out, err)) LOG_FATALF("read %s: %s", path, err);
  return out;
}

bool ParseProperties(std::string_view text, std::map<std::string, std::string>& out, std::string& err) {
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxPropertyLine) {
      err = Sprintf("line longer than %d bytes", kMaxPropertyLine);
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ParseLine(line, out);
  }
  return true;
}

std::string PropertiesText(const std::map<std::string, std::string>& config) {
  std::string data;
  for (const auto& [k, v] : config) data += k + "=" + v + "\n";  // std::map iterates in byte order
  return data;
}

bool PropertyStorable(std::string_view key, std::string_view value) {
  auto breaks = [](std::string_view s) { return s.find_first_of("\n\r") != std::string_view::npos; };
  if (key.empty() || Trim(key) != key || key.front() == '#' || key.find('=') != std::string_view::npos) return false;
  if (breaks(key) || breaks(value)) return false;
  return key.size() + 1 + value.size() <= kMaxPropertyLine;
}

std::map<std::string, std::string> GetAppConfig() {
  auto m = readPropertiesFile(PropertiesPath());
  for (const auto& [k, v] : unsaved) {
    if (v) m[k] = *v;
    else m.erase(k);
  }
  return m;
}

std::string SaveAppConfig(const std::map<std::string, std::string>& config) {
  return WriteFileAtomic(PropertiesPath(), PropertiesText(config), 0600);
}

std::string GetAppProperty(std::string_view key) {
  std::map<std::string, std::string> m;
  {
    std::lock_guard<std::mutex> lk(appPropStoreMutex);
    m = GetAppConfig();
  }
  LOG_DEBUGF("Propery file..  BEFORE %s", MapText(m));
  auto it = m.find(std::string(key));
  return it == m.end() ? "" : it->second;
}

namespace {

// A rewrite that failed while the agent runs: the change stays in memory (and in later
// rewrites), the file keeps its previous content, and the user is told.
void ReportUnsaved(const std::string& err) {
  LOG_ERROR("Unable to save application config properties ", err);
  InsertMessage("Settings could not be saved, they stay in effect until the agent stops: " + err);
}

}  // namespace

void SetAppProperties(const std::vector<KvPair>& pairs) {
  std::map<std::string, std::string> m;
  std::string err;
  {
    std::lock_guard<std::mutex> lk(appPropStoreMutex);
    m = GetAppConfig();
    LOG_DEBUGF("Propery file..  BEFORE %s", MapText(m));
    std::vector<const KvPair*> stored;
    for (const auto& p : pairs) {
      if (PropertyStorable(p.K, p.V)) {
        m[p.K] = p.V;
        stored.push_back(&p);
      } else {
        LOG_ERRORF("Refusing to save property %q: key or value not storable (%d bytes)", p.K.substr(0, 64),
                   p.V.size());
      }
    }
    err = SaveAppConfig(m);
    if (err.empty()) {
      unsaved.clear();  // the file now holds them
    } else {
      for (const KvPair* p : stored) unsaved[p->K] = p->V;
    }
  }
  if (!err.empty()) ReportUnsaved(err);
  LOG_DEBUGF("Propery file.. AFTER %s", MapText(m));
  LOG_DEBUGF("Saving %s in %s", PairsText(pairs), CvcConfDir.Get());
}

void SetAppProperty(std::string_view key, std::string_view value) {
  SetAppProperties({KvPair{std::string(key), std::string(value)}});
}

void RemoveAppProperties(const std::vector<std::string>& keys) {
  std::string err;
  {
    std::lock_guard<std::mutex> lk(appPropStoreMutex);
    auto m = GetAppConfig();
    size_t before = m.size();
    for (const auto& k : keys) m.erase(k);
    if (m.size() < before) {
      err = SaveAppConfig(m);
      if (err.empty()) {
        unsaved.clear();
      } else {
        for (const auto& k : keys) unsaved[k] = std::nullopt;
      }
    }
  }
  if (!err.empty()) LOG_ERROR("Unable to remove application config property ", err);
}

std::string GetCvcUuid() {
  std::string v = GetAppProperty("cvcUuid");
  if (!v.empty()) return v;
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) LOG_FATAL(Errno("getrandom", errno));
    got += static_cast<size_t>(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  SetAppProperty("cvcUuid", s);
  return s;
}

void createAppDataFile(std::string_view fileName) {
  std::string dir = GetAppDataDir();
  if (!PathExists(dir)) {
    if (std::string err = MkdirAll(dir, 0755); !err.empty())
      LOG_FATAL("Unable to create application config file/folder", err);
    LOG_INFOF("App Data file is created.. %s", dir);
  }
  std::string file = dir + "/" + std::string(fileName);
  RemoveStaleTemporaries(dir, std::string(fileName) + ".tmp");
  if (!PathExists(file)) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) LOG_FATAL("Unable to create application config file", Errno("open " + file, errno));
    ::close(fd);
  }
  // While running, a rewrite that fails is survived; at start a folder that cannot take one
  // is a fault to fix first.
  if (std::string err = ProbeRewrite(dir, file); !err.empty())
    LOG_FATALF("Application data folder %s cannot be written (full or read-only?): %s", dir, err);
  std::string messages = dir + "/messages.txt";
  SetMessagesFile(messages);
  // Every start begins with an empty message list; a failure here is not worth stopping for.
  int fd = ::open(messages.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

}  // namespace util
