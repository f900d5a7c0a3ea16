// Untyped JSON values: their storage (texts, array and object blocks), copying,
// comparing and taking apart without recursion, and object access.

#include "json/value.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <new>

#include "json/document.h"
#include "json/read.h"
#include "json/value_storage.h"

namespace orvel::json {

// ---- Kept blocks -------------------------------------------------------------------

namespace {

// Blocks of at least kKeptBlockLeast bytes that values give back, the latest kept up
// to kKeptBlockBytes in all; a large value takes one of about its size. Any thread
// gives and takes (values move between threads).
class KeptBlocks {
 public:
  static constexpr size_t kKeptBlockLeast = 64 << 10;

  // A kept block of at least `bytes` (and at most twice as many), or nullptr.
  void* take(size_t bytes) {
    std::lock_guard hold(lock_);
    for (size_t i = count_; i-- > 0;) {
      if (kept_[i].bytes < bytes || kept_[i].bytes / 2 > bytes) continue;
      void* p = kept_[i].p;
      held_ -= kept_[i].bytes;
      std::move(kept_ + i + 1, kept_ + count_, kept_ + i);
      --count_;
      return p;
    }
    return nullptr;
  }

  // False when the block is not for keeping (the caller frees it); the oldest
  // kept ones go to make room.
  bool give(void* p) {
    const size_t bytes = ::malloc_usable_size(p);
    if (bytes < kKeptBlockLeast || bytes > detail::kKeptBlockBytes) return false;
    Entry gone[kSlots];
    size_t n = 0;
    {
      std::lock_guard hold(lock_);
      while (count_ > 0 && (count_ == kSlots || held_ + bytes > detail::kKeptBlockBytes)) {
        gone[n++] = kept_[0];
        held_ -= kept_[0].bytes;
        std::move(kept_ + 1, kept_ + count_, kept_);
        --count_;
      }
      kept_[count_++] = Entry{p, bytes};
      held_ += bytes;
    }
    for (size_t i = 0; i < n; ++i) ::operator delete(gone[i].p);
    return true;
  }

 private:
  static constexpr size_t kSlots = 8;
  struct Entry {
    void* p;
    size_t bytes;
  };
  std::mutex lock_;
  Entry kept_[kSlots];
  size_t count_ = 0;
  size_t held_ = 0;
};

// Never destroyed: values may be freed by static destructors.
KeptBlocks& kept_blocks() {
  static KeptBlocks* kept = new KeptBlocks;
  return *kept;
}

void* large_new(size_t bytes) {
  if (bytes >= KeptBlocks::kKeptBlockLeast)
    if (void* p = kept_blocks().take(bytes)) return p;
  return ::operator new(bytes);
}

void large_delete(void* p) noexcept {
  if (!kept_blocks().give(p)) ::operator delete(p);
}

}  // namespace

// ---- Chunks ------------------------------------------------------------------------

namespace {

// A chunk starts with the count of its live blocks (the scope that fills it holds one
// more); each block in it is preceded by the chunk's address. Blocks are counted without
// atomics while the scope fills the chunk: none of them has left the thread yet.
struct Chunk {
  std::atomic<size_t> live;
  size_t bytes;
};

constexpr size_t kChunkBytes = 64 << 10;
constexpr size_t kLargestChunked = 4 << 10;
constexpr size_t kChunkedText = 4 << 10;  // shorter texts allocate block by block

struct ChunkState {
  Chunk* chunk = nullptr;
  size_t used = 0;
  size_t next_bytes = 0;  // 0: no scope
};
thread_local ChunkState t_chunks;

void chunk_release(Chunk* c) noexcept {
  if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(c);
}

// Room for `bytes` (a multiple of 8); `in_chunk` says where it came from.
void* block_new(size_t bytes, bool& in_chunk) {
  ChunkState& st = t_chunks;
  if (st.next_bytes == 0 || bytes > kLargestChunked) {
    in_chunk = false;
    return large_new(bytes);
  }
  const size_t need = sizeof(Chunk*) + bytes;
  if (!st.chunk || st.used + need > st.chunk->bytes) {
    if (st.chunk) chunk_release(st.chunk);
    const size_t size = std::max(st.next_bytes, sizeof(Chunk) + need);
    st.chunk = new (::operator new(size)) Chunk{{1}, size};
    st.used = sizeof(Chunk);
    st.next_bytes = std::min(st.next_bytes * 2, kChunkBytes);
  }
  char* at = reinterpret_cast<char*>(st.chunk) + st.used;
  st.used += need;
  std::memcpy(at, &st.chunk, sizeof(Chunk*));
  st.chunk->live.store(st.chunk->live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  in_chunk = true;
  return at + sizeof(Chunk*);
}

void block_delete(void* p, bool in_chunk) noexcept {
  if (!in_chunk) {
    large_delete(p);
    return;
  }
  Chunk* c;
  // The chunk's address stands just before the block (an address sum, as the block
  // seen alone has nothing before it).
  std::memcpy(&c, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) - sizeof(Chunk*)), sizeof c);
  chunk_release(c);
}

}  // namespace

