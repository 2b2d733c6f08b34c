#pragma once
// A line diff of two texts in space linear in the texts and the edit bound: lines compared by
// interned number, the shortest edit script found by halving at the middle snake of each part
// (O((N+M)·D) time, O(N+M+D) memory). Past `max_edits` lines added and removed, it gives up, so a
// pair of texts made to differ everywhere costs no more than that bound allows.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pelk {

struct LineEdit {
  enum class Kind : char { same, removed, added };
  Kind kind = Kind::same;
  std::size_t before = 0;  // index into the earlier lines (same, removed)
  std::size_t after = 0;   // index into the later lines (same, added)
};

// The lines of `text`, split at '\n' (the last one kept when it has no '\n').
std::vector<std::string_view> split_lines(std::string_view text);

// The edit script turning `before` into `after`, in order: every line of both appears once.
// nullopt when it would take more than `max_edits` lines added and removed.
std::optional<std::vector<LineEdit>> diff_lines(const std::vector<std::string_view>& before,
                                                const std::vector<std::string_view>& after, std::size_t max_edits);

}  // namespace pelk
