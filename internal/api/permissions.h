// The permission catalogue, its three tiers and the built-in system roles.
//
// Every guarded route names one code of the catalogue; a caller holds a code
// when one of its roles grants it. The three system roles grant cumulative
// tiers: viewer < operator < admin. The table `permissions` holds the same
// codes and descriptions; the two change together.
#pragma once

#include <array>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace lw::api {

// A set of codes or camera ids; ordered by byte value, so listing it gives
// ascending order, and searchable with a string_view.
using StringSet = std::set<std::string, std::less<>>;

struct Permission {
  std::string_view Code;
  std::string_view Description;
};

// The catalogue, in the order GET /permissions lists it.
extern const std::array<Permission, 40> permCatalog;

// The codes of each tier, in catalogue order (16, 7 and 17 codes).
extern const std::span<const std::string_view> viewerTierPerms;
extern const std::span<const std::string_view> operatorTierPerms;
extern const std::span<const std::string_view> adminTierPerms;

// One set holding every code of the given lists.
StringSet toSet(std::initializer_list<std::span<const std::string_view>> lists);

// "viewer", "operator" and "admin" (exact names) to their code sets.
std::map<std::string, StringSet, std::less<>> buildSystemRolePermissions();

// Built once at start; read-only afterwards.
const std::map<std::string, StringSet, std::less<>>& systemRolePermissions();

// Every catalogue code: the codes a custom role may grant.
const StringSet& permCodeSet();

}  // namespace lw::api
