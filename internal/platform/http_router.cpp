/*
 * Matches request paths to handlers through a tree with one level per path segment. Add checks a
 * pattern, walks or grows the tree and stores the route with its middleware already wrapped around
 * the handler. For a request, Resolve searches the tree and leaves the route, the parameters and
 * the allowed methods in the Request, where BodyLimit and ServeHTTP share them without a second
 * search. ServeHTTP then runs the global middleware, which ends in Dispatch; as Dispatch also
 * writes the 404 and 405 answers, that middleware sees those requests too.
 */
#include "internal/platform/http_router.h"

#include <algorithm>
#include <stdexcept>

namespace lw::platform::http {

// One registered method and pattern. The router's routes_ owns it and tree nodes point to it, so
// its address must not change once it is registered.
struct Router::Route {
  std::string method;
  std::vector<std::string> param_names;  // in path order
  Handler chain;                         // middleware and handler, composed once
  std::optional<int64_t> body_limit;
};

// One position in the tree, reached by the segments before it. Children are held by unique_ptr, so
// a Node pointer stays valid while the vectors around it grow or shift.
struct Router::Node {
  // Literal children sorted by text, for binary search.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  // Parameter-with-suffix children, longest suffix first.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> suffixed;
  std::unique_ptr<Node> param;
  // Routes ending here, one per method, in registration order.
  std::vector<const Route*> routes;

  const Node* FindLiteral(std::string_view seg) const {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                               [](const auto& e, std::string_view s) { return std::string_view(e.first) < s; });
    if (it != literals.end() && it->first == seg) return it->second.get();
    return nullptr;
  }
  Node* Literal(std::string_view seg) {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                               [](const auto& e, std::string_view s) { return std::string_view(e.first) < s; });
    if (it != literals.end() && it->first == seg) return it->second.get();
    // The lower bound is the place that keeps the list sorted, which FindLiteral's binary search
    // depends on.
    return literals.emplace(it, std::string(seg), std::make_unique<Node>())->second.get();
  }
  Node* Suffixed(std::string_view suffix) {
    for (auto& [s, n] : suffixed)
      if (s == suffix) return n.get();
    // Finds the first shorter suffix and inserts before it: ".tar.gz" goes ahead of ".gz", so
    // "a.tar.gz" tries the more exact one first. Equal lengths stay in registration order.
    auto it = std::find_if(suffixed.begin(), suffixed.end(),
                           [&](const auto& e) { return e.first.size() < suffix.size(); });
    return suffixed.emplace(it, std::string(suffix), std::make_unique<Node>())->second.get();
  }
  // All plain parameters at one position share this child whatever their names, which is why names
  // are kept in the route and not in the node.
  Node* Param() {
    if (!param) param = std::make_unique<Node>();
    return param.get();
  }
};

Router::Router() : root_(std::make_unique<Node>()) {
  // Lets ServeHTTP work before any Use. The lambda holds this, so the router must stay at the same
  // address.
  chain_ = [this](Request& req, Response& resp) { Dispatch(req, resp); };
}

// Defined here because destroying the tree and the routes needs the complete Node and Route types.
Router::~Router() = default;

