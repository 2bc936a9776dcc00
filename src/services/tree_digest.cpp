/*
 * Computes SHA-256 in memory and the tree digest of a directory. collect walks the directory
 * without following links, tree_digest sorts the entries by path, and content_digest hashes each
 * file or link and picks its mode. One outer sha256 object then takes a NUL-terminated record per
 * entry. The sha256 class buffers bytes into 64-byte blocks and runs compress on each full block;
 * hex pads the last block and reads out the state. Any unreadable directory, file or link makes
 * the whole digest fail.
 */
#include "tree_digest.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Streaming SHA-256: add may be called any number of times with pieces of the input, giving the
// same result as one call with them joined. hex finishes the state, so each object yields one
// digest.
class sha256 {
 public:
  void add(std::string_view bytes) {
    // Bytes go into block_ one at a time, and at 64 the block is compressed and filling starts
    // again, so a 100-byte input compresses once here and leaves 36 bytes waiting.
    for (const char c : bytes) {
      block_[filled_++] = static_cast<std::uint8_t>(c);
      if (filled_ == block_.size()) {
        compress();
        filled_ = 0;
      }
    }
    length_ += bytes.size();
  }

  std::string hex() {
    // The bit length is taken before padding because the padding adds below also raise length_.
    const std::uint64_t bits = length_ * 8;
    // Zeros run until 56 bytes are filled, crossing into a new block when needed. After 3 input
    // bytes the 0x80 lands at index 3 and zeros fill to 56 in the same block. After 57 bytes the
    // 0x80 takes index 57, zeros reach 64, that block is compressed, and zeros fill a fresh block
    // to 56.
    add(std::string_view("\x80", 1));
    while (filled_ != 56) add(std::string_view("\0", 1));
    // The 64-bit bit count fills the last eight bytes, most significant first, completing the
    // block.
    for (int i = 7; i >= 0; --i) block_[filled_++] = static_cast<std::uint8_t>(bits >> (i * 8));
    compress();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Each state word gives eight hex digits, high nibble first, so the eight words make 64
    // characters.
    for (const std::uint32_t word : state_) {
      for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 0xf];
    }
    return out;
  }

 private:
  static std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void compress() {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
             (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4],
                  f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 =
          (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::uint32_t add[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state_[i] += add[i];
  }

  std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> block_{};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;
};

struct tree_entry {
  std::string path;  // relative to the digested directory
  bool link = false;
};

// Every file and symbolic link below `dir`, links not followed; false when a directory
// cannot be read.
bool collect(const std::string& root, const std::string& relative, std::vector<tree_entry>& out) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  // All names are read and the directory closed before recursing, so only one directory handle is
  // open at a time; readdir order is arbitrary, which tree_digest corrects by sorting.
  while (struct dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(d);
  for (const auto& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory is recorded as a link and never
    // descended; directories give no record of their own, and an empty one leaves no trace.
    if (lstat((root + "/" + path).c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!collect(root, path, out)) return false;
    } else {
      out.push_back({path, S_ISLNK(st.st_mode)});
    }
  }
  return true;
}

bool content_digest(const std::string& path, bool link, std::string& mode, std::string& digest) {
  sha256 h;
  if (link) {
    std::vector<char> target(4096);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    h.add(std::string_view(target.data(), static_cast<std::size_t>(n)));
    mode = "120000";
  } else {
    struct stat st;
    std::ifstream in(path, std::ios::binary);
    if (!in || stat(path.c_str(), &st) != 0) return false;
    std::vector<char> buffer(1 << 16);
    // A short final read fails but still sets gcount, so its bytes are hashed before the next read
    // returns zero and ends the loop; bad() then separates a read error from the end of the file.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
      h.add(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return false;
    // Only the owner's execute bit picks the mode, so group or other execute bits alone still give
    // "100644".
    mode = (st.st_mode & S_IXUSR) ? "100755" : "100644";
  }
  digest = h.hex();
  return true;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  sha256 h;
  h.add(bytes);
  return h.hex();
}

int tree_digest(const std::string& dir, std::string& digest, std::size_t& files) {
  std::vector<tree_entry> entries;
  if (!collect(dir, "", entries)) return -1;
  // Sorting by the full relative path makes the digest independent of the order in which
  // directories list their entries.
  std::sort(entries.begin(), entries.end(),
            [](const tree_entry& a, const tree_entry& b) { return a.path < b.path; });
  sha256 whole;
  for (const auto& e : entries) {
    std::string mode, content;
    if (!content_digest(dir + "/" + e.path, e.link, mode, content)) return -1;
    whole.add(mode + " " + content + " " + e.path);
    // The NUL closes each record, so a path cannot run into the next record's mode.
    whole.add(std::string_view("\0", 1));
  }
  // When anything above fails, digest and files are left untouched.
  digest = whole.hex();
  files = entries.size();
  return 0;
}
