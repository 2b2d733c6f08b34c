#include "pages/line_diff.h"

#include <cstdint>
#include <unordered_map>

namespace pelk {
namespace {

// The part of the shortest edit path that crosses its middle: the diagonal run from (x, y) to
// (u, v), and the number of edits of the whole path.
struct MiddleSnake {
  std::ptrdiff_t x, y, u, v, edits;
};

class LineDiffer {
 public:
  LineDiffer(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b, std::size_t max_edits)
      : a_(std::move(a)), b_(std::move(b)),
        // A middle snake is met after at most half the edits from either end.
        max_half_(static_cast<std::ptrdiff_t>(max_edits / 2 + 1)),
        offset_(max_half_ + 2),
        forward_(static_cast<std::size_t>(2 * offset_ + 1)),
        backward_(static_cast<std::size_t>(2 * offset_ + 1)),
        max_edits_(static_cast<std::ptrdiff_t>(max_edits)) {}

  std::optional<std::vector<LineEdit>> run() {
    if (!compare(0, static_cast<std::ptrdiff_t>(a_.size()), 0, static_cast<std::ptrdiff_t>(b_.size()))) {
      return std::nullopt;
    }
    return std::move(edits_);
  }

 private:
  void same(std::ptrdiff_t x, std::ptrdiff_t y) {
    edits_.push_back({LineEdit::Kind::same, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
  }

  // Appends the edits of a[a0, a1) to b[b0, b1); false past the bound.
  bool compare(std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0, std::ptrdiff_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) same(a0++, b0++);
    std::ptrdiff_t suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - suffix - 1] == b_[b1 - suffix - 1]) ++suffix;
    a1 -= suffix;
    b1 -= suffix;
    if (a0 == a1 || b0 == b1) {
      // What is left is one side only; it counts against the bound like any edit.
      spent_ += (a1 - a0) + (b1 - b0);
      if (spent_ > max_edits_) return false;
      for (std::ptrdiff_t x = a0; x < a1; ++x) edits_.push_back({LineEdit::Kind::removed, static_cast<std::size_t>(x), 0});
      for (std::ptrdiff_t y = b0; y < b1; ++y) edits_.push_back({LineEdit::Kind::added, 0, static_cast<std::size_t>(y)});
    } else {
      // Both sides left and no common first or last line: at least two edits, so both halves
      // around the middle snake are smaller than this part.
      auto snake = middle_snake(a0, a1, b0, b1);
      if (!snake || snake->edits > max_edits_) return false;
      if (!compare(a0, snake->x, b0, snake->y)) return false;
      for (std::ptrdiff_t x = snake->x, y = snake->y; x < snake->u; ++x, ++y) same(x, y);
      if (!compare(snake->u, a1, snake->v, b1)) return false;
    }
    for (std::ptrdiff_t i = 0; i < suffix; ++i) same(a1 + i, b1 + i);
    return true;
  }

  std::ptrdiff_t& forward(std::ptrdiff_t k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  std::ptrdiff_t& backward(std::ptrdiff_t k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

  // Walks from both corners of a[a0, a1) × b[b0, b1) at once, one more edit each round, until the
  // two fronts meet; nullopt when that takes more than the bound's half from each side.
  std::optional<MiddleSnake> middle_snake(std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0, std::ptrdiff_t b1) {
    const std::ptrdiff_t n = a1 - a0, m = b1 - b0, delta = n - m;
    const bool odd = (delta & 1) != 0;
    forward(1) = 0;
    backward(1) = 0;
    for (std::ptrdiff_t d = 0; d <= max_half_; ++d) {
      for (std::ptrdiff_t k = -d; k <= d; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && forward(k - 1) < forward(k + 1))) ? forward(k + 1) : forward(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t start_x = x, start_y = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        forward(k) = x;
        if (odd && k >= delta - (d - 1) && k <= delta + (d - 1) && x + backward(delta - k) >= n) {
          return MiddleSnake{a0 + start_x, b0 + start_y, a0 + x, b0 + y, 2 * d - 1};
        }
      }
      for (std::ptrdiff_t c = -d; c <= d; c += 2) {
        std::ptrdiff_t x = (c == -d || (c != d && backward(c - 1) < backward(c + 1))) ? backward(c + 1) : backward(c - 1) + 1;
        std::ptrdiff_t y = x - c;
        const std::ptrdiff_t start_x = x, start_y = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        backward(c) = x;
        if (!odd && delta - c >= -d && delta - c <= d && x + forward(delta - c) >= n) {
          return MiddleSnake{a1 - x, b1 - y, a1 - start_x, b1 - start_y, 2 * d};
        }
      }
    }
    return std::nullopt;
  }

  std::vector<std::uint32_t> a_, b_;
  std::ptrdiff_t max_half_, offset_;
  std::vector<std::ptrdiff_t> forward_, backward_;
  std::ptrdiff_t max_edits_;
  std::ptrdiff_t spent_ = 0;
  std::vector<LineEdit> edits_;
};

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::optional<std::vector<LineEdit>> diff_lines(const std::vector<std::string_view>& before,
                                                const std::vector<std::string_view>& after, std::size_t max_edits) {
  // Each distinct line becomes a number, so the walk compares integers.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  auto number_all = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> numbered;
    numbered.reserve(lines.size());
    for (std::string_view line : lines) {
      numbered.push_back(numbers.try_emplace(line, static_cast<std::uint32_t>(numbers.size())).first->second);
    }
    return numbered;
  };
  auto a = number_all(before);
  auto b = number_all(after);
  return LineDiffer(std::move(a), std::move(b), max_edits).run();
}

}  // namespace pelk