void Router::Use(Middleware mw) {
  global_.push_back(std::move(mw));
  Handler h = [this](Request& req, Response& resp) { Dispatch(req, resp); };
  // The chain is rebuilt from Dispatch outwards on each call. Going backwards puts the first
  // middleware added on the outside: after A and then B it is A(B(Dispatch)). A middleware is thus
  // asked to wrap more than once when others are added later.
  for (auto it = global_.rbegin(); it != global_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  Add(method, pattern, std::move(h), std::move(opts.middleware), opts.body_limit);
}
void Router::Get(std::string_view p, Handler h, RouteOptions o) { Handle("GET", p, std::move(h), std::move(o)); }
void Router::Post(std::string_view p, Handler h, RouteOptions o) { Handle("POST", p, std::move(h), std::move(o)); }
void Router::Put(std::string_view p, Handler h, RouteOptions o) { Handle("PUT", p, std::move(h), std::move(o)); }
void Router::Patch(std::string_view p, Handler h, RouteOptions o) { Handle("PATCH", p, std::move(h), std::move(o)); }
void Router::Delete(std::string_view p, Handler h, RouteOptions o) {
  Handle("DELETE", p, std::move(h), std::move(o));
}

// The group keeps a pointer to this router, which must outlive it.
RouteGroup Router::Group(std::string_view prefix, std::vector<Middleware> middleware) {
  return RouteGroup(this, std::string(prefix), std::move(middleware));
}

void Router::Add(std::string_view method, std::string_view pattern, Handler h, std::vector<Middleware> mws,
                 std::optional<int64_t> body_limit) {
  // Throws in every case, so the code after a check can rely on it. A route refused half-way is
  // dropped; nodes made for its earlier segments stay, but without routes they match nothing.
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument("http: route " + std::string(method) + " " + std::string(pattern) + ": " +
                                std::string(why));
  };
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    bad("method must be upper-case letters");
  if (pattern.empty() || pattern[0] != '/') bad("pattern must begin with /");
  if (!h) bad("no handler");

  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->body_limit = body_limit;
  Node* n = root_.get();
  // Every slash starts a segment, even an empty one: "/a/" is "a" followed by "", and therefore a
  // different route from "/a".
  std::string_view rest = pattern.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg[0] == '{') {
      size_t close = seg.find('}');
      if (close == std::string_view::npos) bad("unclosed parameter");
      std::string_view name = seg.substr(1, close - 1);
      // For "{name}.json" the name is "name" and the suffix ".json".
      std::string_view suffix = seg.substr(close + 1);
      if (name.empty() || name.find('{') != std::string_view::npos) bad("bad parameter name");
      if (suffix.find_first_of("{}") != std::string_view::npos) bad("one parameter per segment");
      if (std::find(route->param_names.begin(), route->param_names.end(), name) != route->param_names.end())
        bad("parameter named twice");
      route->param_names.emplace_back(name);
      n = suffix.empty() ? n->Param() : n->Suffixed(suffix);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad("a parameter must start its segment");
      n = n->Literal(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Since names do not separate nodes, "/a/{id}" and "/a/{name}" end at the same one and clash
  // when the method is equal.
  for (const Route* r : n->routes)
    if (r->method == method) bad("registered twice");

  // Wrapped from the last to the first, so the first middleware in the list runs first.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  route->chain = std::move(h);
  n->routes.push_back(route.get());
  routes_.push_back(std::move(route));
}

// Depth-first search that tries the literal child, then suffixed ones, then the plain parameter,
// and falls back when a branch fails. With "/a/b/d" and "/a/{x}/c", the path "/a/b/c" first enters
// "b", finds no "c" there, and then succeeds through {x}. On success caps holds one entry per
// parameter in path order.
const Router::Route* Router::Match(const Node* n, size_t i, Request& req,
                                   std::vector<Request::Param>& caps) const {
  if (i == req.segments_.size()) {
    for (const Route* r : n->routes)
      if (r->method == req.method_) return r;
    // The path matches but the method does not. The method is noted for the Allow header and the
    // search goes on, as a less exact pattern may still serve this method.
    for (const Route* r : n->routes)
      if (std::find(req.allowed_.begin(), req.allowed_.end(), r->method) == req.allowed_.end())
        req.allowed_.emplace_back(r->method);
    return nullptr;
  }
  const auto seg = req.segments_[i];
  std::string_view text = std::string_view(req.path_).substr(seg.off, seg.len);
  if (const Node* child = n->FindLiteral(text)) {
    if (const Route* r = Match(child, i + 1, req, caps)) return r;
  }
  if (text.empty()) return nullptr;  // parameters never take an empty segment
  for (const auto& [suffix, child] : n->suffixed) {
    // Strictly longer, so the parameter keeps at least one character: ".json" alone does not match
    // "{name}.json".
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      // Captures are offsets into the path. The name stays empty until Resolve knows which route
      // won.
      caps.push_back(Request::Param{{}, seg.off, static_cast<uint32_t>(seg.len - suffix.size())});
      if (const Route* r = Match(child.get(), i + 1, req, caps)) return r;
      // Undoes the capture of the failed branch; a leftover would shift the pairing of names and
      // values.
      caps.pop_back();
    }
  }
  if (n->param) {
    caps.push_back(Request::Param{{}, seg.off, seg.len});
    if (const Route* r = Match(n->param.get(), i + 1, req, caps)) return r;
    caps.pop_back();
  }
  return nullptr;
}

