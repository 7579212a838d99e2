/*
 * Builds the quoted and bracketed texts for engine messages; the list writers put a separator only
 * between entries, and texts pass through the same quoting as single ones.
 */
#include "core/engine/written.hpp"

#include "util/quoted.hpp"

namespace tavrix::core::engine {

std::string quote_text(std::string_view text) { return util::debug_quoted(text); }

std::string pid_list(const std::vector<std::uint32_t>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote_text(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace tavrix::core::engine
