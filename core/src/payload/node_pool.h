#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Storage for the nodes of a node-based container, carved in the order they are asked for from
// slabs the pool owns. From the general heap, a container filled after others had freed memory
// gets its nodes from scattered holes, and a pass over them in fill order (a filtered scan over
// the payload store, payload_map.h) misses the cache at every node; from slabs, nodes filled in
// order lie in order. A freed node is reused by the next request; nothing returns to the heap
// before the pool dies. Not thread-safe: the writes of the containers that share it (a container
// and the one it was moved from) are serialised by their owner.

namespace sorvel {

class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (void* slab : slabs_) ::operator delete(slab, std::align_val_t{kAlign});
  }

  // Blocks of one size only: the first size asked for. Other sizes return nullptr, and the caller
  // takes them from the heap.
  void* allocate(std::size_t bytes) {
    if (block_ == 0) block_ = round_up(bytes);
    if (round_up(bytes) != block_) return nullptr;
    if (free_ != nullptr) {
      FreeBlock* block = free_;
      free_ = block->next;
      return block;
    }
    if (left_ == 0) grow();
    void* out = next_;
    next_ += block_;
    --left_;
    return out;
  }
  // Takes back a block allocate() gave out; its node is destroyed, so a free-list link is made
  // there.
  void deallocate(void* p) { free_ = ::new (p) FreeBlock{free_}; }
  bool owns_size(std::size_t bytes) const { return block_ != 0 && round_up(bytes) == block_; }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  // Slabs start small, so a collection of a few payloads holds little, and double up to this many
  // blocks.
  static constexpr std::size_t kFirstSlabBlocks = 64;
  static constexpr std::size_t kMaxSlabBlocks = 65536;

  static std::size_t round_up(std::size_t bytes) {
    const std::size_t at_least = bytes < sizeof(FreeBlock) ? sizeof(FreeBlock) : bytes;
    return (at_least + kAlign - 1) / kAlign * kAlign;
  }
  void grow() {
    const std::size_t blocks = slab_blocks_;
    if (slab_blocks_ < kMaxSlabBlocks) slab_blocks_ *= 2;
    slabs_.reserve(slabs_.size() + 1);
    next_ = static_cast<char*>(::operator new(blocks * block_, std::align_val_t{kAlign}));
    slabs_.push_back(next_);
    left_ = blocks;
  }

  std::vector<void*> slabs_;
  FreeBlock* free_ = nullptr;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_ = 0;
  std::size_t slab_blocks_ = kFirstSlabBlocks;
};

// A standard allocator over a shared NodePool: single objects of the pool's size come from it,
// everything else (a hash table's bucket array) from the heap. Copies and rebinds share the pool;
// a container copied from another gets a pool of its own, and a moved one keeps its pool. A move
// is a copy: the source keeps the pool too, so a moved-from container can be filled again (its
// nodes then come from the pool it shares with the container it was moved to).
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  PoolAllocator() : pool_(std::make_shared<NodePool>()) {}
  // Declared, so that moves copy: a moved-from allocator never loses its pool.
  PoolAllocator(const PoolAllocator&) noexcept = default;
  PoolAllocator& operator=(const PoolAllocator&) noexcept = default;
  ~PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool_) {}  // NOLINT: rebind

  PoolAllocator select_on_container_copy_construction() const { return PoolAllocator(); }

  T* allocate(std::size_t n) {
    if (n == 1) {
      if (void* p = pool_->allocate(sizeof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && pool_->owns_size(sizeof(T))) {
      pool_->deallocate(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool_;
  }

 private:
  template <class U>
  friend class PoolAllocator;
  std::shared_ptr<NodePool> pool_;
};

}  // namespace sorvel
