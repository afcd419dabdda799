// Plate normalisation and face matching against the enrolled gallery.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/json.h"

namespace lw::analytics {

// The canonical form of a plate text: NFKC, ASCII digits (Arabic-Indic
// digits mapped), upper-case Latin letters (Arabic letters mapped), nothing
// else. Empty (nullopt) when nothing usable is left.
std::optional<std::string> NormalizePlate(std::string_view raw);

double cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
// A non-empty JSON array of numbers; anything else is nothing.
std::optional<std::vector<float>> embeddingFromJson(const platform::Json& j);

struct GalleryEntry {
  std::string IdentityID;
  std::string Label;
  std::vector<float> Embedding;
};

struct FaceMatch {
  std::string Label, IdentityID;
  double Score = 0;
};

// The in-memory gallery of enrolled faces, by tenant, matched by brute
// force (cosine similarity over every reference embedding of the tenant).
class Gallery {
 public:
  // Reloads the snapshot from the database; on failure the previous one stays.
  platform::Error Refresh(const platform::Context& ctx, platform::db::Pool& pool);
  void Replace(std::map<std::string, std::vector<GalleryEntry>> snapshot);
  // The best entry at or above threshold; the first wins among equals.
  std::optional<FaceMatch> Match(const std::string& tenantID, const std::vector<float>& emb, double threshold) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<GalleryEntry>> byTenant_;
};

}  // namespace lw::analytics
