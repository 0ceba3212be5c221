#pragma once
// A byte queue between one producer and one consumer thread, without locks:
// each side owns one index and publishes it with release order, so a copy
// in or out is a memcpy and two atomic operations. Each side must be driven
// by one thread at a time (callers serialise their own side).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace talvern::platform {

class ByteRing {
 public:
  // `capacity` is rounded up to a power of two.
  explicit ByteRing(std::size_t capacity) {
    std::size_t c = 1;
    while (c < capacity) c <<= 1;
    capacity_ = c;
    mask_ = c - 1;
    data_ = std::make_unique<uint8_t[]>(c);
  }

  std::size_t Capacity() const { return capacity_; }
  std::size_t Count() const {
    // Sequentially consistent: a side that publishes a "wake me" flag and
    // then re-reads the count must not miss the other side's update.
    const std::size_t tail = tail_.load(std::memory_order_seq_cst);
    return head_.load(std::memory_order_seq_cst) - tail;
  }
  std::size_t Room() const { return capacity_ - Count(); }

  // Producer side.
  std::size_t Push(const uint8_t* src, std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_seq_cst);
    n = std::min(n, capacity_ - (head - tail));
    CopyIn(head, src, n);
    head_.store(head + n, std::memory_order_seq_cst);
    return n;
  }

  // Producer side: the free space as up to two pieces, filled in place and
  // then published with Commit.
  std::size_t WritablePieces(uint8_t*& first, std::size_t& first_len, uint8_t*& second,
                             std::size_t& second_len) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t room = capacity_ - (head - tail_.load(std::memory_order_seq_cst));
    const std::size_t at = head & mask_;
    first = data_.get() + at;
    first_len = std::min(room, capacity_ - at);
    second = data_.get();
    second_len = room - first_len;
    return room;
  }
  void Commit(std::size_t n) {
    head_.store(head_.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  }

  // Consumer side: the first `n` bytes without taking them.
  std::size_t Peek(uint8_t* dst, std::size_t n, std::size_t offset = 0) const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed) + offset;
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (head <= tail) return 0;
    n = std::min(n, head - tail);
    CopyOut(tail, dst, n);
    return n;
  }
  // The readable bytes as up to two contiguous pieces (consumer side).
  std::size_t ReadablePieces(const uint8_t*& first, std::size_t& first_len, const uint8_t*& second,
                             std::size_t& second_len) const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t n = head_.load(std::memory_order_acquire) - tail;
    const std::size_t at = tail & mask_;
    first = data_.get() + at;
    first_len = std::min(n, capacity_ - at);
    second = data_.get();
    second_len = n - first_len;
    return n;
  }
  void Consume(std::size_t n) {
    tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  }
  std::size_t Pop(uint8_t* dst, std::size_t n) {
    n = Peek(dst, n);
    Consume(n);
    return n;
  }
  // Consumer side: the byte `offset` places ahead, which must be readable.
  uint8_t At(std::size_t offset) const {
    return data_[(tail_.load(std::memory_order_relaxed) + offset) & mask_];
  }

 private:
  void CopyIn(std::size_t at, const uint8_t* src, std::size_t n) {
    const std::size_t i = at & mask_;
    const std::size_t first = std::min(n, capacity_ - i);
    if (first) std::memcpy(data_.get() + i, src, first);
    if (n > first) std::memcpy(data_.get(), src + first, n - first);
  }
  void CopyOut(std::size_t at, uint8_t* dst, std::size_t n) const {
    const std::size_t i = at & mask_;
    const std::size_t first = std::min(n, capacity_ - i);
    if (first) std::memcpy(dst, data_.get() + i, first);
    if (n > first) std::memcpy(dst + first, data_.get(), n - first);
  }

  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace talvern::platform
