/*
 * Carries an update through three steps that must run in order. check asks the endpoints in turn
 * and answers with the first usable manifest's offer; download streams that offer's installer into
 * a private folder while hashing it, and gives it its final name once the signature and the signed
 * version agree with the offer; install hashes the file again and starts it. VerifiedInstaller
 * links the last two steps: it carries the SHA-256 to compare against and a share in the folder,
 * so the file lives at least as long as the result.
 */
#include "core/update/updater.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "core/net/http_client.hpp"
#include "core/update/minisign.hpp"
#include "platform/update_launcher.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::update {
namespace {

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string head(url.substr(0, 8));
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head == "https://";
}

// A missing member and one of another type both read as "", so callers have to test just for
// emptiness. A numeric "url" thus fails the https check in parse_manifest.
std::string text_member(const nlohmann::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

net::HttpOptions exchange_options(const UpdaterConfig& config, std::chrono::milliseconds timeout, std::size_t limit) {
  net::HttpOptions o;
  o.timeout = timeout;
  o.follow_redirects = true;
  o.max_redirects = 5;
  o.https_only = true;
  o.ca_file = config.ca_file;
  o.max_body = limit;
  return o;
}

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b. The casts matter: tolower is undefined for a negative char.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes pieces to a file as they arrive; each piece reaches the file before the next is taken.
class PieceWriter {
 public:
  explicit PieceWriter(const std::filesystem::path& file) : out_(file, std::ios::binary | std::ios::trunc) {}
  bool good() const { return static_cast<bool>(out_); }
  bool write(std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // Hands the bytes to the system before the body sink reports progress, so a listener that
    // looks at the file's size finds the piece there.
    out_.flush();
    return static_cast<bool>(out_);
  }
  // Closing writes out what is still buffered and sets failbit when that fails. An earlier write
  // error stays set as well, so this one answer covers the whole file.
  bool close() {
    out_.close();
    return !out_.fail();
  }

 private:
  std::ofstream out_;
};

// SHA-256 of a file, read in pieces.
std::optional<std::array<std::uint8_t, 32>> file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  StreamDigests d;
  std::string buf(1u << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    // The last read usually comes up short and sets eof and fail together, yet its bytes count. A
    // file of 70000 bytes arrives as 65536 and then 4464.
    if (n > 0) d.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // The loop ends on failbit at a normal end of file too; badbit is what marks a real read error.
  if (in.bad()) return std::nullopt;
  Blake2b512 unused{};
  std::array<std::uint8_t, 32> sha{};
  d.finish(unused, sha);
  return sha;
}

}  // namespace

