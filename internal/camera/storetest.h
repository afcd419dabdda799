// The database suite the store's tests build on: a fresh migrated database
// per suite and a helper that reads one value.
#pragma once

#include <optional>
#include <string>

#include "internal/testing/pgtest.h"

namespace lw::camera {

class StoreTest : public lw::testing::DatabaseTest {
 protected:
  // The first value of the statement's first row as text, empty for NULL;
  // a statement that fails or gives no row fails the test.
  static std::string scalar(const std::string& sql) {
    auto row = Pool().QueryOne(Ctx(), sql);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
    if (!row) return {};
    auto v = row->Get<std::optional<std::string>>(0);
    return v && *v ? **v : std::string();
  }
};

}  // namespace lw::camera
