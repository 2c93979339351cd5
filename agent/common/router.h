// Request routing of the local services.
//
// A Router maps request paths to handlers: exact paths, and subtrees (a pattern ending in
// "/" registered with HandleSubtree) where the longest matching pattern wins. Paths not
// in clean form are redirected (301) to their cleaned form with the query kept; anything
// else unmatched gets "404 page not found". The method never takes part.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.h"

namespace common {

class Router {
 public:
  void Handle(std::string pattern, HandlerFunc h) { exact_.emplace_back(std::move(pattern), std::move(h)); }
  void HandleSubtree(std::string pattern, HandlerFunc h) { subtree_.emplace_back(std::move(pattern), std::move(h)); }
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The handler for path, nullptr when none matches.
  const HandlerFunc* Match(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, HandlerFunc>> exact_;
  std::vector<std::pair<std::string, HandlerFunc>> subtree_;
};

// Answers 301 with Location: url.
void Redirect(ResponseWriter& w, const Request& r, const std::string& url);

}  // namespace common
