// Errors as values.
//
// An Error is either nil (the default) or a shared, immutable node with a
// text and the errors it wraps. Sentinel errors are Error values created once
// and compared by identity: Is(err, ErrBlocked) walks every wrapped cause.
// Typed details are carried by nodes made with WithDetail and found with As.
//
// Errorf formats like Go's fmt.Errorf with the verbs %s %v %d %q %x %w %%:
// %w prints the wrapped error's text and keeps it for Is and As.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lw::platform {

class Error;

namespace detail {
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string text;
  std::vector<std::shared_ptr<const ErrorNode>> wrapped;
};
template <class T>
struct DetailNode : ErrorNode {
  T value;
};
}  // namespace detail

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}

  // True when this is a real error (Go's err != nil).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for nil.
  const std::string& message() const;
  const std::string& what() const { return message(); }

  // Identity comparison (two Errors are the same error).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // The directly wrapped errors (one for %w, several for Join).
  std::vector<Error> Unwrap() const;

  // A new error with a fixed text (Go's errors.New).
  static Error New(std::string text);

  // A new error that carries `detail` (found with As<T>), with the given text
  // and wrapping `causes`.
  template <class T>
  static Error WithDetail(T detail, std::string text, std::vector<Error> causes = {}) {
    auto n = std::make_shared<detail::DetailNode<T>>();
    n->value = std::move(detail);
    n->text = std::move(text);
    for (auto& c : causes)
      if (c) n->wrapped.push_back(c.node_);
    return Error(std::move(n));
  }

  // A new error with the given text that wraps `causes` (nil causes dropped).
  static Error Wrapping(std::string text, const std::vector<Error>& causes);

  const detail::ErrorNode* node() const { return node_.get(); }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> n) : node_(std::move(n)) {}
  friend Error Join(const std::vector<Error>& errs);
  std::shared_ptr<const detail::ErrorNode> node_;
};

// Reports whether `target` is `err` or any error wrapped by it, at any depth.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err);

// Joins non-nil errors; nil when none. Text: the texts joined by "\n".
Error Join(const std::vector<Error>& errs);

// Go's %q: a double-quoted string with Go escapes.
std::string Quote(std::string_view s);

// The system's text for an errno value ("Connection refused"); safe from
// any thread.
std::string ErrnoDescription(int err);
// The same in the lower-case style of the other messages ("no such file or
// directory"); a text that starts with an acronym keeps it.
std::string ErrnoText(int err);

// ---- Errorf ----------------------------------------------------------------

namespace detail {
struct FmtArg {
  enum Kind { kStr, kInt, kUint, kDouble, kBool, kErr } kind;
  std::string_view s;
  std::string owned;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Error e;
};
template <class T>
FmtArg MakeArg(const T& v) {
  FmtArg a{};
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::kErr;
    a.e = v;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kDouble;
    a.d = v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::kStr;
    a.s = std::string_view(v);
  } else {
    a.kind = FmtArg::kStr;
    a.owned = ToText(v);  // found by ADL for project types
    a.s = a.owned;
  }
  return a;
}
Error ErrorfImpl(std::string_view format, std::vector<FmtArg>& args);
std::string SprintfImpl(std::string_view format, std::vector<FmtArg>& args);
}  // namespace detail

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<detail::FmtArg> v;
  v.reserve(sizeof...(A));
  (v.push_back(detail::MakeArg(args)), ...);
  // owned strings must keep their view valid after the move into the vector
  for (auto& a : v)
    if (!a.owned.empty()) a.s = a.owned;
  return detail::ErrorfImpl(format, v);
}

// Go-style formatting to a string with the same verbs as Errorf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::vector<detail::FmtArg> v;
  v.reserve(sizeof...(A));
  (v.push_back(detail::MakeArg(args)), ...);
  for (auto& a : v)
    if (!a.owned.empty()) a.s = a.owned;
  return detail::SprintfImpl(format, v);
}

template <class T>
const T* As(const Error& err) {
  std::vector<const detail::ErrorNode*> stack;
  if (err.node()) stack.push_back(err.node());
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    if (auto* d = dynamic_cast<const detail::DetailNode<T>*>(n)) return &d->value;
    for (auto it = n->wrapped.rbegin(); it != n->wrapped.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

// ---- Result ----------------------------------------------------------------

template <class T>
using Result = std::expected<T, Error>;

// Converts to a failed Result<U> of any U, or to an Error.
struct Failure {
  Error err;
  operator Error() const { return err; }
  template <class U>
  operator std::expected<U, Error>() const {
    return std::unexpected(err);
  }
};
inline Failure Fail(Error e) { return Failure{std::move(e)}; }

namespace detail {
inline Error ErrOf(const Error& e) { return e; }
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}
}  // namespace detail

}  // namespace lw::platform

#define LW_CAT_(a, b) a##b
#define LW_CAT(a, b) LW_CAT_(a, b)

// LW_TRY(decl, expr): evaluates expr (a Result<T>); on failure returns the
// error from the enclosing function (which returns Error or Result<U>);
// otherwise declares `decl` from the value:  LW_TRY(auto cfg, Load(path));
#define LW_TRY(decl, expr)                                                          \
  auto LW_CAT(lw_try_, __LINE__) = (expr);                                          \
  if (!LW_CAT(lw_try_, __LINE__).has_value())                                       \
    return ::lw::platform::Fail(std::move(LW_CAT(lw_try_, __LINE__)).error());      \
  decl = std::move(*LW_CAT(lw_try_, __LINE__))

// LW_CHECK(expr): expr is an Error or Result<void>; returns it when it failed.
#define LW_CHECK(expr)                                                              \
  do {                                                                              \
    ::lw::platform::Error lw_check_err = ::lw::platform::detail::ErrOf(expr);       \
    if (lw_check_err) return ::lw::platform::Fail(std::move(lw_check_err));         \
  } while (0)
