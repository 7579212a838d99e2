#include "core/net/body_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace tavrix::core::net {
namespace {

namespace json = boost::json;
using json::error_code;

// Monotonic storage for one parsed body in chunks of one size (a request larger than that gets a
// chunk of its own). Unlike a resource whose blocks double, it never holds much more than the
// tree needs. Everything is freed at once when it goes.
class TreeArena final : public json::memory_resource {
 public:
  explicit TreeArena(std::size_t chunk) : chunk_(chunk) {}
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    std::size_t at = (used_ + align - 1) / align * align;
    if (chunks_.empty() || at + n > size_) {
      size_ = std::max(chunk_, n + align);
      chunks_.push_back(std::make_unique<unsigned char[]>(size_));
      const auto base = reinterpret_cast<std::uintptr_t>(chunks_.back().get());
      at = (base + align - 1) / align * align - base;
    }
    used_ = at + n;
    return chunks_.back().get() + at;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t chunk_;
  std::vector<std::unique_ptr<unsigned char[]>> chunks_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

}  // namespace
}  // namespace tavrix::core::net

namespace boost::json {
// Nothing to give back one by one: the tree's values skip their deallocation calls.
template <>
struct is_deallocate_trivial<tavrix::core::net::TreeArena> : std::true_type {};
}  // namespace boost::json

namespace tavrix::core::net {
namespace {

// Builds the tree on a monotonic resource. Doubles are taken from their text with from_chars,
// which rounds correctly (the parser's own conversion may be one unit off).
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit TreeBuilder(json::storage_ptr tree) : tree_(std::move(tree)) {}

  json::value release() { return stack_.release(); }

  bool on_document_begin(error_code&) {
    stack_.reset(tree_);
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double approx, json::string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    const auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    number_.clear();
    if (err == std::errc::result_out_of_range && std::isfinite(approx)) {
      d = approx;  // below the smallest double: zero (or the nearest subnormal), as the parser had it
    } else if (err != std::errc() || !std::isfinite(d)) {
      ec = json::error::exponent_overflow;  // beyond the largest double: not a value JSON can carry
      return false;
    }
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  json::storage_ptr tree_;
  json::value_stack stack_;  // its working stack on the heap, the values on `tree_`
  std::string number_;       // the earlier parts of a number cut by the end of a buffer
};

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(run, end);
  out.push_back('"');
}

template <class T>
void write_number(T v, std::string& out) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

// `members` is one stack of member pointers for the whole document: an object sorts its own
// members at its top and gives the place back when it is written.
void write_value(const json::value& v, std::string& out, std::vector<const json::key_value_pair*>& members) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: write_number(v.get_int64(), out); return;
    case json::kind::uint64: write_number(v.get_uint64(), out); return;
    case json::kind::double_: write_number(v.get_double(), out); return;
    case json::kind::string: write_string(view(v.get_string()), out); return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out, members);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      const std::size_t base = members.size();
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin() + static_cast<std::ptrdiff_t>(base), members.end(),
                [](const json::key_value_pair* a, const json::key_value_pair* b) {
                  return view(a->key()) < view(b->key());
                });
      out.push_back('{');
      for (std::size_t i = base; i < base + o.size(); ++i) {
        if (i != base) out.push_back(',');
        write_string(view(members[i]->key()), out);
        out.push_back(':');
        write_value(members[i]->value(), out, members);
      }
      out.push_back('}');
      members.resize(base);
      return;
    }
  }
}

// `owned`, when given, holds `body` and is freed once the tree is built.
bool parse_and_write(std::string_view body, std::string* owned, std::string& out) {
  TreeArena tree(std::clamp<std::size_t>(body.size() / 8, 4096, 4u << 20));
  json::parse_options options;  // strict JSON: no comments, trailing commas or invalid UTF-8
  options.max_depth = kBodyJsonMaxDepth;
  json::basic_parser<TreeBuilder> parser(options, json::storage_ptr(&tree));
  error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size() || !parser.done()) return false;
  const json::value value = parser.handler().release();
  // The tree holds copies of everything it needs; the text gets the body's room (compact text
  // is rarely longer than the body).
  const std::size_t room = body.size();
  if (owned != nullptr) std::string().swap(*owned);
  out.reserve(out.size() + room);

  const std::size_t mark = out.size();
  std::vector<const json::key_value_pair*> members;
  try {
    write_value(value, out, members);
  } catch (...) {
    out.resize(mark);
    throw;
  }
  return true;
}

}  // namespace

bool append_body_json(std::string_view body, std::string& out) { return parse_and_write(body, nullptr, out); }

bool append_body_json(std::string&& body, std::string& out) { return parse_and_write(body, &body, out); }

}  // namespace tavrix::core::net

