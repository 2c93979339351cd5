/*
 * Loads and checks protobuf messages of the agent's schemas and renders them for logs.
 * RegisterSchemas runs at start: it checks the library version, routes the library's own log lines
 * into the agent log and builds the descriptors eagerly. JSON input takes a fixed path: parse,
 * reject anything but an object, drop undeclared members, check each remaining value's JSON type
 * against its field, then re-serialize and hand the text to the protobuf JSON parser. MessageText
 * and MaskSecrets print a copy in which encrKey and hashKey are replaced by kMasked.
 */
#include "dplanemgmt/schema.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include "util/log.h"

namespace dplanemgmt {

namespace pb = google::protobuf;

namespace {

// The library reports every malformed string of a request on standard error; those are
// the callers' decoding errors, so they go to the agent's log at debug level instead.
void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  // Only fatal messages are logged as errors; the library's warnings and errors go to debug.
  if (level >= google::protobuf::LOGLEVEL_FATAL) {
    LOG_ERROR("protobuf: ", message);
    return;
  }
  LOG_DEBUG("protobuf: ", message);
}

}  // namespace

void RegisterSchemas() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // The handler is process-wide and replaces the library's default output to standard error for
  // every later message.
  google::protobuf::SetLogHandler(ProtobufLog);
  // Touching one descriptor of each file builds its tables now rather than on first use
  // from some request thread.
  (void)Tunnel::descriptor();
  (void)Pgi::descriptor();
  (void)OverlayRoute::descriptor();
}

std::string DecodeBinary(std::string_view data, pb::Message& m) {
  // Cleared first so that an oversized input, which never reaches the parser, also leaves an empty
  // message.
  m.Clear();
  // ParseFromArray takes an int length, so inputs over INT32_MAX are refused rather than truncated
  // by the cast.
  if (data.size() > static_cast<size_t>(INT32_MAX) || !m.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return "proto: cannot parse invalid wire-format data";
  return "";
}

namespace {

// Looks a member up by field name first, then by scanning for a matching JSON name. For example,
// "dpdId" misses the first lookup and matches dpd_id's JSON name. Returns nullptr when neither
// matches.
const pb::FieldDescriptor* FindField(const pb::Descriptor* desc, const std::string& name) {
  if (const auto* f = desc->FindFieldByName(name)) return f;
  for (int i = 0; i < desc->field_count(); ++i)
    if (desc->field(i)->json_name() == name) return desc->field(i);
  return nullptr;
}

}  // namespace

namespace {

// Whether a JSON value may stand for one value of field f: the decoder is lenient in
// places (a lone value for a list, text for a bool), the schema is not.
bool ScalarFits(const pb::FieldDescriptor* f, const nlohmann::json& v) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_BOOL:
      return v.is_boolean();
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
      return v.is_string();
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return v.is_object();
    case pb::FieldDescriptor::TYPE_ENUM:
      return v.is_string() || v.is_number_integer();
    // Every numeric type takes a JSON number or a string here. Both "42" and "seven" pass, and the
    // protobuf parser later refuses the second.
    default:
      return v.is_number() || v.is_string();  // numbers, also as decimal text
  }
}

std::string CheckShapes(const nlohmann::json& obj, const pb::Descriptor* desc) {
  // Non-objects pass unchecked: DecodeJson checks the top level, and a nested value gets here only
  // after ScalarFits has confirmed it is an object.
  if (!obj.is_object()) return "";
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const pb::FieldDescriptor* f = FindField(desc, it.key());
    // Unknown keys are skipped and null members count as absent, so {"tunnelId":null} decodes as
    // zero.
    if (f == nullptr || it->is_null()) continue;
    if (f->is_repeated()) {
      // A single value for a repeated field is refused, e.g. {"tunnelIdList":3}.
      if (!it->is_array()) return "proto: repeated field " + f->name() + " is not a list";
      for (const auto& e : *it) {
        if (!ScalarFits(f, e)) return "proto: element of " + f->name() + " has the wrong type";
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          if (std::string err = CheckShapes(e, f->message_type()); !err.empty()) return err;
        }
      }
    } else {
      if (!ScalarFits(f, *it)) return "proto: field " + f->name() + " has the wrong type";
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        if (std::string err = CheckShapes(*it, f->message_type()); !err.empty()) return err;
      }
    }
  }
  return "";
}

}  // namespace

