// Without libFuzzer (g++ builds): feeds the fuzz entry with seed replies and a fixed number of
// random mutations of them, under the address and undefined-behaviour sanitizers.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

// Runs the fuzz entry on every prefix of three seed messages, then on 200000 randomly edited
// copies of each. The entry is defined in another source file and linked in. Nothing here checks a
// result: a bad read shows only through the sanitizers, and main returns 0 once all inputs are
// through.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main() {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      {0xAB, 0xCD, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 'x', 0x02, 'y', 'z', 0x00,
       0x00, 0x01, 0x00, 0x01, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 10, 0, 0, 1},
      {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01,
       0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0xFF, 0xFF},
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xBF},
  };
  // The fixed seed makes each run produce the same inputs, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    // Includes the empty input and the whole seed: 13 bytes give 14 runs.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut, ++runs) LLVMFuzzerTestOneInput(seed.data(), cut);
    for (int i = 0; i < 200000; ++i, ++runs) {
      std::vector<std::uint8_t> v = seed;
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            if (!v.empty()) v[rng() % v.size()] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            // The new size is below the old one and may be 0, which is why the edits that take a
            // remainder by the size first check for an empty vector.
            if (!v.empty()) v.resize(rng() % v.size());
            break;
          case 2:
            v.push_back(static_cast<std::uint8_t>(rng()));
            break;
          default:
            // Bytes 6 and 7 are the answer count in a DNS header; changing them makes the count
            // disagree with the records that follow.
            if (v.size() > 7) v[6 + rng() % 2] = static_cast<std::uint8_t>(rng());
            break;
        }
      }
      if (v.size() > 512) v.resize(512);
      LLVMFuzzerTestOneInput(v.data(), v.size());
    }
  }
  std::printf("%zu inputs\n", runs);
  return 0;
}
