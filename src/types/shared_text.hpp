#pragma once
// SharedText: an immutable, reference-counted byte string.
//
// Events are copied and fanned out between threads, so their texts must be
// cheap to copy and safe to share. Texts of up to 15 bytes live inline in the
// 16-byte handle (no allocation, no shared counter to bounce between cores);
// longer ones live in one heap block holding an atomic count and the bytes.
// The bytes need not be UTF-8: the same type carries raw payloads.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <new>
#include <span>
#include <string>
#include <string_view>

namespace qf::types {

class SharedText {
 public:
  static constexpr std::size_t kInlineCapacity = 15;

  SharedText() noexcept : buf_{} {}
  SharedText(std::string_view s) { init(s.data(), s.size()); }      // NOLINT: implicit by design
  SharedText(const char* s) : SharedText(std::string_view(s)) {}     // NOLINT
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT
  explicit SharedText(std::span<const std::uint8_t> bytes) {
    init(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  explicit SharedText(std::span<const std::byte> bytes) {
    init(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  SharedText(const SharedText& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    if (is_heap()) block()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    o.buf_[kTag] = 0;
  }
  SharedText& operator=(const SharedText& o) noexcept {
    if (this != &o) {
      SharedText tmp(o);
      swap(tmp);
    }
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(buf_, o.buf_, sizeof buf_);
      o.buf_[kTag] = 0;
    }
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& o) noexcept {
    alignas(8) unsigned char t[16];
    std::memcpy(t, buf_, sizeof t);
    std::memcpy(buf_, o.buf_, sizeof t);
    std::memcpy(o.buf_, t, sizeof t);
  }

  const char* data() const noexcept {
    return is_heap() ? block()->bytes() : reinterpret_cast<const char*>(buf_);
  }
  std::size_t size() const noexcept { return is_heap() ? block()->size : buf_[kTag]; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }

  // True when both handles point at the same heap block (a shared copy).
  bool shares_with(const SharedText& o) const noexcept {
    return is_heap() && o.is_heap() && block() == o.block();
  }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t);
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr std::size_t kTag = 15;
  static constexpr unsigned char kHeap = 0x80;

  bool is_heap() const noexcept { return buf_[kTag] == kHeap; }
  Block* block() const noexcept {
    Block* b;
    std::memcpy(&b, buf_, sizeof b);
    return b;
  }

  void init(const char* p, std::size_t n) {
    if (n <= kInlineCapacity) {
      if (n != 0) std::memcpy(buf_, p, n);
      buf_[kTag] = static_cast<unsigned char>(n);
      return;
    }
    void* mem = ::operator new(sizeof(Block) + n);
    Block* b = ::new (mem) Block{{1}, n};
    std::memcpy(b->bytes(), p, n);
    std::memcpy(buf_, &b, sizeof b);
    buf_[kTag] = kHeap;
  }

  void release() noexcept {
    if (!is_heap()) return;
    Block* b = block();
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      b->~Block();
      ::operator delete(b);
    }
    buf_[kTag] = 0;
  }

  // Inline: bytes [0, 15) hold the text and the tag byte its length.
  // Heap: bytes [0, 8) hold the block pointer and the tag byte is kHeap.
  alignas(8) unsigned char buf_[16];
};

static_assert(sizeof(SharedText) == 16);

// Payload bytes share the representation of texts.
using SharedBytes = SharedText;

struct SharedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace qf::types