void Router::Resolve(Request& req) const {
  // Recorded even when nothing matches, so that a failed search is not repeated either.
  req.routed_by_ = this;
  req.route_ = nullptr;
  req.allowed_.clear();
  req.params_.clear();
  if (req.segments_.empty()) return;  // "*" and other targets that are not paths
  const Route* r = Match(root_.get(), 0, req, req.params_);
  if (r == nullptr) {
    req.params_.clear();
    return;
  }
  // Names and captures are both in path order and equal in number, so the index pairs them.
  for (size_t k = 0; k < req.params_.size(); ++k) req.params_[k].name = r->param_names[k];
  req.route_ = r;
}

std::optional<int64_t> Router::BodyLimit(Request& req) const {
  // May be called before ServeHTTP, for example to know the limit before the body is read;
  // whichever comes first does the search. An empty result means either no route or a route
  // without its own limit.
  if (req.routed_by_ != this) Resolve(req);
  if (req.route_ == nullptr) return std::nullopt;
  return static_cast<const Route*>(req.route_)->body_limit;
}

void Router::ServeHTTP(Request& req, Response& resp) const {
  if (req.routed_by_ != this) Resolve(req);
  chain_(req, resp);
}

void Router::Dispatch(Request& req, Response& resp) const {
  if (req.route_ != nullptr) {
    static_cast<const Route*>(req.route_)->chain(req, resp);
    return;
  }
  // Checked after route_, because methods noted in failed branches remain in the list even when
  // another branch matched.
  if (!req.allowed_.empty()) {
    for (std::string_view m : req.allowed_) resp.Headers().Add("Allow", m);
    resp.WriteHeader(405);
    return;
  }
  WriteText(resp, 404, "404 page not found");
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& resp) { ServeHTTP(req, resp); };
}

// ---- RouteGroup ---------------------------------------------------------------

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middleware) const {
  // Works on a copy, so the parent group is unchanged; the inner group's middleware comes after
  // the parent's and runs inside it.
  std::vector<Middleware> mws = middleware_;
  mws.insert(mws.end(), std::make_move_iterator(middleware.begin()), std::make_move_iterator(middleware.end()));
  return RouteGroup(router_, prefix_ + std::string(prefix), std::move(mws));
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) const {
  std::vector<Middleware> mws = middleware_;
  mws.insert(mws.end(), std::make_move_iterator(opts.middleware.begin()),
             std::make_move_iterator(opts.middleware.end()));
  // Prefix and pattern are joined as they are, with no slash added: "/api" and "/x" give "/api/x".
  // Only Add checks the result, so a bad prefix shows up when the first route is registered.
  router_->Add(method, prefix_ + std::string(pattern), std::move(h), std::move(mws), opts.body_limit);
}
void RouteGroup::Get(std::string_view p, Handler h, RouteOptions o) const {
  Handle("GET", p, std::move(h), std::move(o));
}
void RouteGroup::Post(std::string_view p, Handler h, RouteOptions o) const {
  Handle("POST", p, std::move(h), std::move(o));
}
void RouteGroup::Put(std::string_view p, Handler h, RouteOptions o) const {
  Handle("PUT", p, std::move(h), std::move(o));
}
void RouteGroup::Patch(std::string_view p, Handler h, RouteOptions o) const {
  Handle("PATCH", p, std::move(h), std::move(o));
}
void RouteGroup::Delete(std::string_view p, Handler h, RouteOptions o) const {
  Handle("DELETE", p, std::move(h), std::move(o));
}

}  // namespace lw::platform::http
