#include "pages/version_diff_page.h"

#include "package/data_layout.h"
#include "pages/file_presentation.h"
#include "pages/line_diff.h"
#include "pages/package_state.h"
#include "pages/page_render.h"
#include "pelk_common/files.h"
#include "pelk_common/log.h"
#include "store/snapshot_files.h"
#include "store/version_history.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <cerrno>

namespace pelk {
namespace {

// Beyond this many lines removed and added, a diff is more noise than help, and finding it
// costs time in proportion: the page links the two files instead.
constexpr std::size_t kMaxDiffEdits = 2000;

// Unchanged lines shown before and after each change.
constexpr std::size_t kDiffContext = 3;

// One side of the diff: the file's text, or why it has none.
struct DiffSide {
  bool present = false;  // a regular file at the path in this version
  std::string text;
  std::string refusal;   // non-empty when the file is not shown as text
};

DiffSide read_diff_side(const store::OpenSnapshot& tree, std::string_view path, const FilePageSettings& settings,
                        std::error_code& failure) {
  DiffSide side;
  auto entry = store::open_beneath(tree, path);
  if (!entry || entry->kind != store::EntryKind::file) return side;
  side.present = true;
  if (entry->size > settings.file_view_limit) {
    side.refusal = fmt::format("larger than {}", human_size(settings.file_view_limit));
    return side;
  }
  auto bytes = store::read_prefix(*entry, static_cast<std::size_t>(entry->size));
  if (!bytes) {
    failure = bytes.error();
    return side;
  }
  const std::string_view sniffed = std::string_view(*bytes).substr(0, kTextSniffBytes);
  const auto encoding = detect_text_encoding(sniffed, sniffed.size() == bytes->size());
  if (!encoding) {
    side.refusal = "a binary file";
    return side;
  }
  side.text = decode_text(*bytes, *encoding);
  return side;
}

std::string line_number(std::size_t index) { return std::to_string(index + 1); }

// The changes in runs of rows with up to kDiffContext unchanged lines around each, runs that
// would touch merged.
boost::json::array diff_hunks(const std::vector<LineEdit>& edits, const std::vector<std::string_view>& before,
                              const std::vector<std::string_view>& after) {
  boost::json::array hunks;
  std::vector<bool> shown(edits.size(), false);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].kind == LineEdit::Kind::same) continue;
    const std::size_t first = i >= kDiffContext ? i - kDiffContext : 0;
    const std::size_t last = std::min(edits.size() - 1, i + kDiffContext);
    for (std::size_t j = first; j <= last; ++j) shown[j] = true;
  }
  boost::json::array rows;
  auto close_hunk = [&] {
    if (rows.empty()) return;
    hunks.push_back(boost::json::object{{"rows", std::move(rows)}});
    rows = boost::json::array();
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (!shown[i]) {
      close_hunk();
      continue;
    }
    const LineEdit& edit = edits[i];
    boost::json::object row;
    const bool removed = edit.kind == LineEdit::Kind::removed, added = edit.kind == LineEdit::Kind::added;
    row["kind"] = removed ? "removed" : added ? "added" : "same";
    row["sign"] = removed ? "-" : added ? "+" : " ";
    row["before_line"] = added ? std::string() : line_number(edit.before);
    row["after_line"] = removed ? std::string() : line_number(edit.after);
    row["text"] = added ? after[edit.after] : before[edit.before];
    rows.push_back(std::move(row));
  }
  close_hunk();
  return hunks;
}