bool usable_installer_name(std::string_view name) {
  // Windows drops a trailing '.' from a name, so the file on disk would be called something else
  // than the name checked here.
  if (name.empty() || name.size() > 128 || name.back() == '.') return false;
  const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
  if (!plain) return false;
  // Windows opens the device for its name with any extension ("CON.exe", "nul.txt").
  const std::string_view stem = name.substr(0, name.find('.'));
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (iequals_ascii(stem, device)) return false;
  // "lpt3.msi" has the stem "lpt3" and is refused; "COM10" has five characters and passes.
  if (stem.size() == 4 && (iequals_ascii(stem.substr(0, 3), "COM") || iequals_ascii(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

// Words are counted rather than the last one winning, so a comment with two versions is refused
// instead of one being picked. Other words, such as "timestamp:1700000000", are skipped. Without a
// file word the name stays empty, and download then falls back to its default name.
util::Result<TrustedComment> read_trusted_comment(std::string_view text) {
  TrustedComment out;
  int versions = 0, files = 0;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    // rfind with position 0 can match at the start of the word alone, so "xversion:1" does not
    // count.
    if (word.rfind("version:", 0) == 0) {
      out.version = word.substr(8);
      ++versions;
    } else if (word.rfind("file:", 0) == 0) {
      out.file = word.substr(5);
      ++files;
    }
  }
  if (versions != 1)
    return util::error(fmt::format("the trusted comment holds {} version words, not one", versions));
  if (files > 1) return util::error(fmt::format("the trusted comment holds {} file words", files));
  return out;
}

util::Result<std::shared_ptr<DownloadFolder>> DownloadFolder::create(const std::filesystem::path& temp_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::random_device rd;
  // A failed attempt draws a new 64-bit name; the bound ends the loop when the directory cannot be
  // written at all.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path folder =
        temp_dir / util::u8path(fmt::format("tavrix-update-{:016x}", (static_cast<std::uint64_t>(rd()) << 32) | rd()));
    // create_directory fails on an existing path, so the folder is new and ours.
    if (fs::create_directory(folder, ec)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
      // The constructor is private, which make_shared cannot reach, hence the plain new.
      return std::shared_ptr<DownloadFolder>(new DownloadFolder(folder));
    }
  }
  return util::error(fmt::format("cannot create a folder for the installer: {}", ec.message()));
}

DownloadFolder::~DownloadFolder() {
  // keep_ is set by install once the launcher has started the file; deleting the folder then would
  // pull the installer away while it runs.
  if (keep_.load() || path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failed removal through ec instead of throwing filesystem_error
  // out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string_view platform_key() {
#ifdef _WIN32
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

util::Result<std::optional<UpdateOffer>> parse_manifest(std::string_view body, std::string_view platform,
                                                        const SemVer& current) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return util::error("the update manifest is not a JSON object");
  const std::string version = text_member(doc, "version");
  SemVer offered;
  try {
    offered = SemVer::parse(version);
  } catch (const std::exception&) {
    // Shows the member as the manifest has it: a number 15 reads as 15, a missing version as null.
    return util::error(fmt::format("the update manifest's version {} is not a version", doc.value("version", nlohmann::ordered_json()).dump()));
  }
  // This comes before the platform lookup, so a manifest that is not newer means "no update" even
  // when it has no entry for this platform.
  if (offered <= current) return std::optional<UpdateOffer>{};
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return util::error("the update manifest names no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return util::error(fmt::format("the update manifest has no entry for {}", platform));
  UpdateOffer offer;
  // Kept as text, not rebuilt from the parsed version, because download compares it character by
  // character with the signed version.
  offer.version = version;
  offer.date = text_member(doc, "pub_date");
  offer.body = text_member(doc, "notes");
  offer.url = text_member(*entry, "url");
  offer.signature = text_member(*entry, "signature");
  if (!is_https(offer.url)) return util::error("the update's download address is not an https URL");
  if (offer.signature.empty()) return util::error("the update has no signature");
  // Moved last: platforms and entry are iterators into doc, and the fields above are read through
  // them.
  offer.raw = std::move(doc);
  return std::optional<UpdateOffer>(std::move(offer));
}

// config and request are taken by value so that they live in the coroutine's frame across each
// suspension. runtime is a reference and must outlive the task.
util::Task<util::Result<std::optional<UpdateOffer>>> check(util::Runtime& runtime, UpdaterConfig config,
                                                           CheckRequest request) {
  using Answer = util::Result<std::optional<UpdateOffer>>;
  if (config.pubkey.empty()) co_return Answer(util::error("updates are not configured: this build has no release key"));
  // Checked before any request goes out: a CR or LF in a value would end its header line and let
  // the rest pass as another header.
  for (const auto& [name, value] : request.headers) {
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad))
      co_return Answer(util::error(fmt::format("invalid header {}", name)));
  }
  if (config.endpoints.empty()) co_return Answer(util::error("no update endpoints"));
  // Overwritten by each endpoint that fails, so the final error names the last one tried.
  std::string last_error;
  for (const auto& endpoint : config.endpoints) {
    if (!is_https(endpoint)) {
      last_error = fmt::format("{}: not an https URL", endpoint);
      continue;
    }
    net::HttpRequest req;
    req.url = endpoint;
    req.headers = request.headers;
    req.want_body = [](int status) { return status >= 200 && status < 300; };
    // Named arguments: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto options = exchange_options(config, request.timeout, kMaxManifestBytes);
    auto exchange = net::http_get(runtime, std::move(req), std::move(options));
    auto outcome = co_await std::move(exchange);
    if (auto* failure = std::get_if<net::HttpFailure>(&outcome)) {
      last_error = fmt::format("{}: {}", endpoint, failure->message);
      continue;
    }
    auto& response = std::get<net::HttpResponse>(outcome);
    if (response.status < 200 || response.status > 299) {
      last_error = fmt::format("{}: {}", endpoint, net::status_text(response.status));
      continue;
    }
    if (response.body_error) {
      last_error = fmt::format("{}: {}", endpoint, *response.body_error);
      continue;
    }
    auto parsed = parse_manifest(response.body, config.platform, config.current_version);
    if (!parsed) {
      last_error = fmt::format("{}: {}", endpoint, parsed.error());
      continue;
    }
    // An empty offer is a success too: an endpoint that says "nothing newer" ends the search, and
    // later endpoints are not asked.
    co_return parsed;
  }
  co_return Answer(util::error(fmt::format("update check failed: {}", last_error)));
}

util::Task<util::Result<VerifiedInstaller>> download(util::Runtime& runtime, UpdaterConfig config, UpdateOffer offer,
                                                     std::filesystem::path temp_dir, DownloadEvents events) {
  using Answer = util::Result<VerifiedInstaller>;
  if (config.pubkey.empty()) co_return Answer(util::error("updates are not configured: this build has no release key"));
  // The key, the signature and the address are checked before a folder is made or a request is
  // sent, so a malformed offer costs neither.
  auto key = parse_public_key(config.pubkey);
  if (!key) co_return Answer(util::error(key.error()));
  auto sig = parse_signature(offer.signature);
  if (!sig) co_return Answer(util::error(sig.error()));
  if (!is_https(offer.url)) co_return Answer(util::error("the update's download address is not an https URL"));

  // From here on this handle is the cleanup: each failing return below drops it, and the folder's
  // destructor removes what was written.
  auto folder = DownloadFolder::create(temp_dir);
  if (!folder) co_return Answer(util::error(folder.error()));
  const auto part = (*folder)->path() / "download.part";
  // Shared because the body sink, a std::function, must be copyable and a PieceWriter is not; the
  // digests and the counter are shared with it in the same way.
  auto writer = std::make_shared<PieceWriter>(part);
  if (!writer->good()) co_return Answer(util::error(fmt::format("cannot write the installer to {}", util::path_text(part))));

  auto digests = std::make_shared<StreamDigests>();
  auto received = std::make_shared<std::uint64_t>(0);
  net::HttpRequest req;
  req.url = offer.url;
  req.want_body = [](int status) { return status >= 200 && status < 300; };
  req.on_head = [events](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (status < 200 || status > 299) return;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
      if (!iequals_ascii(name, "content-length")) continue;
      try {
        std::size_t used = 0;
        auto v = std::stoull(value, &used);
        // The whole value must be a number: "12 bytes" leaves the length empty, and text without
        // digits or out of range throws and is ignored. The length just informs the started event.
        if (used == value.size()) length = v;
      } catch (const std::exception&) {
      }
    }
    if (events.started) events.started(length);
  };
  req.body_sink = [events, digests, writer, received](std::string_view piece) {
    // A failed write returns before the digests and the counter are touched, so both cover the
    // bytes that the file accepted.
    if (!writer->write(piece)) return false;
    digests->update(piece);
    *received += piece.size();
    if (events.progress) events.progress(piece.size());
    return true;
  };
  auto options = exchange_options(config, config.download_timeout, config.max_installer_bytes);
  auto exchange = net::http_get(runtime, std::move(req), std::move(options));
  auto outcome = co_await std::move(exchange);
  // Closed before any outcome is looked at: Windows refuses to rename or delete a file that is
  // open like this. A failed close is reported after the network errors, which explain more.
  const bool closed = writer->close();
  if (auto* failure = std::get_if<net::HttpFailure>(&outcome))
    co_return Answer(util::error(fmt::format("update download failed: {}", failure->message)));
  auto& response = std::get<net::HttpResponse>(outcome);
  if (response.status < 200 || response.status > 299)
    co_return Answer(util::error(fmt::format("update download failed: {}", net::status_text(response.status))));
  if (response.body_error) {
    if (response.body_too_large)
      co_return Answer(util::error(
          fmt::format("update download failed: the installer exceeds {} bytes", config.max_installer_bytes)));
    co_return Answer(util::error(fmt::format("update download failed: {}", *response.body_error)));
  }
  if (!closed) co_return Answer(util::error(fmt::format("cannot write the installer to {}", util::path_text(part))));

  VerifiedInstaller out;
  Blake2b512 blake{};
  // The body is complete here, as finish requires. BLAKE2b is what the signature covers; the
  // SHA-256 stays in the result for install to compare.
  digests->finish(blake, out.sha256);
  if (auto st = verify(*key, *sig, blake); !st) co_return Answer(util::error(st.error()));
  // Read after verify has succeeded, since the global signature is what vouches for the comment's
  // text.
  auto comment = read_trusted_comment(sig->trusted_comment);
  if (!comment) co_return Answer(util::error(fmt::format("signature verification failed: {}", comment.error())));
  // Stops an older installer with a valid signature from being offered as new: signed
  // "version:1.4.40" against an offered "1.5.0" ends here.
  if (comment->version != offer.version)
    co_return Answer(util::error(fmt::format(
        "signature verification failed: the signed version {} is not the offered version {}",
        comment->version.empty() ? std::string("(none)") : comment->version, offer.version)));
  out.version = offer.version;
  out.file_name = usable_installer_name(comment->file) ? comment->file : std::string("tavrix-update.exe");
  out.file = (*folder)->path() / util::u8path(out.file_name);
  std::error_code ec;
  // Both names lie in the same private folder, so this is a plain rename, and the installer's
  // final name appears after verification.
  std::filesystem::rename(part, out.file, ec);
  if (ec) co_return Answer(util::error(fmt::format("cannot name the installer {}: {}", util::path_text(out.file), ec.message())));
  out.size = *received;
  // Passes the folder on to the result; without it the folder would be removed when this coroutine
  // ends.
  out.folder = std::move(*folder);
  if (events.finished) events.finished();
  co_return Answer(std::move(out));
}

// Repeats the version check against the running version, then the hash. A file that cannot be read
// hashes to nullopt, which is unequal to any digest, so it is refused like a changed one.
util::Status install(const VerifiedInstaller& installer, const SemVer& current, platform::UpdateLauncher& launcher) {
  SemVer offered;
  try {
    offered = SemVer::parse(installer.version);
  } catch (const std::exception&) {
    return util::error("the update's version is not a version");
  }
  if (offered <= current)
    return util::error(fmt::format("refusing to install {}: not newer than {}", installer.version, current.to_string()));
  // Read back just before the launch: the file that runs is the file that was verified.
  if (file_sha256(installer.file) != installer.sha256)
    return util::error("signature verification failed: the installer changed on disk before it was started");
  auto launched = launcher.launch(installer.file);
  // After a failed launch the folder is not kept and goes with its last holder.
  if (launched && installer.folder) installer.folder->keep();
  return launched;
}

}  // namespace tavrix::core::update