namespace detail {

ChunkScope::ChunkScope(size_t text_size) {
  ChunkState& st = t_chunks;
  if (text_size < kChunkedText || st.next_bytes != 0) return;
  active_ = true;
  st.next_bytes = std::min(std::max<size_t>(text_size, 4 << 10), kChunkBytes);
}

ChunkScope::~ChunkScope() {
  if (!active_) return;
  ChunkState& st = t_chunks;
  if (st.chunk) chunk_release(st.chunk);
  st = ChunkState{};
}

}  // namespace detail

// ---- Texts -----------------------------------------------------------------------

namespace detail {

// A text in its own block says in this byte whether the block lives in a chunk (bytes
// 8 to 13 are otherwise unused by such a text).
constexpr size_t kChunkedTextByte = 13;

void text_init(unsigned char* b, std::string_view s) {
  if (s.size() <= kInlineText) {
    std::memset(b, 0, 15);
    if (!s.empty()) std::memcpy(b, s.data(), s.size());
    b[14] = uint8_t(s.size());
    return;
  }
  const size_t len = s.size();
  bool in_chunk;
  char* block = static_cast<char*>(block_new((sizeof len + len + 7) & ~size_t(7), in_chunk));
  std::memcpy(block, &len, sizeof len);
  std::memcpy(block + sizeof len, s.data(), len);
  std::memcpy(b, &block, sizeof block);
  b[kChunkedTextByte] = in_chunk;
  b[14] = kHeapText;
}

void text_free(unsigned char* b) noexcept {
  if (b[14] != kHeapText) return;
  char* block;
  std::memcpy(&block, b, sizeof block);
  block_delete(block, b[kChunkedTextByte] != 0);
  b[14] = 0;
}

}  // namespace detail

// ---- Blocks ------------------------------------------------------------------------

namespace {

// Set in a block's capacity when the block lives in a chunk.
constexpr size_t kInChunk = size_t(1) << 63;

// A block: its size and capacity (kInChunk set in a block from a chunk), then the
// items. An all-zero item is a valid null value (and an empty key), so zeroed room
// needs no constructor.
struct Header {
  size_t size;
  size_t cap_bits;
  size_t cap() const { return cap_bits & ~kInChunk; }
};

template <class T>
T* items_of(Header* h) {
  return reinterpret_cast<T*>(h + 1);
}

template <class T>
Header* allocate(size_t cap, size_t size) {
  bool in_chunk;
  auto* h = static_cast<Header*>(block_new(sizeof(Header) + cap * sizeof(T), in_chunk));
  h->size = size;
  h->cap_bits = cap | (in_chunk ? kInChunk : 0);
  return h;
}

void deallocate(Header* h) noexcept { block_delete(h, (h->cap_bits & kInChunk) != 0); }

// Moves the items into a larger block: values and members are held by address
// nowhere but in their block, so their bytes move as they are.
template <class T>
Header* grow(Header* h, size_t at_least) {
  const size_t size = h ? h->size : 0;
  const size_t cap = std::max<size_t>({at_least, h ? h->cap() * 2 : 0, 4});
  Header* bigger = allocate<T>(cap, size);
  if (h) {
    std::memcpy(static_cast<void*>(items_of<T>(bigger)), items_of<T>(h), size * sizeof(T));
    deallocate(h);
  }
  return bigger;
}

template <class T>
void destroy(Header* h) noexcept {
  if (!h) return;
  T* p = items_of<T>(h);
  for (size_t i = 0; i < h->size; ++i) p[i].~T();
  deallocate(h);
}

}  // namespace

