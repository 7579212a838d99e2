// Fuzz entry for the DNS reply reader and the query builder: any bytes, read only within bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/net/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copy into an exact-size heap block so that a read past the end is seen by the sanitizer.
  auto* copy = new std::uint8_t[size == 0 ? 1 : size];
  for (std::size_t i = 0; i < size; ++i) copy[i] = data[i];
  (void)tavrix::core::net::parse_dns_a_record(std::span<const std::uint8_t>(copy, size));
  (void)tavrix::core::net::build_dns_query(std::string_view(reinterpret_cast<const char*>(copy), size));
  delete[] copy;
  return 0;
}
