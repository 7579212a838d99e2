// Texts the back end has made for a page to store: a downloaded subscription's configuration is
// written here by the download and goes into the database through the page's own statement,
// without travelling to the page and back. A statement names one by the value
// {"staged_text": key} (plugin:sql).
//
// Each text waits in a file of its own (the user's alone) in the stage's folder, not in memory,
// so that the database's copy of it is the only one in memory while it is stored
// (Database::execute_with_files). The folder's old files are removed when the stage is made.
//
// A text stays until a statement that changed rows has used it (the page's "update, else
// insert" needs it twice), until it is older than the age limit, or until more than the limit
// of texts are staged (the oldest goes first): a page that went away leaves nothing for long.
//
// Thread-safety: any thread. A text found stays readable for its finder after it has been
// dropped; its file goes when the last holder lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::core::db {

// A staged text's file; removed when the last holder lets go.
struct StagedFile {
  StagedFile(std::filesystem::path file, std::uint64_t bytes) : path(std::move(file)), size(bytes) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  const std::filesystem::path path;
  const std::uint64_t size;
};

class StagedTexts {
 public:
  explicit StagedTexts(std::filesystem::path folder, std::size_t max_texts = 4,
                       std::chrono::milliseconds max_age = std::chrono::minutes(5));

  // Stages `text` (its memory is given up); gives its key (32 random hexadecimal digits), or the
  // error of writing its file.
  util::Result<std::string> put(std::string text);
  // The file of `key`, or null when there is none (never staged, used or expired).
  std::shared_ptr<const StagedFile> find(std::string_view key);
  void drop(std::string_view key);
  std::size_t size();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const StagedFile> file;
    std::chrono::steady_clock::time_point at;
  };
  void expire(std::chrono::steady_clock::time_point now);  // with mu_ held

  const std::filesystem::path folder_;
  const std::size_t max_texts_;
  const std::chrono::milliseconds max_age_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace tavrix::core::db
