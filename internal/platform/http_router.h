// Method and path routing with path parameters, route groups and middleware.
//
// Patterns are absolute paths whose segments are either literal text, a
// parameter "{name}" that takes one whole non-empty segment, or a parameter
// followed by literal text, as in "{id}:acknowledge": the parameter takes the
// text before the suffix, and the rest of the segment must equal the suffix.
// At each position a literal segment is tried first, then the parameters with
// a suffix (longest suffix first), then the plain parameter; when a branch
// fails deeper down the next one is tried. Matching walks a tree built at
// registration and allocates nothing but the bound parameters.
//
// A path that matches no pattern answers 404 with the plain-text body
// "404 page not found"; a path matched only for other methods answers 405
// with one "Allow" header per method it serves and an empty body. Global
// middleware (Use) wraps every request, 404 and 405 included.
//
// Routes and middleware are registered at start-up, before serving; the
// router is read-only afterwards and serves requests concurrently. A
// malformed or duplicate pattern is a programming error: registration throws
// std::invalid_argument.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"

namespace lw::platform::http {

struct RouteOptions {
  // Run after the group's middleware, the first one outermost.
  std::vector<Middleware> middleware;
  // The largest request body of this route; the server's default when unset.
  std::optional<int64_t> body_limit;
};

class RouteGroup;

class Router final : public Service {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds global middleware; the first added is the outermost.
  void Use(Middleware mw);

  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  void Get(std::string_view pattern, Handler h, RouteOptions opts = {});
  void Post(std::string_view pattern, Handler h, RouteOptions opts = {});
  void Put(std::string_view pattern, Handler h, RouteOptions opts = {});
  void Patch(std::string_view pattern, Handler h, RouteOptions opts = {});
  void Delete(std::string_view pattern, Handler h, RouteOptions opts = {});

  // A group of routes under `prefix` ("/api/v1"), each wrapped in the
  // group's middleware (the first one outermost).
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {});

  std::optional<int64_t> BodyLimit(Request& req) const override;
  void ServeHTTP(Request& req, Response& resp) const override;

  // This router as a plain handler; the router must outlive it.
  Handler AsHandler() const;

 private:
  friend class RouteGroup;
  struct Node;
  struct Route;

  void Add(std::string_view method, std::string_view pattern, Handler h, std::vector<Middleware> mws,
           std::optional<int64_t> body_limit);
  void Resolve(Request& req) const;
  const Route* Match(const Node* n, size_t i, Request& req, std::vector<Request::Param>& caps) const;
  void Dispatch(Request& req, Response& resp) const;

  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> global_;
  Handler chain_;
};

class RouteGroup {
 public:
  // A nested group: its prefix follows this one's, its middleware runs
  // inside this one's.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;

  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  void Get(std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  void Post(std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  void Put(std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  void Patch(std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  void Delete(std::string_view pattern, Handler h, RouteOptions opts = {}) const;

 private:
  friend class Router;
  RouteGroup(Router* r, std::string prefix, std::vector<Middleware> mws)
      : router_(r), prefix_(std::move(prefix)), middleware_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

}  // namespace lw::platform::http
