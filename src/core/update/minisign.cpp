/*
 * Turns minisign text into fixed-size key and signature structs and checks them with libsodium.
 * Both parsers reduce their input to the plain file text, split it into lines, decode the base64
 * and check length and tag before copying bytes out. verify takes a finished digest instead of the
 * file, so a caller feeds StreamDigests the pieces as they arrive, calls finish once and passes
 * the BLAKE2b result on. libsodium is started on first use.
 */
#include "core/update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace tavrix::core::update {
namespace {

constexpr std::string_view kFailed = "signature verification failed";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

util::Error failed(std::string_view why) { return util::error(fmt::format("{}: {}", kFailed, why)); }

// sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so both
// non-negative answers count. The static's initialiser runs once even when threads race to it.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The text's lines without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further '\n', nl is npos and substr takes the rest, so "a\r\nb" gives "a" and "b".
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file's text: as given when it starts with the untrusted comment, else the decoded base64.
util::Result<std::string> file_text(std::string_view text, std::string_view what) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.substr(0, kUntrusted.size()) == kUntrusted) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return failed(fmt::format("the {} is neither a minisign file nor its base64", what));
  // A bare key line is valid base64 too, but it decodes to bytes starting with "Ed" and stops
  // here.
  if (std::string_view(*decoded).substr(0, kUntrusted.size()) != kUntrusted)
    return failed(fmt::format("the {} has no untrusted comment line", what));
  return decoded;
}

}  // namespace

util::Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return util::error("libsodium could not start");
  // Room for the largest result: four characters give three bytes, and the extra 3 covers a length
  // that is no multiple of four. A 56-character key line gets 45 bytes for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder succeeds even when it stops at a foreign character, so the
  // end must also be compared with the text's end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return util::error("malformed base64");
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length above counts the terminating NUL, which must not stay in the string.
  out.resize(std::strlen(out.c_str()));
  return out;
}

util::Result<PublicKey> parse_public_key(std::string_view text) {
  std::string key_line;
  auto file = file_text(text, "public key");
  // A failure here is not reported: it means the text may be the bare key line, which the checks
  // below then judge.
  if (file) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return failed("the public key file has no key line");
    key_line = std::string(lines[1]);
  } else {
    key_line = std::string(text);  // the bare key line
  }
  auto raw = base64_decode(key_line);
  // 2 bytes of tag, 8 of key id and 32 of key make 42; the fixed offsets of the copies below rely
  // on it.
  if (!raw || raw->size() != 42) return failed("the public key is malformed");
  if (raw->compare(0, 2, "Ed") != 0) return failed("the public key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

util::Result<Signature> parse_signature(std::string_view text) {
  auto file = file_text(text, "signature");
  if (!file) return util::error(file.error());
  // The lines are views into *file, so the file text must outlive them; what the result needs is
  // copied.
  auto lines = lines_of(*file);
  if (lines.size() < 4) return failed("the signature file is incomplete");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of tag, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return failed("the signature is malformed");
  if (raw->compare(0, 2, "ED") != 0) {
    if (raw->compare(0, 2, "Ed") == 0) return failed("the legacy signature form (not prehashed) is not accepted");
    return failed("unknown signature algorithm");
  }
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return failed("the trusted comment is missing");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return failed("the global signature is malformed");
  Signature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

util::Status verify(const PublicKey& key, const Signature& sig, const Blake2b512& digest) {
  if (!sodium_ready()) return failed("libsodium could not start");
  if (key.key_id != sig.key_id) return failed("the file was signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return failed("the signature does not match the file");
  // The global signature covers the 64 raw signature bytes followed by the comment's text. With
  // "version:1.5.0 file:a.exe" (24 characters) that is 88 bytes.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return failed("the trusted comment does not match its signature");
  return {};
}

struct StreamDigests::State {
  crypto_generichash_state blake;
  crypto_hash_sha256_state sha;
};

StreamDigests::StreamDigests() : state_(std::make_unique<State>()) {
  sodium_ready();
  crypto_generichash_init(&state_->blake, nullptr, 0, crypto_generichash_BYTES_MAX);
  crypto_hash_sha256_init(&state_->sha);
}

// Defaulted here because unique_ptr needs the complete State to delete it.
StreamDigests::~StreamDigests() = default;

void StreamDigests::update(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  crypto_generichash_update(&state_->blake, p, piece.size());
  crypto_hash_sha256_update(&state_->sha, p, piece.size());
}

void StreamDigests::finish(Blake2b512& blake2b, std::array<std::uint8_t, 32>& sha256) {
  // The output length is a parameter of BLAKE2b itself, so the length given to init must equal the
  // size of the array filled here.
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash_final(&state_->blake, blake2b.data(), blake2b.size());
  crypto_hash_sha256_final(&state_->sha, sha256.data());
}

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  sodium_ready();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

}  // namespace tavrix::core::update
