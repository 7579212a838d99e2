/*
 * Stores each text in its own file and keeps an in-memory queue of entries that share ownership of
 * those files. put() does the slow file work before it takes the lock, then expires, evicts and
 * appends under it; the other calls search or trim the queue under the same lock. Removing an
 * entry gives up only the queue's share of the file.
 */
#include "core/db/staged_texts.hpp"

#include <algorithm>
#include <random>

#include "util/atomic_file.hpp"

namespace tavrix::core::db {

namespace fs = std::filesystem;

StagedFile::~StagedFile() {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The limit is raised to at least 1: with 0, the eviction loop in put() would go on popping from
// an empty queue. The folder must belong to one stage alone, since everything directly in it is
// removed here.
StagedTexts::StagedTexts(fs::path folder, std::size_t max_texts, std::chrono::milliseconds max_age)
    : folder_(std::move(folder)), max_texts_(std::max<std::size_t>(max_texts, 1)), max_age_(max_age) {
  // What a run that ended abruptly left behind.
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(folder_, ignored)) fs::remove(e.path(), ignored);
}

void StagedTexts::expire(std::chrono::steady_clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > max_age_) entries_.pop_front();
}

util::Result<std::string> StagedTexts::put(std::string text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string key;
  for (int i = 0; i < 8; ++i) {
    auto word = random();
    // Four digits come from the low 16 bits of each word, lowest first: a word ending in 0x1A2B
    // adds "b2a1". Eight words make 32 digits.
    for (int j = 0; j < 4; ++j, word >>= 4) key.push_back(kHex[word & 0xF]);
  }
  const fs::path path = folder_ / (key + ".json");
  if (auto st = util::create_directories(folder_, util::FileAccess::OwnerOnly); !st) return util::error(st.error());
  if (auto st = util::write_file_atomic(path, text, util::FileAccess::OwnerOnly); !st) return util::error(st.error());
  // The size has to be read before the swap, which leaves the text empty and frees its buffer.
  const std::uint64_t size = text.size();
  std::string().swap(text);
  auto file = std::make_shared<const StagedFile>(path, size);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  expire(now);
  while (entries_.size() >= max_texts_) entries_.pop_front();
  entries_.push_back(Entry{key, std::move(file), now});
  return key;
}

std::shared_ptr<const StagedFile> StagedTexts::find(std::string_view key) {
  std::lock_guard lock(mu_);
  expire(std::chrono::steady_clock::now());
  for (const auto& e : entries_) {
    if (e.key == key) return e.file;
  }
  return nullptr;
}

void StagedTexts::drop(std::string_view key) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::size_t StagedTexts::size() {
  std::lock_guard lock(mu_);
  expire(std::chrono::steady_clock::now());
  return entries_.size();
}

}  // namespace tavrix::core::db