void StripUndeclared(nlohmann::json& obj, const pb::Descriptor* desc) {
  if (!obj.is_object()) return;
  // erase returns the iterator after the removed member, so the loop advances only when a member
  // is kept.
  for (auto it = obj.begin(); it != obj.end();) {
    const pb::FieldDescriptor* f = FindField(desc, it.key());
    if (f == nullptr) {
      it = obj.erase(it);
      continue;
    }
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      // A repeated message that is not an array is left as it is, for CheckShapes to report.
      if (f->is_repeated() && it->is_array()) {
        for (auto& e : *it) StripUndeclared(e, f->message_type());
      } else {
        StripUndeclared(*it, f->message_type());
      }
    }
    ++it;
  }
}

std::string DecodeJson(std::string_view json, pb::Message& m) {
  m.Clear();
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  if (!v.is_object()) return "proto: syntax error: expected a JSON object for " + m.GetDescriptor()->name();
  // Stripping runs before the shape check, so an undeclared member of any shape, such as a nextHop
  // object inside a route set, cannot fail decoding.
  StripUndeclared(v, m.GetDescriptor());
  if (std::string err = CheckShapes(v, m.GetDescriptor()); !err.empty()) return err;
  pb::util::JsonParseOptions opts;
  // Left false so that anything the parser still does not recognise after stripping, including an
  // enum name the schema does not declare, is an error.
  opts.ignore_unknown_fields = false;
  std::string text;
  try {
    // The strict handler throws on strings that are not valid UTF-8, which turns them into an
    // error reply.
    text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  auto st = pb::util::JsonStringToMessage(text, &m, opts);
  if (!st.ok()) {
    // The parser may have set some fields before failing; clearing means a failed decode never
    // returns a partly filled message.
    m.Clear();
    return "proto: " + st.ToString();
  }
  return "";
}

namespace {

// Only singular string fields named encrKey or hashKey count as secrets, at any depth.
bool IsSecretField(const pb::FieldDescriptor* f) {
  return f->type() == pb::FieldDescriptor::TYPE_STRING && !f->is_repeated() &&
         (f->name() == "encrKey" || f->name() == "hashKey");
}

void MaskMessage(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (IsSecretField(f)) {
      // An empty key stays empty, so the output still shows that no key was set.
      if (!r->GetString(m, f).empty()) r->SetString(&m, f, kMasked);
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(m, f); ++j) MaskMessage(*r->MutableRepeatedMessage(&m, f, j));
      } else if (r->HasField(m, f)) {
        MaskMessage(*r->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

std::string MessageText(const pb::Message& m) {
  // Masking runs on a copy, so the caller's message keeps its key material.
  std::unique_ptr<pb::Message> copy(m.New());
  copy->CopyFrom(m);
  MaskMessage(*copy);
  pb::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  std::string out;
  // Single-line mode separates fields with spaces and leaves one after the last, which the next
  // loop trims.
  p.PrintToString(*copy, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

nlohmann::ordered_json MaskSecrets(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Whatever shape a key arrives in (text, number, list, object), none of it is shown.
      bool secret = (it.key() == "encrKey" || it.key() == "hashKey") && !it->is_null() &&
                    !(it->is_string() && it->get_ref<const std::string&>().empty());
      // A key whose value is null or an empty string is copied as is, so {"encrKey":""} stays
      // empty. Any other value, nested or not, becomes kMasked without being recursed into.
      if (secret)
        out[it.key()] = kMasked;
      else
        out[it.key()] = MaskSecrets(*it);
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(MaskSecrets(e));
    return out;
  }
  return v;
}

std::string EnumName(const pb::EnumDescriptor* e, int number) {
  // For OverlayRoute's operType, 1 gives ROUTEDEL and the undeclared 2 gives "2".
  if (const auto* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

}  // namespace dplanemgmt
