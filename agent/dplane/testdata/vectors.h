// Reader of vectors.txt (written by gen_vectors.py) for the unit tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dplane::testdata {

// One parsed line of the vectors file: its kind, its name and its key=value fields by key.
struct Vector {
  std::string kind, name;
  std::map<std::string, std::string> f;
  // Reads the field as hex, two digits per byte ("0aff" gives 0x0a, 0xff); "-" means no bytes. A
  // missing key throws from at().
  std::vector<uint8_t> Bytes(const std::string& key) const {
    std::vector<uint8_t> out;
    const std::string& h = f.at(key);
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
  }
  // Throws if the key is missing or its value is not a number in that base.
  uint64_t Num(const std::string& key, int base = 10) const { return std::stoull(f.at(key), nullptr, base); }
};

inline std::vector<Vector> Load(const std::string& kind) {
  std::vector<Vector> out;
  // If the file cannot be opened, no line is read and the result is empty.
  std::ifstream in(std::string(CEA_DPLANE_TESTDATA) + "/vectors.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    Vector v;
    ss >> v.kind;
    // A "key" line carries no name token, so its fields start right after the kind.
    if (v.kind == "key") v.name = "key";
    else ss >> v.name;
    std::string kv;
    while (ss >> kv) {
      auto eq = kv.find('=');
      // A key repeated on one line keeps its last value.
      v.f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (v.kind == kind) out.push_back(v);
  }
  return out;
}

}  // namespace dplane::testdata
