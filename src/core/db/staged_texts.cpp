#include "core/db/staged_texts.hpp"

#include <algorithm>
#include <random>

namespace tavrix::core::db {

StagedTexts::StagedTexts(std::size_t max_texts, std::chrono::milliseconds max_age)
    : max_texts_(std::max<std::size_t>(max_texts, 1)), max_age_(max_age) {}

void StagedTexts::expire(std::chrono::steady_clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > max_age_) entries_.pop_front();
}

std::string StagedTexts::put(std::string text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string key;
  for (int i = 0; i < 8; ++i) {
    auto word = random();
    for (int j = 0; j < 4; ++j, word >>= 4) key.push_back(kHex[word & 0xF]);
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  expire(now);
  while (entries_.size() >= max_texts_) entries_.pop_front();
  entries_.push_back(Entry{key, std::move(shared), now});
  return key;
}

std::shared_ptr<const std::string> StagedTexts::find(std::string_view key) {
  std::lock_guard lock(mu_);
  expire(std::chrono::steady_clock::now());
  for (const auto& e : entries_) {
    if (e.key == key) return e.text;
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
