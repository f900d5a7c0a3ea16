#pragma once
// Inside the JSON library: how untyped values are built by the reader that takes them
// straight from the text, and where their blocks come from while it does.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/value.h"

namespace orvel::json::detail {

// Large blocks that values give back are kept, up to this in all, for the next
// large value: a process that reads a large text now and then finds the pages of
// its values in place instead of faulting them in again (beside the reader's
// stacks, kept up to kKeptReaderBytes by each thread).
inline constexpr size_t kKeptBlockBytes = size_t(8) << 20;

// Value::parse's first try: the value built straight from the text, without the
// buffered tree. False when it gave up (anything but a plain well-formed text within
// the nesting budget); the buffered reader then reads the text with its exact errors.
bool read_value_directly(std::string_view text, uint32_t depth_budget, Value& out);

// An array or object of the n values or members at `items` (members in text order),
// whose bytes move into its block; the items are left as nulls.
Value array_of(Value* items, size_t n);
// An array of the n small integers at `items`.
Value array_of_small(const uint16_t* items, size_t n);
Value object_of(Member* items, size_t n);

// While one lives, the blocks this thread allocates for values (of at most a few KiB)
// come from chunks of up to 64 KiB, one allocation for many containers and strings; a
// chunk is freed when the last of its blocks goes, by whichever thread. The direct
// reader holds one while it builds a value from a long text.
class ChunkScope {
 public:
  explicit ChunkScope(size_t text_size);
  ~ChunkScope();
  ChunkScope(const ChunkScope&) = delete;
  ChunkScope& operator=(const ChunkScope&) = delete;

 private:
  bool active_ = false;
};

}  // namespace orvel::json::detail