web::Response diff_page(web::RequestContext& context, const FilePageSettings& settings) {
  const std::string& name = context.params.segment("name");
  const std::string& path = context.params.segment("path");
  const std::string& to_id = context.params.segment("id");
  if (!package_exists(name)) return missing_package_page(context, name);
  const std::string package_directory = package_dir(name);
  const std::string base = "/packages/" + encode_url_path(name);

  boost::json::object missing;
  missing["package_name"] = name;
  missing["package_href"] = base;
  missing["missing_path"] = path;
  missing["root_href"] = base + "/versions";

  const auto& from_query = context.params.query_value("from");
  if (!from_query) return not_found_page(context, missing);
  const std::string from_id = *from_query;
  auto from = store::open_version(package_directory, from_id);
  auto to = store::open_version(package_directory, to_id);
  if (!from || !to) {
    const std::error_code error = !from ? from.error() : to.error();
    if (error.value() == ENOENT) return not_found_page(context, missing);
    logger(LogTarget::server).warn("failed to open a version in package {}: {}", escape_controls(name),
                                   os_error_text(error.value()));
    return failed_page();
  }

  std::error_code failure;
  DiffSide earlier = read_diff_side(from->tree, path, settings, failure);
  DiffSide later = read_diff_side(to->tree, path, settings, failure);
  if (failure) {
    logger(LogTarget::server).warn("failed to read a file in package {}: {}", escape_controls(name),
                                   os_error_text(failure.value()));
    return failed_page();
  }
  if (!earlier.present && !later.present) return not_found_page(context, missing);

  const std::string encoded_path = encode_url_path(path);
  auto side_context = [&](const DiffSide& side, const std::string& id) {
    boost::json::object made;
    made["short_id"] = id.substr(0, 12);
    made["id"] = id;
    made["present"] = side.present;
    made["raw_href"] = side.present ? boost::json::value(fmt::format("{}/versions/{}/raw/{}", base, id, encoded_path))
                                    : boost::json::value(nullptr);
    made["files_href"] = fmt::format("{}/versions/{}/files/", base, id);
    return made;
  };

  boost::json::object page;
  page["package_name"] = name;
  page["package_href"] = base;
  page["versions_href"] = base + "/versions";
  page["compare_href"] = fmt::format("{}/versions?from={}&to={}", base, from_id, to_id);
  page["path"] = path;
  page["before"] = side_context(earlier, from_id);
  page["after"] = side_context(later, to_id);
  page["refusal"] = nullptr;
  page["hunks"] = nullptr;
  page["has_hunks"] = false;
  page["identical"] = false;
  page["summary"] = nullptr;

  std::string refusal;
  if (!earlier.refusal.empty()) refusal = fmt::format("the earlier file is {}", earlier.refusal);
  if (refusal.empty() && !later.refusal.empty()) refusal = fmt::format("the later file is {}", later.refusal);
  std::vector<std::string_view> before_lines, after_lines;
  if (refusal.empty()) {
    before_lines = split_lines(earlier.text);
    after_lines = split_lines(later.text);
    if (std::max(before_lines.size(), after_lines.size()) > kMaxViewLines) {
      refusal = fmt::format("a file has more than {} lines", kMaxViewLines);
    }
  }
  if (refusal.empty()) {
    auto edits = diff_lines(before_lines, after_lines, kMaxDiffEdits);
    if (!edits) {
      refusal = fmt::format("more than {} lines differ", kMaxDiffEdits);
    } else {
      std::size_t removed = 0, added = 0;
      for (const LineEdit& edit : *edits) {
        removed += edit.kind == LineEdit::Kind::removed ? 1 : 0;
        added += edit.kind == LineEdit::Kind::added ? 1 : 0;
      }
      page["summary"] = fmt::format("{} {} removed, {} added.", removed, removed == 1 ? "line" : "lines", added);
      page["identical"] = removed == 0 && added == 0;
      boost::json::array hunks = diff_hunks(*edits, before_lines, after_lines);
      page["has_hunks"] = !hunks.empty();
      page["hunks"] = std::move(hunks);
    }
  }
  if (!refusal.empty()) page["refusal"] = "Not shown as a diff: " + refusal + ".";
  return render_page(context, "version_diff", page);
}

}  // namespace

web::Handler make_version_diff_page(FilePageSettings settings) {
  return [settings](web::RequestContext& context) -> web::Outcome { return diff_page(context, settings); };
}

std::string version_diff_href(std::string_view name, std::string_view from, std::string_view to, std::string_view path) {
  return fmt::format("/packages/{}/versions/{}/diff/{}?from={}", encode_url_path(name),
                     boost::urls::encode(to, boost::urls::unreserved_chars), encode_url_path(path),
                     boost::urls::encode(from, boost::urls::unreserved_chars));
}

}  // namespace pelk