struct Array::Block : Header {};
struct Object::Block : Header {};

Array::Array(size_t n) {
  if (n == 0) return;
  b_ = static_cast<Block*>(allocate<Value>(n, n));
  std::memset(static_cast<void*>(data()), 0, n * sizeof(Value));
}

Array::Array(std::initializer_list<Value> values) {
  reserve(values.size());
  for (const Value& v : values) push_back(v);
}

Array::Array(std::vector<Value> values) {
  reserve(values.size());
  for (Value& v : values) push_back(std::move(v));
}

// Each element copied as a value: nested containers without recursion.
Array::Array(const Array& o) {
  reserve(o.size());
  for (const Value& v : o) push_back(v);
}

Array& Array::operator=(const Array& o) {
  if (this != &o) *this = Array(o);
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  if (this != &o) {
    Array old(std::move(*this));
    b_ = std::exchange(o.b_, nullptr);
  }
  return *this;
}

Array::~Array() { destroy<Value>(b_); }

size_t Array::size() const { return b_ ? b_->size : 0; }
Value* Array::data() { return b_ ? items_of<Value>(b_) : nullptr; }
const Value* Array::data() const { return b_ ? items_of<Value>(b_) : nullptr; }
Value* Array::end() { return data() + size(); }
const Value* Array::end() const { return data() + size(); }
Value& Array::operator[](size_t i) { return data()[i]; }
const Value& Array::operator[](size_t i) const { return data()[i]; }

void Array::reserve(size_t n) {
  if (n > (b_ ? b_->cap() : 0)) b_ = static_cast<Block*>(grow<Value>(b_, n));
}

void Array::push_back(Value v) {
  if (!b_ || b_->size == b_->cap()) b_ = static_cast<Block*>(grow<Value>(b_, size() + 1));
  new (data() + b_->size) Value(std::move(v));
  ++b_->size;
}

void Array::pop_back() {
  data()[b_->size - 1].~Value();
  --b_->size;
}

Value* Array::erase(Value* at) {
  Value* p = data();
  const size_t i = size_t(at - p);
  p[i].~Value();
  std::memmove(static_cast<void*>(p + i), p + i + 1, (b_->size - i - 1) * sizeof(Value));
  --b_->size;
  return p + i;
}

void Array::clear() { *this = Array(); }

Object::Object(const Object& o) {
  if (o.empty()) return;
  b_ = static_cast<Block*>(allocate<Member>(o.size(), 0));
  for (const Member& m : o) {
    new (begin() + b_->size) Member{Key(m.first.view()), m.second};
    ++b_->size;
  }
}

Object& Object::operator=(const Object& o) {
  if (this != &o) *this = Object(o);
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    Object old(std::move(*this));
    b_ = std::exchange(o.b_, nullptr);
  }
  return *this;
}

Object::~Object() { destroy<Member>(b_); }

Object Object::uninitialised(size_t n) {
  Object o;
  if (n != 0) o.b_ = static_cast<Block*>(allocate<Member>(n, n));
  return o;
}

size_t Object::size() const { return b_ ? b_->size : 0; }
Member* Object::begin() { return b_ ? items_of<Member>(b_) : nullptr; }
Member* Object::end() { return begin() + size(); }
const Member* Object::begin() const { return b_ ? items_of<Member>(b_) : nullptr; }
const Member* Object::end() const { return begin() + size(); }

Member* Object::erase(Member* at) {
  Member* p = begin();
  const size_t i = size_t(at - p);
  p[i].~Member();
  std::memmove(static_cast<void*>(p + i), p + i + 1, (b_->size - i - 1) * sizeof(Member));
  --b_->size;
  return p + i;
}

