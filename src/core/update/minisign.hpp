// Signatures of update files in the minisign format, checked with libsodium.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. A signature file is four lines: an untrusted comment, the base64
// of an algorithm tag, the key id and the 64-byte signature, "trusted comment: <text>", and the
// base64 of the 64-byte global signature over the signature followed by the trusted comment's
// text. Only the prehashed form is accepted (tag "ED": the signature covers the BLAKE2b-512 digest
// of the file); the legacy form that signs the whole file ("Ed") is refused.
//
// Every failure text contains "signature verification failed".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavrix::core::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512 = std::array<std::uint8_t, 64>;

// Takes the key file's text, the base64 of that text (as the product configuration holds it), or
// the bare base64 key line.
util::Result<PublicKey> parse_public_key(std::string_view text);

// Takes the signature file's text or the base64 of that text (as an update manifest carries it).
util::Result<Signature> parse_signature(std::string_view text);

// Checks the signature of a file whose BLAKE2b-512 digest is `digest`, and the global signature
// that binds the trusted comment to it.
util::Status verify(const PublicKey& key, const Signature& sig, const Blake2b512& digest);

// Standard base64 with padding; nothing on malformed input.
util::Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// BLAKE2b-512 and SHA-256 over a stream of pieces, as the file arrives.
class StreamDigests {
 public:
  StreamDigests();
  ~StreamDigests();
  StreamDigests(const StreamDigests&) = delete;
  StreamDigests& operator=(const StreamDigests&) = delete;

  void update(std::string_view piece);
  // Ends both digests; call once.
  void finish(Blake2b512& blake2b, std::array<std::uint8_t, 32>& sha256);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes);

}  // namespace tavrix::core::update
