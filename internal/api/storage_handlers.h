// The storage pool routes: the pools with their capacity, health and mount
// state; adding a network pool (SMB, NFS, iSCSI) by having the storage
// helper mount it; trying a network pool's settings without keeping
// anything; and removing a pool added through the API.
#pragma once

#include <memory>

#include "internal/api/errors.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

// Served under the route table's cameraHandlers names (storagePools,
// createStoragePool, testStoragePool, deleteStoragePool).
struct storagePoolHandlers {
  std::shared_ptr<camera::Store> store;

  // 200 {"pools": [...]}.
  void storagePools(http::Request& r, http::Response& w) const;
  // 201 {"base_path", "id", "kind", "name"}.
  void createStoragePool(http::Request& r, http::Response& w) const;
  // 200 {"code", "error", "ok"}, also when the helper refuses.
  void testStoragePool(http::Request& r, http::Response& w) const;
  // 204.
  void deleteStoragePool(http::Request& r, http::Response& w) const;
};

// The error answers of pool create and test.
void writeMountError(http::Response& w, const Error& err);

// Adds the storage pool handlers to `h` under the names the route table uses.
void addStoragePoolHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