Member* Object::insert(Member* at, Member m) {
  const size_t i = size_t(at - begin());
  if (!b_ || b_->size == b_->cap()) b_ = static_cast<Block*>(grow<Member>(b_, size() + 1));
  Member* p = begin();
  std::memmove(static_cast<void*>(p + i + 1), p + i, (b_->size - i) * sizeof(Member));
  new (p + i) Member(std::move(m));
  ++b_->size;
  return p + i;
}

Member& Object::push_back(Member m) {
  if (!b_ || b_->size == b_->cap()) b_ = static_cast<Block*>(grow<Member>(b_, size() + 1));
  Member* p = new (begin() + b_->size) Member(std::move(m));
  ++b_->size;
  return *p;
}

void Object::reserve(size_t n) {
  if (n > (b_ ? b_->cap() : 0)) b_ = static_cast<Block*>(grow<Member>(b_, n));
}

void Object::clear() { *this = Object(); }

namespace {
// Byte-wise order of keys. Two inline keys are compared as their fifteen bytes (the
// text with zeros after it, then its length), which order as the texts do; keys of
// eight bytes or more are told apart by their first eight at once.
bool key_less(const Key& a, const Key& b) {
  static_assert(sizeof(Key) == 16 && std::endian::native == std::endian::little);
  unsigned char x_bytes[16], y_bytes[16];
  std::memcpy(x_bytes, static_cast<const void*>(&a), 16);
  std::memcpy(y_bytes, static_cast<const void*>(&b), 16);
  if (x_bytes[detail::kInlineText] != detail::kHeapText && y_bytes[detail::kInlineText] != detail::kHeapText) {
    uint64_t x0, x1, y0, y1;
    std::memcpy(&x0, x_bytes, 8);
    std::memcpy(&y0, y_bytes, 8);
    if (x0 != y0) return __builtin_bswap64(x0) < __builtin_bswap64(y0);
    std::memcpy(&x1, x_bytes + 8, 8);
    std::memcpy(&y1, y_bytes + 8, 8);
    constexpr uint64_t kFifteen = 0x00FFFFFFFFFFFFFFu;  // the last byte is not the key's
    return __builtin_bswap64(x1 & kFifteen) < __builtin_bswap64(y1 & kFifteen);
  }
  const std::string_view x = a.view(), y = b.view();
  if (x.size() >= 8 && y.size() >= 8) {
    uint64_t p, q;
    std::memcpy(&p, x.data(), sizeof p);
    std::memcpy(&q, y.data(), sizeof q);
    if (p != q) return __builtin_bswap64(p) < __builtin_bswap64(q);
  }
  return x < y;
}
}  // namespace

void Object::sort_and_dedupe() {
  Member* p = begin();
  const size_t n = size();
  auto by_key = [](const Member& a, const Member& b) { return key_less(a.first, b.first); };
  if (std::is_sorted(p, p + n, by_key)) {
    // Already in key order (as this library writes objects): nothing to move.
  } else if (n <= 32) {
    // Small objects: a stable insertion sort without the merge buffer; members are
    // moved by their bytes, as the blocks move them.
    for (size_t i = 1; i < n; ++i) {
      if (!by_key(p[i], p[i - 1])) continue;
      size_t j = i - 1;
      while (j > 0 && by_key(p[i], p[j - 1])) --j;
      alignas(Member) unsigned char moving[sizeof(Member)];
      std::memcpy(moving, static_cast<const void*>(p + i), sizeof(Member));
      std::memmove(static_cast<void*>(p + j + 1), p + j, (i - j) * sizeof(Member));
      std::memcpy(static_cast<void*>(p + j), moving, sizeof(Member));
    }
  } else {
    std::stable_sort(p, p + n, by_key);
  }
  size_t w = 0;
  for (size_t r = 0; r < n; ++r) {
    if (r + 1 < n && p[r + 1].first.view() == p[r].first.view()) {
      p[r].~Member();
      new (p + r) Member();
      continue;
    }
    if (w != r) p[w] = std::move(p[r]);
    ++w;
  }
  for (size_t k = w; k < n; ++k) p[k].~Member();
  if (b_) b_->size = w;
}

