// The API reference (docs/api.md) against the route table: every served
// route has an entry that states its permission and camera scope as the
// route table has them, and the reference names no route that is not
// served, so that it cannot fall behind the code.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "internal/api/server.h"

namespace lw::api {
namespace {

// One entry of the reference: "### <METHOD> <path>", then, as the first
// line with text, "Permission: <guard>. Camera scope: <yes|no>."
struct docEntry {
  std::string guard;  // "public", "authenticated" or the permission code
  std::string scope;  // "yes" or "no"; empty when the line is missing
  int line = 0;
};

struct apiDoc {
  std::map<std::string, docEntry> entries;  // by "<METHOD> <path>"
  std::vector<std::string> problems;
};

apiDoc readDoc(const std::string& path) {
  apiDoc doc;
  std::ifstream in(path);
  if (!in) {
    doc.problems.push_back("cannot read " + path);
    return doc;
  }
  static const std::regex heading(R"(^### (GET|POST|PUT|PATCH|DELETE) (/\S*)$)");
  static const std::regex guardLine(R"(^Permission: (public|authenticated|`([a-z.]+)`)\. Camera scope: (yes|no)\.$)");
  std::string line;
  std::string open;  // the entry whose guard line is awaited
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      if (!open.empty()) doc.problems.push_back(open + ": no permission line");
      open = m[1].str() + " " + m[2].str();
      if (doc.entries.contains(open)) doc.problems.push_back(open + ": listed twice (line " + std::to_string(n) + ")");
      doc.entries[open] = docEntry{.line = n};
      continue;
    }
    if (open.empty() || line.empty()) continue;
    if (std::regex_match(line, m, guardLine)) {
      docEntry& e = doc.entries[open];
      e.guard = m[2].matched ? m[2].str() : m[1].str();
      e.scope = m[3].str();
    } else {
      doc.problems.push_back(open + ": the first line is not \"Permission: ... Camera scope: ...\"");
    }
    open.clear();
  }
  if (!open.empty()) doc.problems.push_back(open + ": no permission line");
  return doc;
}

TEST(ApiDoc, EveryRouteIsListedWithItsPermissionAndCameraScope) {
  apiDoc doc = readDoc(LW_API_DOC);
  for (const std::string& p : doc.problems) ADD_FAILURE() << "docs/api.md: " << p;
  std::ostringstream missing;
  for (const routeDef& r : routeTable) {
    const std::string key = std::string(r.method) + " " + std::string(r.path);
    auto it = doc.entries.find(key);
    if (it == doc.entries.end()) {
      missing << "\n  ### " << key << "\n  Permission: "
              << (r.guard == "public" || r.guard == "authenticated" ? std::string(r.guard)
                                                                     : "`" + std::string(r.guard) + "`")
              << ". Camera scope: " << (r.cameraScoped ? "yes" : "no") << ".";
      continue;
    }
    EXPECT_EQ(it->second.guard, r.guard) << "docs/api.md line " << it->second.line << ": " << key;
    EXPECT_EQ(it->second.scope, r.cameraScoped ? "yes" : "no") << "docs/api.md line " << it->second.line << ": " << key;
  }
  EXPECT_TRUE(missing.str().empty()) << "routes without an entry in docs/api.md:" << missing.str();
}

TEST(ApiDoc, ListsNoRouteThatIsNotServed) {
  apiDoc doc = readDoc(LW_API_DOC);
  std::map<std::string, bool> served;
  for (const routeDef& r : routeTable) served[std::string(r.method) + " " + std::string(r.path)] = true;
  for (const auto& [key, e] : doc.entries)
    EXPECT_TRUE(served.contains(key)) << "docs/api.md line " << e.line << ": " << key << " is not a route";
}

}  // namespace
}  // namespace lw::api
