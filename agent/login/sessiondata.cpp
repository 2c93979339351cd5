// The identity provider's DATA value: standard base64 of gzip of one JSON object.
//
// Decoded here with every step bounded (text length, inflated size, nesting depth) before a
// JSON value is built, because the value is walked recursively afterwards and the text
// comes from whatever page made the browser open the callback.
#include <zlib.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "login/login.h"
#include "util/cloud.h"
#include "util/fmt.h"
#include "util/utils.h"

namespace login {

namespace {

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks are skipped.
bool DecodeBase64(std::string_view in, std::string& out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only at its end.
        if (i + 4 != clean.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = B64Value(c);
        if (v[k] < 0) return false;
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
    // Bits below the last whole byte must be zero in canonical base64.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return false;
  }
  return true;
}

// gzip, one member or several in a row, inflated to at most limit bytes.
std::string Gunzip(const std::string& in, size_t limit, std::string& out) {
  out.clear();
  if (in.empty()) return "empty gzip stream";
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "inflateInit failed";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  std::string err;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > limit) {
      err = "inflated data too large";
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        err = "inflateReset failed";
        break;
      }
      continue;
    }
    if (rc != Z_OK) {
      err = z.msg ? z.msg : "invalid gzip data";
      break;
    }
    if (z.avail_in == 0 && got == 0) {
      err = "unexpected EOF";
      break;
    }
  }
  inflateEnd(&z);
  return err;
}

// Deepest nesting of arrays and objects in JSON text (strings skipped).
int JsonDepth(std::string_view s) {
  int depth = 0, max = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') max = std::max(max, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return max;
}

}  // namespace

SessionData ParseSessionData(std::string_view data) {
  SessionData d;
  if (data.size() > kMaxDataChars) {
    d.error = util::Sprintf("user data too large (%d characters)", data.size());
    return d;
  }
  std::string raw;
  if (!DecodeBase64(data, raw)) {
    d.error = "illegal base64 data";
    return d;
  }
  std::string text;
  if (std::string err = Gunzip(raw, util::kMaxInflatedBytes, text); !err.empty()) {
    d.error = "gzip: " + err;
    return d;
  }
  if (JsonDepth(text) > kMaxDataDepth) {
    d.error = "user data nested too deeply";
    return d;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    d.error = "user data is not a JSON object";
    return d;
  }
  nlohmann::json shown = j;
  if (shown.contains("id")) shown["id"] = util::MaskSecret(j["id"].is_string() ? j["id"].get<std::string>() : "x");
  d.redactedJson = shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto id = j.find("id");
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) {
    d.error = "user data has no session token";
    return d;
  }
  d.token = id->get<std::string>();
  if (auto s = j.find("sessionId"); s != j.end() && s->is_string()) {
    d.hasSessionId = true;
    d.sessionId = s->get<std::string>();
  }
  if (auto e = j.find("email"); e != j.end() && e->is_string()) {
    std::string email = e->get<std::string>();
    d.accountId = email.substr(0, email.find('@'));
  }
  if (auto exp = j.find("exp"); exp != j.end() && exp->is_object()) {
    if (auto es = exp->find("epochSecond"); es != exp->end()) {
      if (!es->is_number()) {
        d.error = "exp.epochSecond is not a number";
        return d;
      }
      double v = std::trunc(es->get<double>());
      // Beyond what a 64-bit time holds is no expiry anyone could mean.
      if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) {
        d.error = "exp.epochSecond out of range";
        return d;
      }
      d.hasExp = true;
      d.exp = static_cast<int64_t>(v);
    }
  }
  d.ok = true;
  return d;
}

}  // namespace login