namespace detail {

Value array_of(Value* items, size_t n) {
  if (n == 0) return Value(Array());
  Array a(n);
  std::memcpy(static_cast<void*>(a.data()), items, n * sizeof(Value));
  std::memset(static_cast<void*>(items), 0, n * sizeof(Value));
  return Value(std::move(a));
}

Value array_of_small(const uint16_t* items, size_t n) {
  if (n == 0) return Value(Array());
  Array a(n);
  Value* out = a.data();
  for (size_t i = 0; i < n; ++i) new (out + i) Value(uint64_t{items[i]});
  return Value(std::move(a));
}

Value object_of(Member* items, size_t n) {
  if (n == 0) return Value(Object());
  Object o = Object::uninitialised(n);
  std::memcpy(static_cast<void*>(o.begin()), items, n * sizeof(Member));
  std::memset(static_cast<void*>(items), 0, n * sizeof(Member));
  o.sort_and_dedupe();
  return Value(std::move(o));
}

}  // namespace detail

// ---- Values ------------------------------------------------------------------------

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::U64: return double(as_u64());
    case Kind::I64: return double(as_i64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

namespace {
template <class Obj>
auto lower(Obj& o, std::string_view key) {
  return std::lower_bound(o.begin(), o.end(), key, [](const Member& m, std::string_view k) { return m.first.view() < k; });
}
}  // namespace

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = lower(o, key);
  if (it == o.end() || it->first.view() != key) return nullptr;
  return &it->second;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Value::set(std::string_view key, Value v) {
  if (is_null()) *this = Value(Object());
  Object& o = as_object();
  auto it = lower(o, key);
  if (it != o.end() && it->first.view() == key) {
    it->second = std::move(v);
    return it->second;
  }
  return o.insert(it, Member{Key(key), std::move(v)})->second;
}

bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  Object& o = as_object();
  auto it = lower(o, key);
  if (it == o.end() || it->first.view() != key) return false;
  o.erase(it);
  return true;
}

Value& Value::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(key, Value());
}

void Value::push_back(Value v) {
  if (is_null()) *this = Value(Array());
  as_array().push_back(std::move(v));
}

std::expected<Value, Error> Value::parse(std::string_view text) { return parse(text, ReadOptions{}); }

std::expected<Value, Error> Value::parse(std::string_view text, const ReadOptions& options) {
  // Straight from the text when even a text of the smallest values (about 16 bytes
  // of stacks and blocks for each byte) stays within the values' limit; else
  // through the buffered tree, which stops at the limit.
  if (text.size() <= options.values_limit / 16) {
    if (Value v; detail::read_value_directly(text, options.depth_budget, v)) return v;
  }
  DocumentLoan doc(options);
  if (auto s = doc->parse(text); !s) return fail(std::move(s.error()));
  if (auto s = doc->end(); !s) return fail(std::move(s.error()));
  // Rebuilt as values, a node takes half its bytes, but a packed byte array 16
  // bytes for each of its bytes.
  if (options.values_limit != ReadOptions{}.values_limit) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < doc->node_count(); ++i) {
      const detail::Node& n = doc->node(i);
      bytes += sizeof(Value) * (n.packed ? size_t(n.count) + 1 : 1);
      if (bytes > options.values_limit) return fail(doc->values_over_limit(n.start));
    }
  }
  return to_value(doc->root());
}

