#include "api/package_api.h"

#include "access/access_gates.h"

#include "api/error_response.h"
#include "api/package_document.h"
#include "package/model.h"
#include "package/new_package_name.h"
#include "package/package_list.h"
#include "package/package_search.h"
#include "pages/package_list_page.h"
#include "pelk_common/utf8.h"
#include "pelk_common/log.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {
namespace {

namespace json = boost::json;
using web::http::status;

// Deeper bodies are refused as unreadable; the parser keeps its own stack, so this bounds memory,
// not recursion.
constexpr std::size_t kMaxJsonDepth = 128;

// Follows the parse of a create_repo body and records what the shape check needs: the kind of the
// top-level value, the top-level "name" members (or array elements) and whether the name string
// was written without escapes. Names are views into the body.
class NewRepoShape {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Root { none, object, array, other };

  explicit NewRepoShape(std::string_view body) : body_(body) {}

  Root root = Root::none;
  std::size_t name_members = 0;   // top-level members called "name" (object body)
  std::size_t elements = 0;       // top-level elements (array body)
  bool name_is_string = false;    // the (first) name value, or the first element, is a string
  bool name_has_escapes = false;  // ... and it was written with escape sequences
  std::string_view name;          // ... and its text, inside the body

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return begin_container(Root::object); }
  bool on_object_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_array_begin(json::error_code&) { return begin_container(Root::array); }
  bool on_array_end(std::size_t, json::error_code&) { return end_container(); }

  bool on_key_part(json::string_view piece, std::size_t, json::error_code&) {
    if (depth_ == 1) append_key(piece);
    return true;
  }
  bool on_key(json::string_view piece, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      append_key(piece);
      value_is_name_ = key_ == "name";
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view, std::size_t, json::error_code&) {
    if (!in_string_) begin_value(true);
    in_string_ = true;
    ++string_pieces_;
    return true;
  }
  bool on_string(json::string_view last_piece, std::size_t, json::error_code&) {
    if (!in_string_) begin_value(true);
    if (recording_string_) finish_name(last_piece);
    in_string_ = false;
    string_pieces_ = 0;
    recording_string_ = false;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) {
    if (!in_number_) begin_value(false);
    in_number_ = true;
    return true;
  }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return end_number(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return end_number(); }
  bool on_double(double, json::string_view, json::error_code&) { return end_number(); }
  bool on_bool(bool, json::error_code&) {
    begin_value(false);
    return true;
  }
  bool on_null(json::error_code&) {
    begin_value(false);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool begin_container(Root kind) {
    if (depth_ == 0) {
      root = kind;
    } else {
      begin_value(false);
    }
    ++depth_;
    return true;
  }
  bool end_container() {
    --depth_;
    return true;
  }
  bool end_number() {
    if (!in_number_) begin_value(false);
    in_number_ = false;
    return true;
  }

  void append_key(json::string_view piece) {
    // Only "name" matters: longer keys need not be kept.
    if (key_.size() <= 4) key_.append(piece.data(), std::min<std::size_t>(piece.size(), 5));
  }

  // A value starts at the current depth.
  void begin_value(bool is_string) {
    if (depth_ == 0) {
      root = Root::other;
      return;
    }
    if (depth_ != 1) return;
    bool counts = false;
    if (root == Root::object && value_is_name_) {
      counts = ++name_members == 1;
      value_is_name_ = false;
    } else if (root == Root::array) {
      counts = ++elements == 1;
    }
    if (counts) {
      name_is_string = is_string;
      recording_string_ = is_string;
    }
  }

  // The name is taken as the raw text between its quotation marks. Unescaped text arrives as one
  // piece pointing into the body; an escape splits the string or moves it into the parser's own
  // buffer, so anything else counts as written with escapes.
  void finish_name(json::string_view last_piece) {
    if (string_pieces_ == 0 && last_piece.empty()) {
      name = {};
      return;
    }
    // Compared as addresses: the piece may point into the body or into the parser's buffer.
    auto piece_address = reinterpret_cast<std::uintptr_t>(last_piece.data());
    auto body_address = reinterpret_cast<std::uintptr_t>(body_.data());
    std::size_t offset = piece_address - body_address;
    bool in_body = string_pieces_ == 0 && piece_address > body_address &&
                   offset + last_piece.size() < body_.size() && body_[offset - 1] == '"' &&
                   body_[offset + last_piece.size()] == '"';
    if (!in_body) {
      name_has_escapes = true;
      return;
    }
    name = body_.substr(offset, last_piece.size());
    if (name.find('\\') != std::string_view::npos) name_has_escapes = true;
  }

  std::string_view body_;
  std::size_t depth_ = 0;
  std::string key_;
  bool value_is_name_ = false;
  bool in_string_ = false;
  bool in_number_ = false;
  bool recording_string_ = false;
  std::size_t string_pieces_ = 0;
};

json::value optional_json(const std::optional<std::string>& value) {
  if (value) return json::string(*value);
  return nullptr;
}

}  // namespace

