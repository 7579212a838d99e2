// Texts the back end has made for a page to store: a downloaded subscription's configuration is
// written here by the download and goes into the database through the page's own statement,
// without travelling to the page and back. A statement names one by the value
// {"staged_text": key} (plugin:sql).
//
// A text stays until a statement that changed rows has used it (the page's "update, else
// insert" needs it twice), until it is older than the age limit, or until more than the limit
// of texts are staged (the oldest goes first): a page that went away leaves nothing for long.
//
// Thread-safety: any thread. A text found stays valid for its finder after it has been dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrix::core::db {

class StagedTexts {
 public:
  explicit StagedTexts(std::size_t max_texts = 4, std::chrono::milliseconds max_age = std::chrono::minutes(5));

  // Stages `text`; gives its key (32 random hexadecimal digits).
  std::string put(std::string text);
  // The text of `key`, or null when there is none (never staged, used or expired).
  std::shared_ptr<const std::string> find(std::string_view key);
  void drop(std::string_view key);
  std::size_t size();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> text;
    std::chrono::steady_clock::time_point at;
  };
  void expire(std::chrono::steady_clock::time_point now);  // with mu_ held

  const std::size_t max_texts_;
  const std::chrono::milliseconds max_age_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace tavrix::core::db
