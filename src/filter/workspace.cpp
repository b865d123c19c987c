/*
 * Keeps idle workspaces in one mutex-guarded list, from which a lease takes the most recently
 * returned and to which its destructor gives it back.
 */
#include "workspace.h"

#include <mutex>
#include <utility>

namespace tessera {

namespace {

struct Pool {
  std::mutex lock;
  std::vector<std::unique_ptr<FilterWorkspace>> idle;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

WorkspaceLease::WorkspaceLease() {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.idle.empty()) {
      ws_ = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  // Allocated outside the lock, so other threads need not wait for it.
  if (!ws_) ws_.reset(new FilterWorkspace);
}

WorkspaceLease::~WorkspaceLease() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  try {
    p.idle.push_back(std::move(ws_));
  } catch (...) {
    // No room to keep it: the workspace is freed with the lease.
  }
}

void release_filter_workspaces() {
  // Declared outside the locked block, so the buffers are freed after the lock is released.
  std::vector<std::unique_ptr<FilterWorkspace>> freed;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    freed.swap(p.idle);
  }
}

std::size_t pooled_filter_workspaces() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.idle.size();
}

}  // namespace tessera
