#pragma once
// LRUCache: a fixed number of entries, the least recently used dropped first. The file library
// keeps compressed file contents in one; any key type with std::hash and == works. Every
// operation takes the lock exclusively, since a hit reorders the list.
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace lru {

template <class K, class V>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity(capacity) {
    head.next = &tail;
    tail.prev = &head;
    cache.reserve(capacity + 1);
  }
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The value and true on a hit (the entry becomes the most recent); nothing and false otherwise.
  std::pair<std::optional<V>, bool> Get(const K& key) {
    std::unique_lock lock(mu);
    auto it = cache.find(key);
    if (it == cache.end()) return {std::nullopt, false};
    node& n = it->second;
    unlink(n);
    pushFront(n);
    return {n.value, true};
  }

  void Put(const K& key, V value) {
    std::unique_lock lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) {
      it->second.value = std::move(value);
      unlink(it->second);
      pushFront(it->second);
      return;
    }
    auto [ins, _] = cache.try_emplace(key);
    node& n = ins->second;
    n.key = &ins->first;
    n.value = std::move(value);
    pushFront(n);
    if (cache.size() > capacity) {
      node* oldest = tail.prev;
      unlink(*oldest);
      cache.erase(*oldest->key);
    }
  }

  void Clear() {
    std::unique_lock lock(mu);
    cache.clear();
    cache.reserve(capacity + 1);
    head.next = &tail;
    tail.prev = &head;
  }

  size_t Len() const {
    std::unique_lock lock(mu);
    return cache.size();
  }

 private:
  // Nodes live in the map (whose elements never move), linked most recent first. A node points
  // at its map key instead of holding a second copy.
  struct node {
    const K* key = nullptr;
    V value{};
    node* prev = nullptr;
    node* next = nullptr;
  };

  void unlink(node& n) {
    n.prev->next = n.next;
    n.next->prev = n.prev;
  }
  void pushFront(node& n) {
    n.next = head.next;
    n.prev = &head;
    head.next->prev = &n;
    head.next = &n;
  }

  size_t capacity;
  std::unordered_map<K, node> cache;
  node head, tail;  // sentinels
  mutable std::shared_mutex mu;
};

}  // namespace lru
