/*
 * Turns what an analyzer reads from an image into values that can be compared: plate text into
 * plain A-Z and 0-9, and face embeddings into the best matching enrolled identity of a tenant.
 * Faces are matched against an in-memory snapshot that Refresh builds from the database and
 * Replace swaps in under the exclusive lock, while Match reads under the shared one. Until a
 * snapshot is loaded, no face matches.
 */
#include "internal/analytics/recognition.h"

#include <utf8proc.h>

#include <cmath>
#include <cstdlib>

namespace lw::analytics {

namespace {

// Arabic letters seen on plates and the Latin letters they are read as.
const std::map<int32_t, char>& arabicLetterToLatin() {
  // Not reversible: two different letters map to H. A letter missing here is dropped from the
  // plate.
  static const std::map<int32_t, char> m = {
      {0x0623, 'A'}, {0x0627, 'A'}, {0x0628, 'B'}, {0x062C, 'J'}, {0x062D, 'H'}, {0x062F, 'D'}, {0x0631, 'R'},
      {0x0633, 'S'}, {0x0635, 'X'}, {0x0637, 'T'}, {0x0639, 'E'}, {0x0642, 'G'}, {0x0643, 'K'}, {0x0644, 'L'},
      {0x0645, 'M'}, {0x0646, 'N'}, {0x0647, 'H'}, {0x0648, 'W'}, {0x064A, 'Y'},
  };
  return m;
}

}  // namespace

// For example, "ab 12-3" becomes "AB123". Text with no usable character gives nullopt, not an
// empty plate.
std::optional<std::string> NormalizePlate(std::string_view raw) {
  // Invalid UTF-8 first becomes replacement characters (dropped below), so
  // NFKC always has valid input.
  std::string valid;
  valid.reserve(raw.size());
  {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(raw.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(raw.size());
    while (left > 0) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      // Consumes one byte, so the loop advances even on broken input.
      if (n <= 0) {
        n = 1;
        cp = 0xFFFD;
      }
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
      valid.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
      p += n;
      left -= n;
    }
  }
  // Folds compatibility forms such as full-width digits into plain ones. The result is allocated
  // by the library and released with free below.
  utf8proc_uint8_t* nfkc = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  if (!nfkc) return std::nullopt;
  std::string out;
  const utf8proc_uint8_t* p = nfkc;
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(std::strlen(reinterpret_cast<const char*>(nfkc)));
  const auto& arabic = arabicLetterToLatin();
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;
    p += n;
    left -= n;
    // NFKC leaves both Arabic digit ranges as they are, so they are mapped by offset: U+0663 gives
    // '3'.
    if (cp >= '0' && cp <= '9') out += static_cast<char>(cp);
    else if (cp >= 0x0660 && cp <= 0x0669) out += static_cast<char>('0' + (cp - 0x0660));
    else if (cp >= 0x06F0 && cp <= 0x06F9) out += static_cast<char>('0' + (cp - 0x06F0));
    else if (cp >= 'a' && cp <= 'z') out += static_cast<char>(cp - 'a' + 'A');
    else if (cp >= 'A' && cp <= 'Z') out += static_cast<char>(cp);
    else if (auto it = arabic.find(cp); it != arabic.end()) out += it->second;
  }
  std::free(nfkc);
  if (out.empty()) return std::nullopt;
  return out;
}

// Vectors of different or zero length score 0.
double cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  // Both are already of unit length, so the division can be skipped.
  if (std::fabs(na - 1) < 1e-4 && std::fabs(nb - 1) < 1e-4) return dot;
  double den = std::sqrt(na) * std::sqrt(nb);
  // Written as a negation so that NaN is caught along with zero.
  if (!(den > 0) || !std::isfinite(den)) return 0;
  return dot / den;
}

// One non-number rejects the whole array.
std::optional<std::vector<float>> embeddingFromJson(const platform::Json& j) {
  if (!j.is_array() || j.empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(e.get<double>()));
  }
  return out;
}

platform::Error Gallery::Refresh(const platform::Context& ctx, platform::db::Pool& pool) {
  LW_TRY(auto rows, pool.Query(ctx,
                               "SELECT i.tenant_id::text, i.id::text, i.label, e.embedding::text "
                               "FROM enrolled_identities i JOIN face_embeddings e ON e.identity_id = i.id "
                               "ORDER BY i.tenant_id, i.id"));
  std::map<std::string, std::vector<GalleryEntry>> snap;
  for (const auto& r : rows) {
    std::string tenant, id, label, emb;
    LW_CHECK(r.Scan(tenant, id, label, emb));
    auto doc = platform::ParseJson(emb);
    // An unusable embedding skips only its own row.
    if (!doc) continue;
    auto v = embeddingFromJson(*doc);
    if (!v) continue;
    snap[tenant].push_back({id, label, std::move(*v)});
  }
  // Reached only after all rows are read, so a failed query or scan keeps the previous snapshot.
  Replace(std::move(snap));
  return {};
}

void Gallery::Replace(std::map<std::string, std::vector<GalleryEntry>> snapshot) {
  std::unique_lock lk(mu_);
  byTenant_ = std::move(snapshot);
}

std::optional<FaceMatch> Gallery::Match(const std::string& tenantID, const std::vector<float>& emb,
                                        double threshold) const {
  std::shared_lock lk(mu_);
  auto it = byTenant_.find(tenantID);
  if (it == byTenant_.end()) return std::nullopt;
  // Starts below the threshold so that a score equal to it still counts: at 0.6, best starts at
  // -0.4. On a tie the earlier entry wins.
  double best = threshold - 1;
  const GalleryEntry* match = nullptr;
  for (const auto& e : it->second) {
    double s = cosineSimilarity(emb, e.Embedding);
    if (s >= threshold && s > best) {
      best = s;
      match = &e;
    }
  }
  if (!match) return std::nullopt;
  // Built while the lock is held, since match points into the snapshot.
  return FaceMatch{match->Label, match->IdentityID, best};
}

}  // namespace lw::analytics