Value::Value(const Value& other) : Value() { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Value::copy_from(const Value& src) {
  struct Task {
    const Value* from;
    Value* to;
  };
  std::vector<Task> tasks;
  // A scalar or string is copied at once; a container gets its block of nulls (or
  // empty members) now and its contents as a task of its own.
  auto copy_one = [&tasks](const Value& from, Value& to) {
    switch (from.kind()) {
      case Kind::String:
        to = Value(from.as_string());
        return;
      case Kind::Array: {
        const Array& a = from.as_array();
        to = Value(Array(a.size()));
        Value* out = to.as_array().data();
        for (size_t i = 0; i < a.size(); ++i) {
          if (a[i].is_container()) tasks.push_back({&a[i], &out[i]});
          else if (a[i].is_string()) out[i] = Value(a[i].as_string());
          else std::memcpy(out[i].b_, a[i].b_, sizeof out[i].b_);
        }
        return;
      }
      case Kind::Object: {
        const Object& o = from.as_object();
        Object copy = Object::uninitialised(o.size());
        Member* out = copy.begin();
        if (!o.empty()) std::memset(static_cast<void*>(out), 0, o.size() * sizeof(Member));
        to = Value(std::move(copy));
        out = to.as_object().begin();
        for (size_t i = 0; i < o.size(); ++i) {
          out[i].first = Key(o[i].first.view());
          const Value& v = o[i].second;
          if (v.is_container()) tasks.push_back({&v, &out[i].second});
          else if (v.is_string()) out[i].second = Value(v.as_string());
          else std::memcpy(out[i].second.b_, v.b_, sizeof v.b_);
        }
        return;
      }
      default:
        std::memcpy(to.b_, from.b_, sizeof to.b_);
        return;
    }
  };
  copy_one(src, *this);
  while (!tasks.empty()) {
    Task t = tasks.back();
    tasks.pop_back();
    copy_one(*t.from, *t.to);
  }
}

void Value::release() noexcept {
  if (kind() == Kind::String) {
    detail::text_free(b_);
    return;
  }
  // Blocks are taken apart one at a time from a stack of their own, so destroying a
  // deep value never recurses; the stack starts inline and seldom grows.
  struct Pending {
    Header* block;
    bool object;
  };
  Pending inline_stack[64];
  std::vector<Pending> spill;
  size_t top = 0;
  auto push = [&](Header* h, bool object) {
    if (!h) return;
    if (top < std::size(inline_stack)) inline_stack[top++] = {h, object};
    else spill.push_back({h, object});
  };
  // A container's block is the first word of its value's bytes.
  auto block_of = [](const Value& v) {
    Header* h;
    std::memcpy(&h, v.b_, sizeof h);
    return h;
  };
  auto take_value = [&](Value& v) {
    switch (v.kind()) {
      case Kind::String: detail::text_free(v.b_); break;
      case Kind::Array: push(block_of(v), false); break;
      case Kind::Object: push(block_of(v), true); break;
      default: break;
    }
  };
  take_value(*this);
  for (;;) {
    Pending p;
    if (!spill.empty()) {
      p = spill.back();
      spill.pop_back();
    } else if (top > 0) {
      p = inline_stack[--top];
    } else {
      break;
    }
    if (p.object) {
      Member* m = items_of<Member>(p.block);
      for (size_t i = 0; i < p.block->size; ++i) {
        std::destroy_at(&m[i].first);
        take_value(m[i].second);
      }
    } else {
      Value* v = items_of<Value>(p.block);
      for (size_t i = 0; i < p.block->size; ++i)
        if (v[i].kind() >= Kind::String) take_value(v[i]);
    }
    deallocate(p.block);
  }
  std::memset(b_, 0, sizeof b_);
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pairs{{&a, &b}};
  while (!pairs.empty()) {
    auto [x, y] = pairs.back();
    pairs.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool: if (x->as_bool() != y->as_bool()) return false; break;
      case Value::Kind::U64:
      case Value::Kind::I64: if (x->as_u64() != y->as_u64()) return false; break;
      case Value::Kind::F64: if (x->as_f64() != y->as_f64()) return false; break;
      case Value::Kind::String: if (x->as_string() != y->as_string()) return false; break;
      case Value::Kind::Array: {
        const Array& p = x->as_array();
        const Array& q = y->as_array();
        if (p.size() != q.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) pairs.push_back({&p[i], &q[i]});
        break;
      }
      case Value::Kind::Object: {
        const Object& p = x->as_object();
        const Object& q = y->as_object();
        if (p.size() != q.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) {
          if (p[i].first.view() != q[i].first.view()) return false;
          pairs.push_back({&p[i].second, &q[i].second});
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace orvel::json
