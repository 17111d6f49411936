// Build-time packer: compresses every file of a web output folder with Brotli (a small file
// that barely shrinks is kept in Brotli's stored form, see pack) and writes
// an assembly file that embeds the blobs (.incbin) and a C++ table that indexes them, with
// the content-security-policy hash source ("'sha256-<Base64>'") of every script file and
// an (empty) table of per-page inline hashes.
//
// usage: halvet_embed_assets <web folder> <out .cpp> <out .S> [Brotli quality 0-11, default 11]
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_if_changed(const fs::path& p, const std::string& content) {
  if (fs::exists(p) && read_all(p) == content) return true;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string compress(const std::string& in, int quality) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(out_size);
  return out;
}

// Brotli's stored form of `in` (1 to 65,536 bytes): the stream header (a 64 KiB window),
// one uncompressed meta-block holding the bytes as they are, and the empty last one. It
// decodes with no prefix codes to read, in a fraction of the time a compressed stream needs.
std::string stored_stream(const std::string& in) {
  const std::uint32_t header = (static_cast<std::uint32_t>(in.size() - 1) << 4) | (1u << 20);
  std::string out;
  out.reserve(in.size() + 4);
  out.push_back(static_cast<char>(header & 0xFF));
  out.push_back(static_cast<char>((header >> 8) & 0xFF));
  out.push_back(static_cast<char>((header >> 16) & 0xFF));
  out += in;
  out.push_back('\x03');  // ISLAST, ISLASTEMPTY
  return out;
}

// A file that compression shrinks by less than this is stored: setting up the decoding of
// its prefix codes would cost every request a few microseconds for a handful of bytes saved.
constexpr std::size_t kStoredBelowSaving = 1024;
constexpr std::size_t kStoredMaxSize = 65536;

// The packed form of a file, checked to decode to its bytes; empty on failure.
std::string pack(const std::string& raw, int quality) {
  std::string packed = compress(raw, quality);
  if (packed.empty() || raw.empty()) return packed;
  if (raw.size() <= kStoredMaxSize && packed.size() + kStoredBelowSaving > raw.size()) packed = stored_stream(raw);
  std::string decoded(raw.size(), '\0');
  std::size_t decoded_size = decoded.size();
  if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &decoded_size,
                              reinterpret_cast<uint8_t*>(decoded.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded_size != raw.size() || decoded != raw) {
    return {};
  }
  return packed;
}

