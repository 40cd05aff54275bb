// A bounded map whose entries expire: the least recently stored entry goes
// when it is full. Not thread-safe; the owner locks.
#pragma once

#include <chrono>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace bk::auth {

template <class V>
class ExpiringMap {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExpiringMap(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // The live value of key; nothing (and the entry dropped) once expired.
  V* Get(const std::string& key, Clock::time_point now) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (it->second->expires <= now) {
      order_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    return &it->second->value;
  }

  // Stores value until `expires`, as the most recent entry.
  void Put(const std::string& key, V value, Clock::time_point expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.push_front(Entry{key, std::move(value), expires});
    index_[key] = order_.begin();
    while (order_.size() > capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  void Erase(const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  size_t size() const { return order_.size(); }

 private:
  struct Entry {
    std::string key;
    V value;
    Clock::time_point expires;
  };
  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace bk::auth
