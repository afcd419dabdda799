#include "internal/platform/migrate.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/platform/db.h"

namespace lw::platform {

namespace {

constexpr std::string_view kVersionTable = "schema_migrations";
constexpr const char* kLockTimeout = "15s";

struct MigrationFiles {
  std::string up;    // file name; empty when absent
  std::string down;  // file name; empty when absent
};

// Parses a name of the form ^([0-9]+)_(.*)\.(down|up)\.(.*)$. The title is
// matched greedily, so the direction is the last ".up." or ".down." that
// follows the version.
bool ParseName(std::string_view name, int64_t* version, bool* up) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return false;
  auto r = std::from_chars(name.data(), name.data() + digits, *version);
  if (r.ec != std::errc()) return false;
  std::string_view rest = name.substr(digits + 1);
  size_t best = std::string_view::npos;
  bool best_up = false;
  for (auto [marker, is_up] : {std::pair<std::string_view, bool>{".up.", true}, {".down.", false}}) {
    size_t pos = rest.rfind(marker);
    if (pos != std::string_view::npos && (best == std::string_view::npos || pos > best)) {
      best = pos;
      best_up = is_up;
    }
  }
  if (best == std::string_view::npos) return false;
  *up = best_up;
  return true;
}

Result<std::map<int64_t, MigrationFiles>> ReadSource(const FileTree& fs, std::string_view dir) {
  LW_TRY(auto names, fs.ReadDir(dir));
  std::map<int64_t, MigrationFiles> out;
  for (const std::string& name : names) {
    int64_t version = 0;
    bool up = false;
    if (!ParseName(name, &version, &up)) continue;
    std::string& slot = up ? out[version].up : out[version].down;
    if (!slot.empty()) return Fail(Errorf("parse %s: duplicate migration file: %s", name, name));
    slot = name;
  }
  return out;
}

bool OnlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The 1-based line and column of a 1-based character position (the server
// counts characters, not bytes) in a UTF-8 text.
std::pair<int, int> LineAndColumn(std::string_view text, int position) {
  int line = 1, col = 1, chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if ((ch & 0xC0) == 0x80) continue;  // continuation byte
    if (++chars == position) break;
    if (ch == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// The error of a file that failed: the server's message with the line and
// column in the file, then the file's text.
Error FileError(const Error& err, std::string_view text) {
  const db::DBError* d = As<db::DBError>(err);
  if (d == nullptr) return Errorf("migration failed: %w", err);
  std::string msg = "migration failed: " + d->message;
  int line = 0;
  if (d->position > 0) {
    auto [l, c] = LineAndColumn(text, d->position);
    line = l;
    msg += Sprintf(" (column %d)", c);
  }
  if (!d->detail.empty()) msg += ", " + d->detail;
  if (line > 0) msg += Sprintf(" in line %d", line);
  msg += ": ";
  msg += text;
  return Error::Wrapping(std::move(msg), {err});
}

class Runner {
 public:
  Runner(db::Conn conn, std::string table, int64_t lock_key)
      : conn_(std::move(conn)), table_(std::move(table)), lock_key_(lock_key) {}

  // Takes the session-level lock, waiting at most 15 s for it.
  Error Lock(const Context& ctx) {
    LW_CHECK(conn_.Exec(ctx, "SELECT set_config('lock_timeout', $1, false)", kLockTimeout));
    auto r = conn_.Exec(ctx, "SELECT pg_advisory_lock($1)", lock_key_);
    Error reset = platform::detail::ErrOf(conn_.Exec(ctx, "RESET lock_timeout"));
    if (!r) {
      if (db::SQLState(r.error()) == "55P03") return Error::New("timeout: can't acquire database lock");
      return Errorf("try lock failed: %w", r.error());
    }
    locked_ = true;
    return reset;
  }

  void Unlock(const Context& ctx) {
    if (locked_) (void)conn_.Exec(ctx, "SELECT pg_advisory_unlock($1)", lock_key_);
    locked_ = false;
  }

  Error EnsureVersionTable(const Context& ctx) {
    LW_TRY(auto row, conn_.QueryOne(ctx, "SELECT to_regclass($1) IS NOT NULL", table_));
    LW_TRY(bool exists, row.Get<bool>(0));
    if (exists) return {};
    return platform::detail::ErrOf(
        conn_.Exec(ctx, "CREATE TABLE IF NOT EXISTS " + table_ +
                            " (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)"));
  }

  struct Version {
    int64_t version;
    bool dirty;
  };

  Result<std::optional<Version>> ReadVersion(const Context& ctx) {
    LW_TRY(auto row, conn_.QueryRow(ctx, "SELECT version, dirty FROM " + table_ + " LIMIT 1"));
    if (!row) return std::optional<Version>();
    Version v{};
    LW_CHECK(row->Scan(v.version, v.dirty));
    return std::optional<Version>(v);
  }

  // Replaces the version row in one transaction.
  Error SetVersion(const Context& ctx, int64_t version, bool dirty) {
    LW_CHECK(conn_.Exec(ctx, "BEGIN"));
    Error err = platform::detail::ErrOf(conn_.Exec(ctx, "TRUNCATE " + table_));
    if (!err)
      err = platform::detail::ErrOf(
          conn_.Exec(ctx, "INSERT INTO " + table_ + " (version, dirty) VALUES ($1, $2)", version, dirty));
    if (!err) err = platform::detail::ErrOf(conn_.Exec(ctx, "COMMIT"));
    if (err) {
      (void)conn_.Exec(ctx, "ROLLBACK");
      return Errorf("set version %d: %w", version, err);
    }
    return {};
  }

  Error Up(const Context& ctx, const FileTree& fs, std::string_view dir,
           const std::map<int64_t, MigrationFiles>& source) {
    LW_TRY(auto current, ReadVersion(ctx));
    if (current && current->dirty) return Errorf("Dirty database version %v. Fix and force version.", current->version);
    auto next = source.begin();
    if (current) {
      if (!source.contains(current->version))
        return Errorf("no migration found for version %d: %w", current->version,
                      Errorf("read down for version %d %s: %w", current->version, std::string(dir), ErrNotExist));
      next = source.upper_bound(current->version);
    }
    for (; next != source.end(); ++next) {
      const auto& [version, files] = *next;
      if (files.up.empty()) continue;
      LW_TRY(std::string_view text, fs.ReadFile(JoinTreePath(dir, files.up)));
      LW_CHECK(SetVersion(ctx, version, true));
      if (!OnlyWhiteSpace(text)) {
        if (Error err = conn_.ExecScript(ctx, text)) return FileError(err, text);
      }
      LW_CHECK(SetVersion(ctx, version, false));
    }
    return {};
  }

 private:
  db::Conn conn_;
  std::string table_;
  int64_t lock_key_;
  bool locked_ = false;
};

}  // namespace

Error Migrate(const FileTree& fs, std::string_view dir, std::string_view url) {
  auto source = ReadSource(fs, dir);
  if (!source) return Errorf("migration source: %w", source.error());

  Context ctx = Context::Background();
  auto conn = db::Open(ctx, url);
  if (!conn) return Errorf("migrate init: %w", conn.error());
  auto names = conn->QueryOne(ctx, "SELECT current_database(), current_schema()");
  if (!names) return Errorf("migrate init: %w", names.error());
  auto database = names->Get<std::string>(0);
  auto schema = names->Get<std::optional<std::string>>(1);
  if (!database) return Errorf("migrate init: %w", database.error());
  if (!schema) return Errorf("migrate init: %w", schema.error());
  if (!*schema) return Error::New("migrate init: no current schema (check the search_path)");

  std::string table = db::QuoteIdentifier(**schema) + "." + db::QuoteIdentifier(kVersionTable);
  std::string lock_text = *database;
  lock_text += '\0';
  lock_text += **schema;
  lock_text += '\0';
  lock_text += kVersionTable;
  Runner runner(std::move(*conn), std::move(table), db::AdvisoryLockKey(lock_text));

  if (Error err = runner.Lock(ctx)) return Errorf("migrate up: %w", err);
  if (Error err = runner.EnsureVersionTable(ctx)) {
    runner.Unlock(ctx);
    return Errorf("migrate init: %w", err);
  }
  Error err = runner.Up(ctx, fs, dir, *source);
  runner.Unlock(ctx);
  if (err) return Errorf("migrate up: %w", err);
  return {};
}

}  // namespace lw::platform