std::expected<std::string_view, BodyRefusal> read_new_repo(std::string_view body) {
  auto unreadable = [](std::string reason) {
    return std::unexpected(BodyRefusal{status::bad_request, std::move(reason)});
  };
  auto wrong_shape = [](std::string reason) {
    return std::unexpected(BodyRefusal{status::unprocessable_entity, std::move(reason)});
  };
  if (!is_valid_utf8(body)) return unreadable("the body is not valid UTF-8");

  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<NewRepoShape> parser(options, body);
  json::error_code error;
  std::size_t consumed = parser.write_some(false, body.data(), body.size(), error);
  if (error) return unreadable(error.message() + " at byte " + std::to_string(consumed));
  if (!parser.done()) return unreadable("incomplete JSON");
  if (consumed < body.size()) return unreadable("trailing characters at byte " + std::to_string(consumed));

  const NewRepoShape& shape = parser.handler();
  switch (shape.root) {
    case NewRepoShape::Root::object:
      if (shape.name_members == 0) return wrong_shape("missing field `name`");
      if (shape.name_members > 1) return wrong_shape("duplicate field `name`");
      break;
    case NewRepoShape::Root::array:
      if (shape.elements != 1) {
        return wrong_shape("invalid length " + std::to_string(shape.elements) + ", expected an array of one string");
      }
      break;
    default:
      return wrong_shape("expected an object with a `name` member");
  }
  if (!shape.name_is_string) return wrong_shape("invalid type for `name`, expected a string");
  if (shape.name_has_escapes) return wrong_shape("`name` is written with escape sequences");
  return shape.name;
}

namespace {

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates `path` and every missing directory above it (mode 0777, less the umask). Directories
// that exist already are fine. Returns 0 or the errno of the failing step.
int create_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == EEXIST) return is_directory(path) ? 0 : EEXIST;
  if (error != ENOENT) return error;
  std::string parent = parent_path(path);
  if (parent.empty() || parent == path) return error;
  if (int parent_error = create_directories(parent); parent_error != 0) return parent_error;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  error = errno;
  if (error == EEXIST && is_directory(path)) return 0;
  return error;
}

}  // namespace

web::Outcome create_repo(web::RequestContext& context) { return create_repo_guarded(context, AccessPolicy{}); }

web::Outcome create_repo_guarded(web::RequestContext& context, const AccessPolicy& access) {
  auto name = read_new_repo(context.body);
  if (!name) {
    logger(LogTarget::server)
        .warn("JSON body of create_repo refused: {}", escape_controls(name.error().reason));
    return web::Forward{name.error().status_code};
  }
  if (name->empty()) return web::Response::text("Repository name cannot be empty!");
  if (!is_valid_package_name(*name)) return web::Response::text("Invalid repository name!");
  if (auto allowed = check_new_package_name(*name); !allowed) return web::Response::text(std::move(allowed.error()));
  if (access.enabled()) {
    const AccessToken* token = access.find(bearer_token(context.header));
    if (token == nullptr || !AccessPolicy::may_write(*token, *name)) return forbidden_response();
  }

  const std::string directory = package_dir(*name);
  struct stat existing {};
  if (::stat(directory.c_str(), &existing) == 0) {
    logger(LogTarget::server)
        .info("Attempt to create repository '{}' which already exists.", escape_controls(*name));
    return web::Response::text("This repository already exists!");
  }
  if (int error = create_directories(directory); error != 0) {
    logger(LogTarget::server)
        .error("Attempted to create package with name {} - Error: {},", escape_controls(*name),
               os_error_text(error));
    return web::Response::text("Internal server error");
  }
  return web::Response::empty();
}

web::Outcome list_packages(web::RequestContext& context) {
  const PackageSearch search(context.params.query_value("q"));
  std::vector<ListedPackage> found;  // what the order needs
  std::vector<json::object> entries;
  auto listed = visit_listed_packages([&](std::string_view directory_name, const PelkConfig& config) {
    const std::optional<SearchRank> rank = search.rank(directory_name, config.name, config.description.value_or(""));
    if (!rank) return;
    json::object entry;
    // A directory made by hand may have any bytes in its name; JSON text must be UTF-8.
    entry["name"] = to_utf8_lossy(directory_name);
    entry["config_name"] = config.name;
    entry["description"] = optional_json(config.description);
    // The build fields are read as the package's own metadata, but a missing or unreadable
    // Package.toml (a package not built yet) only leaves them null: the list still shows it.
    PackageMeta build;
    if (auto text = read_text_file(meta_path(directory_name))) {
      if (auto values = parse_toml_strings(*text, {"latest_build_status", "latest_build_date"})) {
        build.latest_build_status = std::move((*values)[0]);
        build.latest_build_date = std::move((*values)[1]);
      }
    }
    entry["latest_build_status"] = optional_json(build.latest_build_status);
    entry["latest_build_date"] = optional_json(build.latest_build_date);
    entries.push_back(std::move(entry));
    found.push_back(ListedPackage{std::string(directory_name), config.name, "", std::move(build), *rank});
  });
  if (!listed) return to_plain_response(listed.error());
  json::array packages;
  packages.reserve(entries.size());
  for (std::size_t index : listed_order(found, ListSort::name)) packages.push_back(std::move(entries[index]));
  return web::Response::json(json::serialize(packages));
}

web::Outcome get_pkg(web::RequestContext& context) {
  return package_document_response(context.params.segment("name"), kept_package_documents());
}

web::Outcome download_artifact(web::RequestContext&) { return web::Response::text("Download artifact"); }

}  // namespace pelk
