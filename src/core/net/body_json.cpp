#include "core/net/body_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

namespace tavrix::core::net {
namespace {

namespace json = boost::json;
using json::error_code;

// Objects up to this size are put in order through a copy; larger ones with few members in place.
constexpr std::size_t kCopyOrderLimit = 1u << 20;
constexpr std::size_t kInPlaceMembers = 64;

void write_escaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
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
}

template <class T>
void write_number(T v, std::string& out) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Every value is followed by a comma while it is written, in arrays and objects alike; the
// container's end takes the last one away. An object's members are so whole segments, each
// ending in its comma, that can be moved about as they are.
class TextWriter {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit TextWriter(std::string& out) : out_(out) {}

  bool top_is_object = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (frames_.empty()) top_is_object = true;
    out_.push_back('{');
    frames_.push_back(Frame{true, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    put_in_order(frames_.back().members);
    close('}');
    return true;
  }
  bool on_array_begin(error_code&) {
    out_.push_back('[');
    frames_.push_back(Frame{false, {}});
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    if (n != 0) out_.pop_back();
    close(']');
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    auto& members = frames_.back().members;
    members.push_back(Member{std::move(key_), out_.size()});
    key_.clear();
    out_.push_back('"');
    write_escaped(members.back().key, out_);
    out_ += "\":";
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (!in_string_) out_.push_back('"');
    in_string_ = true;
    write_escaped(view(s), out_);
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, error_code& ec) {
    on_string_part(s, n, ec);
    in_string_ = false;
    out_.push_back('"');
    return done();
  }
  bool on_number_part(json::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    number_.clear();
    write_number(i, out_);
    return done();
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    number_.clear();
    write_number(u, out_);
    return done();
  }
  // Doubles are taken from their text with from_chars, which rounds correctly (the parser's own
  // conversion may be one unit off).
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
    write_number(d, out_);
    return done();
  }
  bool on_bool(bool b, error_code&) {
    out_ += b ? "true" : "false";
    return done();
  }
  bool on_null(error_code&) {
    out_ += "null";
    return done();
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  struct Member {
    std::string key;
    std::size_t at;  // where its segment begins in the text
  };
  struct Frame {
    bool object;
    std::vector<Member> members;
  };

  bool done() {
    if (!frames_.empty()) out_.push_back(',');
    return true;
  }

  void close(char c) {
    frames_.pop_back();
    out_.push_back(c);
    done();
  }

  // Sorts the segments of the object's members (the text from the first member to its end) by
  // key, keeps only the last member of a key, and takes the last comma away.
  void put_in_order(std::vector<Member>& members) {
    const std::size_t n = members.size();
    if (n == 0) return;
    const std::size_t end = out_.size();
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = members[i - 1].key < members[i].key;
    if (!ordered) {
      std::vector<std::size_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
      std::vector<std::size_t> kept;  // of equal keys the last one
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && members[order[i]].key == members[order[i + 1]].key) continue;
        kept.push_back(order[i]);
      }
      std::vector<std::size_t> at(n), len(n);
      for (std::size_t i = 0; i < n; ++i) {
        at[i] = members[i].at;
        len[i] = (i + 1 < n ? members[i + 1].at : end) - members[i].at;
      }
      const std::size_t first = members[0].at;
      if (end - first <= kCopyOrderLimit || n > kInPlaceMembers) {
        scratch_.assign(out_, first, end - first);
        out_.resize(first);
        for (std::size_t i : kept) out_.append(scratch_, at[i] - first, len[i]);
        if (scratch_.capacity() > kCopyOrderLimit) std::string().swap(scratch_);
      } else {
        // Each kept segment in turn is rotated to the front of what is not yet in place.
        std::vector<bool> placed(n, false);
        std::size_t cursor = first;
        for (std::size_t i : kept) {
          const std::size_t from = at[i];
          std::rotate(out_.begin() + static_cast<std::ptrdiff_t>(cursor), out_.begin() + static_cast<std::ptrdiff_t>(from),
                      out_.begin() + static_cast<std::ptrdiff_t>(from + len[i]));
          for (std::size_t j = 0; j < n; ++j) {
            if (!placed[j] && j != i && at[j] >= cursor && at[j] < from) at[j] += len[i];
          }
          at[i] = cursor;
          placed[i] = true;
          cursor += len[i];
        }
        out_.erase(cursor);  // the members of a key that came again later
      }
    }
    out_.pop_back();
  }

  std::string& out_;
  std::vector<Frame> frames_;
  std::string key_;      // the key being read, cut by the end of a piece
  std::string number_;   // the earlier parts of a number cut by the end of a piece
  std::string scratch_;  // an object's members while they are put in order
  bool in_string_ = false;
};

json::parse_options strict_options() {
  json::parse_options options;  // strict JSON: no comments, trailing commas or invalid UTF-8
  options.max_depth = kBodyJsonMaxDepth;
  return options;
}

}  // namespace

struct BodyJsonWriter::Impl {
  explicit Impl(std::string& out) : out(out), mark(out.size()), parser(strict_options(), out) {}
  std::string& out;
  const std::size_t mark;
  json::basic_parser<TextWriter> parser;
  bool failed = false;
  bool finished = false;

  void fail() {
    failed = true;
    out.resize(mark);
    out.shrink_to_fit();
  }
};

BodyJsonWriter::BodyJsonWriter(std::string& out) : impl_(std::make_unique<Impl>(out)) {}
BodyJsonWriter::~BodyJsonWriter() = default;

bool BodyJsonWriter::write(std::string_view piece) {
  auto& m = *impl_;
  if (m.failed || m.finished) return !m.failed;
  if (piece.empty()) return true;
  if (m.parser.done()) {
    // Only blanks may follow the value.
    if (!is_blank(piece)) m.fail();
    return !m.failed;
  }
  error_code ec;
  const std::size_t used = m.parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec || (used != piece.size() && !(m.parser.done() && is_blank(piece.substr(used))))) m.fail();
  return !m.failed;
}

bool BodyJsonWriter::finish() {
  auto& m = *impl_;
  if (m.failed) return false;
  if (!m.finished && !m.parser.done()) {
    static constexpr char kNothing[] = "";
    error_code ec;
    m.parser.write_some(false, kNothing, 0, ec);
    if (ec || !m.parser.done()) m.fail();
  }
  m.finished = true;
  return !m.failed;
}

bool BodyJsonWriter::is_object() const { return impl_->finished && !impl_->failed && impl_->parser.handler().top_is_object; }

bool append_body_json(std::string_view body, std::string& out) {
  BodyJsonWriter writer(out);
  out.reserve(out.size() + body.size());  // compact text is rarely longer than the body
  writer.write(body);
  return writer.finish();
}

bool append_body_json(std::string&& body, std::string& out) {
  const bool ok = append_body_json(std::string_view(body), out);
  std::string().swap(body);
  return ok;
}

}  // namespace tavrix::core::net
