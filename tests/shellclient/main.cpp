// cea_shell_client: calls one command of the agent's diagnostic shell and prints the reply.
//
//   cea_shell_client [-a ADDRESS] [-p PORT] [-t SECONDS] Type.Method [Field=value ...]
//   cea_shell_client -l          (lists the commands and their request fields)
//
// The reply record is printed as one line of JSON; a failed call prints "error: " and the
// reply's error text and exits with status 1; a transport failure exits with status 2.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell_client.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1";
  unsigned port = 60000;
  int seconds = 10;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string o = argv[i];
    if (o == "-l") {
      for (const auto& c : dplaneshell::Commands()) {
        std::printf("%s", c.name.c_str());
        for (const auto& f : c.request->fields) std::printf(" %s=%s", f.name.c_str(), f.type->name.c_str());
        std::printf("\n");
      }
      return 0;
    }
    if (i + 1 >= argc) break;
    if (o == "-a") {
      addr = argv[++i];
    } else if (o == "-p") {
      port = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (o == "-t") {
      seconds = std::stoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: %s [-a ADDRESS] [-p PORT] [-t SECONDS] Type.Method [Field=value ...]\n", argv[0]);
    return 2;
  }
  std::string method = argv[i++];
  std::vector<std::string> words(argv + i, argv + argc);
  const dplaneshell::Command* c = dplaneshell::FindCommand(method);
  std::string err;
  dplaneshell::Value req = dplaneshell::Value::Zero(dplaneshell::kEmptyType);
  if (c && !shellclient::BuildRequest(*c->request, words, &req, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  shellclient::ShellClient client;
  shellclient::Reply r;
  if (!client.Connect(addr, port, &err) || !client.Call(method, req, &r, &err, std::chrono::seconds(seconds))) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  if (!r.error.empty()) {
    std::printf("error: %s\n", r.error.c_str());
    return 1;
  }
  std::printf("%s\n", shellclient::ToJson(r.body).c_str());
  return 0;
}