std::string cpp_string_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "'sha256-" + Base64(SHA-256(bytes)) + "'": 53 characters.
std::string script_hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// Each file packed on its own, on every core: a Brotli stream depends only on its input and
// quality, so the outputs are the same bytes a single thread writes.
std::vector<std::string> pack_all(const std::vector<std::string>& raws, int quality) {
  std::vector<std::string> packed(raws.size());
  // Largest first, so that no big file starts last while the other cores sit idle.
  std::vector<std::size_t> order(raws.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return raws[a].size() > raws[b].size(); });
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t k = next++; k < order.size(); k = next++) packed[order[k]] = pack(raws[order[k]], quality);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> workers;
  for (unsigned t = 1; t < std::min<std::size_t>(cores, raws.size()); ++t) workers.emplace_back(worker);
  worker();
  return packed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: halvet_embed_assets <web folder> <out .cpp> <out .S> [quality]\n";
    return 2;
  }
  // Any quality decodes to the same bytes; the lower ones pack the pages many times faster.
  int quality = BROTLI_DEFAULT_QUALITY;
  if (argc == 5) {
    const std::string q = argv[4];
    if (q.empty() || q.size() > 2 || !std::all_of(q.begin(), q.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(q) < BROTLI_MIN_QUALITY || std::stoi(q) > BROTLI_MAX_QUALITY) {
      std::cerr << "quality must be " << BROTLI_MIN_QUALITY << " to " << BROTLI_MAX_QUALITY << "\n";
      return 2;
    }
    quality = std::stoi(q);
  }
  const fs::path root = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_asm = argv[3];
  const fs::path blob_dir = out_cpp.parent_path() / "assets";
  fs::create_directories(blob_dir);

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    files.emplace_back(key, entry.path());
  }
  std::sort(files.begin(), files.end());

  std::ostringstream asm_out;
  asm_out << "/* Generated by halvet_embed_assets. */\n";
  asm_out << "\t.section .rodata.halvet_assets,\"a\",@progbits\n";
  // The blobs fill whole pages of their own, between two page-aligned labels: the program may
  // drop its mapping of a blob's pages once served, and nothing else lies on them.
  asm_out << "\t.balign 4096\n\t.globl halvet_asset_pages_begin\nhalvet_asset_pages_begin:\n";
  std::ostringstream table;
  std::ostringstream decls;
  std::ostringstream hashes;
  std::size_t hash_count = 0;
  std::vector<std::string> raws;
  raws.reserve(files.size());
  for (const auto& file : files) raws.push_back(read_all(file.second));
  const std::vector<std::string> packs = pack_all(raws, quality);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& raw = raws[i];
    if (is_script(files[i].first)) {
      hashes << "    " << cpp_string_literal(script_hash_source(raw)) << ",\n";
      ++hash_count;
    }
    const std::string& packed = packs[i];
    if (packed.empty() && !raw.empty()) {
      std::cerr << "brotli compression failed for " << files[i].second << "\n";
      return 1;
    }
    const fs::path blob = blob_dir / ("asset_" + std::to_string(i) + ".br");
    if (!write_if_changed(blob, packed)) {
      std::cerr << "cannot write " << blob << "\n";
      return 1;
    }
    // The build does not see the blobs behind .incbin: a digest of each blob in this file
    // makes it change, and so be assembled again, whenever a blob does.
    std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : packed) digest = (digest ^ c) * 1099511628211ull;
    asm_out << "\t/* asset " << i << ": " << packed.size() << " bytes, fnv1a " << std::hex << digest << std::dec
            << " */\n";
    asm_out << "\t.balign 16\n\t.globl halvet_asset_" << i << "\nhalvet_asset_" << i << ":\n\t.incbin \""
            << fs::absolute(blob).string() << "\"\n";
    decls << "extern \"C\" const unsigned char halvet_asset_" << i << "[];\n";
    table << "    {" << cpp_string_literal(files[i].first) << ", halvet_asset_" << i << ", " << packed.size()
          << "u, " << raw.size() << "u},\n";
  }
  asm_out << "\t.balign 4096\n\t.globl halvet_asset_pages_end\nhalvet_asset_pages_end:\n";
  asm_out << "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream cpp;
  cpp << "// Generated by halvet_embed_assets from the web output folder.\n";
  cpp << "#include \"platform/shell/asset_store.h\"\n\n";
  cpp << decls.str();
  cpp << "extern \"C\" const unsigned char halvet_asset_pages_begin[];\n";
  cpp << "extern \"C\" const unsigned char halvet_asset_pages_end[];\n";
  cpp << "\nnamespace halvet::shell {\n\n";
  cpp << "static const EmbeddedAsset kEmbeddedAssets[] = {\n" << table.str();
  if (files.empty()) cpp << "    {\"\", nullptr, 0u, 0u},\n";
  cpp << "};\n\n";
  cpp << "std::span<const EmbeddedAsset> embedded_assets() {\n";
  cpp << "  return {kEmbeddedAssets, " << files.size() << "u};\n}\n\n";
  cpp << "static const char* const kScriptHashes[] = {\n" << hashes.str();
  if (hash_count == 0) cpp << "    nullptr,\n";
  cpp << "};\n\n";
  cpp << "std::span<const char* const> embedded_script_hashes() {\n";
  cpp << "  return {kScriptHashes, " << hash_count << "u};\n}\n\n";
  cpp << "std::span<const unsigned char> embedded_asset_pages() {\n";
  cpp << "  return {halvet_asset_pages_begin, halvet_asset_pages_end};\n}\n\n";
  cpp << "// No page carries inline scripts or styles, so no page has hashes of its own.\n";
  cpp << "std::span<const EmbeddedPageHashes> embedded_page_hashes() { return {}; }\n\n";
  cpp << "}  // namespace halvet::shell\n";

  if (!write_if_changed(out_asm, asm_out.str()) || !write_if_changed(out_cpp, cpp.str())) {
    std::cerr << "cannot write outputs\n";
    return 1;
  }
  return 0;
}
