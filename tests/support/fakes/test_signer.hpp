// A throwaway minisign key pair made at test time with libsodium, and signatures in the minisign
// file format, so that update verification is tested without any key of a release.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/update/minisign.hpp"

namespace tavrix::test {

class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The key file's text; `b64` gives the base64 of it, as the product configuration holds it.
  std::string public_key_file(bool b64 = false) const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    std::string text = "untrusted comment: minisign public key\n" + core::update::base64_encode(raw) + "\n";
    return b64 ? core::update::base64_encode(text) : text;
  }

  struct Options {
    bool prehashed = true;
    const std::array<std::uint8_t, 8>* key_id = nullptr;  // another key id in the signature
  };

  // The signature file's text, in base64 as a manifest carries it.
  std::string sign(std::string_view file, const std::string& trusted_comment, Options o) const {
    std::array<std::uint8_t, 64> sig{};
    if (o.prehashed) {
      std::array<std::uint8_t, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                           sk_.data());
    }
    std::string raw = o.prehashed ? "ED" : "Ed";
    const auto& id = o.key_id ? *o.key_id : key_id_;
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_.data());
    const std::string text = "untrusted comment: signature from a test key\n" + core::update::base64_encode(raw) +
                             "\ntrusted comment: " + trusted_comment + "\n" +
                             core::update::base64_encode(std::string(reinterpret_cast<const char*>(global.data()), 64)) +
                             "\n";
    return core::update::base64_encode(text);
  }
  std::string sign(std::string_view file, const std::string& trusted_comment) const {
    return sign(file, trusted_comment, Options{});
  }

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace tavrix::test
