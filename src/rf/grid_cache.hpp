#ifndef ZELVO_RF_GRID_CACHE_HPP
#define ZELVO_RF_GRID_CACHE_HPP

// A class-wide table of precomputed field grids, keyed by every parameter
// that determines a grid, so that equal elements (and their copies and
// clones) compute their grid once and share it.  Entries are never removed
// (except a build that failed), and a grid never moves: the pointer an
// element keeps stays valid until the process exits.
//
// Several threads may build elements at once.  A grid becomes visible to
// other builders only when it is complete; a second builder of the same key
// waits for the first and then shares its grid.  Builders of different keys
// fill their grids at the same time.  Evaluation (reading a grid through the
// pointer) takes no lock: a complete grid is never written again.
//
// Key needs a strict weak ordering through operator< (its elements are
// finite numbers, so no NaN can break it).

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

template <class Key, class Grid>
class GridCache {
 public:
  // The grid of key; build(Grid&) fills a new one when the table has none.
  // An exception of build leaves the table as it was and reaches the caller.
  template <class Build>
  Grid const* get(Key const& key, Build&& build) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      auto it = table_.find(key);
      if (it == table_.end()) break;
      if (it->second->complete) return &it->second->grid;
      // Another builder is filling it: wait, then look again (it may have
      // failed and left the key free).
      ready_.wait(lock);
    }
    Entry* entry = table_.emplace(key, std::make_unique<Entry>()).first->second.get();
    lock.unlock();
    try {
      build(entry->grid);
    } catch (...) {
      lock.lock();
      table_.erase(key);
      ready_.notify_all();
      throw;
    }
    lock.lock();
    entry->complete = true;
    ready_.notify_all();
    return &entry->grid;
  }

  // The number of complete grids.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (auto const& entry : table_) n += entry.second->complete ? 1 : 0;
    return n;
  }

 private:
  struct Entry {
    Grid grid;
    bool complete = false;  // guarded by mutex_
  };
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::map<Key, std::unique_ptr<Entry>> table_;
};

#endif
