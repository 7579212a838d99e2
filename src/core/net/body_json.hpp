// A subscription body as the `data` of the download's answer: written once as compact JSON
// text while it is read, never held as a tree.
//
// The body must be exactly one JSON text: only space, tab, LF and CR around it; no byte-order
// mark, comments or trailing commas; strings of valid UTF-8; arrays and objects nested at most
// 127 deep. The text written has every object's members in ascending byte order of their keys,
// the last value of a key that occurs twice, integers of the signed or unsigned 64-bit range
// exactly as they were, and every other number as the shortest text of its nearest double.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavrix::core::net {

inline constexpr std::size_t kBodyJsonMaxDepth = 127;

// Writes a body that arrives in pieces, cut anywhere, as the text above while it arrives: what
// it holds besides the text written so far is the keys of the objects still open (and, while an
// object is put in order, at most that object's text once more; objects of more than 1 MiB with
// few members are put in order in place).
class BodyJsonWriter {
 public:
  // Appends to `out`, which must outlive the writer and is not touched by anyone else meanwhile.
  explicit BodyJsonWriter(std::string& out);
  BodyJsonWriter(const BodyJsonWriter&) = delete;
  BodyJsonWriter& operator=(const BodyJsonWriter&) = delete;
  ~BodyJsonWriter();

  // The next piece. false once the body is known not to be such a JSON text; later pieces are
  // then ignored.
  bool write(std::string_view piece);
  // The body has ended: true when it was one whole JSON text. Otherwise `out` is cut back to
  // what it held before and gives back the room it took.
  bool finish();
  // After a successful finish: the text is an object.
  bool is_object() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends the body's JSON text to `out` and answers true; answers false and leaves `out` as it
// was when the body is not such a JSON text.
bool append_body_json(std::string_view body, std::string& out);
// The same with a body that is no longer needed: it is freed as soon as it has been written.
bool append_body_json(std::string&& body, std::string& out);

}  // namespace tavrix::core::net
