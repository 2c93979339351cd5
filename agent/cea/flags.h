// The agent's command-line parser.
//
// An option is one or two dashes and its name; its value follows "=" in the same word or
// comes as the next word. A boolean option stands alone (true) or takes "=true" or
// "=false". Parsing stops at the first word that is not an option (a lone "-" is such a
// word) or after "--"; what remains are the positional words. "-h" and "-help" ask for
// the usage unless an option of that name exists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cea {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Int(const std::string& name, int64_t def, const std::string& usage);
  void String(const std::string& name, const std::string& def, const std::string& usage);
  void Bool(const std::string& name, bool def, const std::string& usage);

  enum class Result { Ok, Help, Error };
  // Parses args (the words after the program name). On Help, diag holds the usage; on
  // Error, the error line followed by the usage. Both are meant for standard error.
  Result Parse(const std::vector<std::string>& args, std::string& diag);

  // "Usage of <program>:" and one entry per option in name order.
  std::string Usage() const;

  int64_t GetInt(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // The positional words left after the options.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  enum class Kind { Int, String, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;    // default in text form
    int64_t i = 0;
    std::string s;
    bool b = false;
  };
  // "" when value was accepted, else the reason ("parse error", "value out of range").
  static std::string Set(Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage lists them
  std::vector<std::string> args_;
};

}  // namespace cea
