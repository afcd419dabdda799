// Small adapters that present the storage service through the contracts of
// the components that need part of it. They hold nothing but the service (and
// the configured pool list) and pass its errors through unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/camera/model.h"
#include "internal/camera/store.h"
#include "internal/config/config.h"
#include "internal/mounthelper/mounthelper.h"
#include "internal/recording/recording.h"
#include "internal/retention/retention.h"
#include "internal/storage/storage.h"

namespace lw::daemon {

// The domain store's view of the pools with their capacity.
class storageCapacityReader final : public camera::StorageReader {
 public:
  explicit storageCapacityReader(std::shared_ptr<storage::Service> svc) : svc_(std::move(svc)) {}
  std::vector<camera::StoragePool> StoragePools() override {
    std::vector<camera::StoragePool> out;
    for (const auto& s : svc_->Capacity()) {
      out.push_back(camera::StoragePool{s.id, s.name, s.base_path, s.policy, s.quota_bytes, s.total_bytes,
                                        s.free_bytes, std::string(storage::StatusWord(s.status))});
    }
    return out;
  }

 private:
  std::shared_ptr<storage::Service> svc_;
};

// Registers and forgets pools added through the API. The service fills the
// policy and the watermarks of a pool that leaves them at zero. They are
// network pools: healthy only while mounted.
class storageAdminAdapter final : public camera::StorageAdmin {
 public:
  explicit storageAdminAdapter(std::shared_ptr<storage::Service> svc) : svc_(std::move(svc)) {}
  void AddPool(const std::string& id, const std::string& name, const std::string& basePath,
               const std::string& policy, int64_t quotaBytes) override {
    svc_->AddPool(storage::Pool{id, storage::PoolConfig{name, basePath, policy, quotaBytes, 0, 0, /*network=*/true}});
  }
  void RemovePool(const std::string& id) override { svc_->RemovePool(id); }
  platform::Error RetirePool(const platform::Context& ctx, const std::string& id) override {
    return svc_->Retire(ctx, id);
  }
  void RestorePool(const std::string& id) override { svc_->Unretire(id); }

 private:
  std::shared_ptr<storage::Service> svc_;
};

// The storage helper's socket client as the store's mount helper.
class mountHelperClient final : public camera::MountHelper {
 public:
  explicit mountHelperClient(mounthelper::Client client) : client_(std::move(client)) {}
  platform::Result<mounthelper::Response> Do(const platform::Context& ctx, const mounthelper::Request& req) override {
    return client_.Do(ctx, req);
  }

 private:
  mounthelper::Client client_;
};

// Segment placement for the recorders, and their reports of failing pools.
class storagePlacer final : public recording::Placer, public recording::MarkDegrader {
 public:
  explicit storagePlacer(std::shared_ptr<storage::Service> svc) : svc_(std::move(svc)) {}
  platform::Result<recording::Placement> Place(std::string_view affinityPoolID, bool redundant) override {
    auto placed = svc_->Lease(affinityPoolID, redundant);
    if (!placed) return platform::Fail(placed.error());
    recording::Placement out;
    out.primary = recording::PoolTarget{placed->primary.pool_id, placed->primary.base_path};
    if (placed->secondary) out.mirror = recording::PoolTarget{placed->secondary->pool_id, placed->secondary->base_path};
    return out;
  }
  void Release(const recording::Placement& placed) override {
    storage::Placement p;
    p.primary.pool_id = placed.primary.pool_id;
    if (placed.mirror) {
      p.secondary.emplace();
      p.secondary->pool_id = placed.mirror->pool_id;
    }
    svc_->Release(p);
  }
  void MarkDegraded(const platform::Context& ctx, std::string_view poolID, std::string_view reason) override {
    svc_->MarkDegraded(ctx, poolID, reason);
  }

 private:
  std::shared_ptr<storage::Service> svc_;
};

// The pools' capacity as the retention sweeper reads it. The high
// watermark is the one the storage service holds for the pool: the
// configured value for a configured pool, the service's default for a pool
// added through the API, so every pool is reclaimed alike.
class retentionCap final : public retention::CapacityReader {
 public:
  explicit retentionCap(std::shared_ptr<storage::Service> svc) : svc_(std::move(svc)) {}
  std::vector<retention::PoolCapacity> Pools() override {
    std::vector<retention::PoolCapacity> out;
    for (const auto& s : svc_->Snapshot()) {
      out.push_back(retention::PoolCapacity{s.id, s.config.base_path, s.free_bytes, s.config.high_watermark_bytes,
                                            s.status == storage::Status::kFull});
    }
    return out;
  }

 private:
  std::shared_ptr<storage::Service> svc_;
};

// The base paths of the pools the storage service holds now.
inline std::vector<std::string> PoolRoots(const storage::Service& svc) {
  std::vector<std::string> out;
  for (const auto& s : svc.Capacity()) out.push_back(s.base_path);
  return out;
}

// The configured pools copied into the storage records, in order.
inline std::vector<storage::PoolConfig> StoragePoolConfigs(const std::vector<config::PoolConfig>& resolved) {
  std::vector<storage::PoolConfig> out;
  out.reserve(resolved.size());
  for (const auto& p : resolved) {
    out.push_back(storage::PoolConfig{p.name, p.base_path, p.policy, p.quota_bytes, p.low_watermark_bytes,
                                      p.high_watermark_bytes});
  }
  return out;
}

}  // namespace lw::daemon
