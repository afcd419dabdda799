/*
 * Creates the first administrator from a credentials file, then destroys that file. A file without
 * both values is an error and stays. Otherwise a guard object is set up whose destructor zeroes
 * and unlinks the file on each way out, and only then are the users counted and, if there are
 * none, the tenant, site, user and grant written. The count is what keeps an existing password
 * from being replaced, since the seeding itself upserts.
 */
#include "internal/bootstrap/bootstrap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/auth/password.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace lw::bootstrap {

namespace db = platform::db;
using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

// The longest line accepted, without its line feed.
constexpr size_t kMaxLine = 65535;

using platform::TrimSpace;

// `t` serves only to spot blank and comment lines; the split works on the untrimmed line so that a
// password keeps its blanks. "password= a=b " gives " a=b ", as the first "=" ends the key.
void ParseLine(std::string_view line, CredFile& out) {
  // Without this, a file with CRLF line ends would give a password ending in CR.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = TrimSpace(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  if (key == "email")
    out.email = TrimSpace(value);
  else if (key == "password")
    out.password = value;  // exactly as written: blanks belong to the password
}

// Closes a file descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<CredFile> readCredFile(const std::string& path) {
  CredFile out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // A missing file is told apart by `found`, which stays false, and not by an error.
    if (errno == ENOENT) return out;
    return Fail(Errorf("open bootstrap file: open %s: %s", path, std::string_view(strerror(errno))));
  }
  out.found = true;
  // `line` carries the unfinished end of one chunk into the next. Reading "a=1\nb" parses "a=1",
  // drops 4 bytes, and keeps "b" until its line feed or the end of the file arrives.
  std::string line;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read bootstrap file: read %s: %s", path, std::string_view(strerror(errno))));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Checked before appending, which bounds the memory used: 65,535 bytes pass, one more fails.
      // A CR counts towards the length.
      if (line.size() + piece.size() > kMaxLine)
        return Fail(Error::New("read bootstrap file: bufio.Scanner: token too long"));
      line.append(piece);
      if (nl == std::string_view::npos) break;
      ParseLine(line, out);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a line feed.
  if (!line.empty()) ParseLine(line, out);
  return out;
}

Error shred(const std::string& path) {
  Error first;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Opened without O_TRUNC: truncating would give up the old blocks instead of writing over
    // them.
    Fd f{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (f.fd < 0) first = Errorf("overwrite %s: %s", path, platform::ErrnoText(errno));
    if (f.fd >= 0) {
      std::vector<char> zeros(64 * 1024, 0);
      off_t left = st.st_size;
      off_t at = 0;
      while (left > 0) {
        // 150,000 bytes go out as 65,536, 65,536 and 18,928; after a short write, `at` and `left`
        // move only by what was written.
        size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
        ssize_t n = ::pwrite(f.fd, zeros.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as EIO; otherwise the loop could repeat without progress.
        if (n <= 0) {
          first = Errorf("overwrite %s: %s", path, platform::ErrnoText(n < 0 ? errno : EIO));
          break;
        }
        left -= n;
        at += n;
      }
      ::fsync(f.fd);
    }
  }
  // unlink is the left operand and so runs even after a failed overwrite, while !first keeps the
  // earlier error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first)
    first = Errorf("remove %s: %s", path, platform::ErrnoText(errno));
  return first;
}

Result<std::string> BootstrapAdmin(const platform::Context& ctx, db::Pool& pool, std::string_view email,
                                   std::string_view password) {
  // Hashing comes first so that a failure here leaves the database untouched.
  auto hash = auth::HashPassword(password);
  if (!hash) return Fail(Errorf("hash password: %w", hash.error()));

  // DO UPDATE is needed to get the id: on a conflict, DO NOTHING would return no row.
  auto tenant = pool.QueryOne(ctx,
                              "INSERT INTO tenants (name, slug) VALUES ('LumenWard', 'default') "
                              "ON CONFLICT (slug) DO UPDATE SET name = 'LumenWard' RETURNING id::text");
  if (!tenant) return Fail(Errorf("tenant: %w", tenant.error()));
  LW_TRY(std::string tenant_id, tenant->Get<std::string>(0));

  // The existing site is used as it stands: no row is rewritten.
  auto site = pool.QueryOne(ctx,
                            "WITH ins AS (INSERT INTO sites (tenant_id, name) VALUES ($1, 'HQ') "
                            "ON CONFLICT (tenant_id, name) DO NOTHING RETURNING id) "
                            "SELECT id::text FROM ins UNION ALL "
                            "SELECT id::text FROM sites WHERE tenant_id = $1 AND name = 'HQ' LIMIT 1",
                            tenant_id);
  // The second SELECT does not see a row inserted by the same statement, so a new site's id comes
  // from ins and an existing one's from the table.
  if (!site) return Fail(Errorf("site: %w", site.error()));

  // users.email is case-insensitive, so the conflict covers every spelling.
  auto user = pool.QueryOne(ctx,
                            "INSERT INTO users (tenant_id, email, display_name, password_hash) "
                            "VALUES ($1, $2, 'Administrator', $3) "
                            "ON CONFLICT (tenant_id, email) DO UPDATE SET password_hash = EXCLUDED.password_hash "
                            "RETURNING id::text",
                            tenant_id, email, *hash);
  if (!user) return Fail(Errorf("user: %w", user.error()));
  LW_TRY(std::string user_id, user->Get<std::string>(0));

  auto role = pool.QueryOne(ctx, "SELECT id::text FROM roles WHERE tenant_id IS NULL AND name = 'admin' LIMIT 1");
  if (!role) return Fail(Errorf("admin role lookup: %w", role.error()));
  LW_TRY(std::string role_id, role->Get<std::string>(0));

  auto grant = pool.Exec(ctx,
                         "INSERT INTO user_roles (user_id, role_id, site_id) VALUES ($1, $2, NULL) "
                         "ON CONFLICT DO NOTHING",
                         user_id, role_id);
  if (!grant) return Fail(Errorf("grant admin: %w", grant.error()));
  return user_id;
}

Error MaybeSeedFromFile(const platform::Context& ctx, db::Pool& pool, const std::string& path) {
  LW_TRY(CredFile cred, readCredFile(path));
  if (!cred.found) return Error();
  // Returning before the guard exists keeps the file for the operator to complete.
  if (cred.email.empty() || cred.password.empty())
    return Errorf("bootstrap file %s missing email or password", path);

  // From here on the file goes, whatever happens.
  struct Shredder {
    const std::string& path;
    // Runs after the return value has been made, so a failed removal can be logged but not
    // returned.
    ~Shredder() {
      // A read-only /etc (a sandboxed service) keeps the file: say so, the
      // operator removes it.
      if (Error e = shred(path))
        platform::log::Warn("bootstrap file not removed; remove it by hand", "file", path, "err", e);
    }
  } shredder{path};

  auto count = pool.QueryOne(ctx, "SELECT count(*) FROM users");
  if (!count) return Errorf("count users: %w", count.error());
  LW_TRY(int64_t users, count->Get<int64_t>(0));
  // An installation that has users is left alone and this counts as success; the guard still
  // shreds the file.
  if (users > 0) return Error();

  auto id = BootstrapAdmin(ctx, pool, cred.email, cred.password);
  if (!id) return Errorf("bootstrap admin: %w", id.error());
  platform::log::Info("bootstrap admin created", "email", cred.email);
  return Error();
}

}  // namespace lw::bootstrap
