#include "dvp/pack_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "dvp/hash.hpp"
#include "dvp/keyfile.hpp"
#include "dvp/limits.hpp"
#include "support/codec.hpp"
#include "support/file.hpp"
#include "support/workers.hpp"

namespace dvp {

namespace codec = support::codec;
namespace zip = support::zip;
using support::IoError;

namespace {

unsigned threads_for(std::size_t jobs, unsigned workers) {
  return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max(1u, workers)));
}

// ---- digest pass

struct DigestThread {
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  Sha256 sha;
  std::string text;  // a file that may be a key file, while it is read
  std::string seam;  // the end of the last chunk and the start of the next
};

struct DigestSlot {
  std::optional<IoError> error;
  std::string hex;
  std::uint64_t size = 0;
  bool holds_key = false;  // a signing key file, or the secret's text inside
};

// Finds the secret's text in a file read chunk by chunk, across the chunks' seams too.
class SecretSearch {
 public:
  SecretSearch(std::string_view secret, std::string& seam) : secret_(secret), seam_(seam) {
    seam_.clear();
  }
  bool found() const { return found_; }
  void feed(std::string_view chunk) {
    if (found_ || secret_.empty()) return;
    const std::size_t keep = secret_.size() - 1;
    seam_.append(chunk.substr(0, keep));
    if (seam_.find(secret_) != std::string::npos ||
        ::memmem(chunk.data(), chunk.size(), secret_.data(), secret_.size()) != nullptr) {
      found_ = true;
      return;
    }
    if (chunk.size() >= keep)
      seam_.assign(chunk.substr(chunk.size() - keep));
    else if (seam_.size() > keep)
      seam_.erase(0, seam_.size() - keep);
  }

 private:
  std::string_view secret_;
  std::string& seam_;
  bool found_ = false;
};

// One file's digest, read in 64 KiB chunks; on the way, whether it is a signing key file
// or holds the secret's text.
void digest_one(const std::string& src, std::string_view secret, DigestThread& t, DigestSlot& out) {
  out.error.reset();
  out.size = 0;
  out.holds_key = false;
  auto in = support::open_regular(src);
  if (!in) {
    out.error = in.error();
    return;
  }
  SecretSearch search(secret, t.seam);
  t.text.clear();
  bool maybe_key_file = true;
  if (auto s = t.sha.start(); !s) {
    out.error = s.error();
    return;
  }
  for (;;) {
    auto n = support::read_some(in->get(), t.buf.get(), kChunk);
    if (!n) {
      out.error = n.error();
      return;
    }
    if (*n == 0) break;
    const std::string_view chunk(t.buf.get(), *n);
    if (auto u = t.sha.update(chunk); !u) {
      out.error = u.error();
      return;
    }
    search.feed(chunk);
    if (maybe_key_file) {
      if (out.size + *n > kKeyFileCap || (out.size == 0 && chunk.find('{') == std::string::npos))
        maybe_key_file = false;
      else
        t.text.append(chunk);
    }
    out.size += *n;
  }
  out.holds_key = search.found() || (maybe_key_file && is_signing_key_file(t.text));
  if (t.text.capacity() > kChunk) std::string().swap(t.text);
  auto hex = t.sha.finish_hex();
  if (!hex) {
    out.error = hex.error();
    return;
  }
  out.hex = std::move(*hex);
}

// ---- compression pass

// A file small enough is one job; a larger one is one job per piece.
struct Unit {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  bool whole = false;
  bool last = false;  // the last piece the digest pass's size calls for
};

struct PackThread {
  codec::Deflater deflater;
  // A piece, and one byte more to tell whether the file goes on.
  std::unique_ptr<unsigned char[]> in = std::make_unique_for_overwrite<unsigned char[]>(kPiece + 1);
};

struct PieceSlot {
  std::optional<IoError> error;
  codec::Buffer out;
  std::uint32_t crc = 0;
  std::uint64_t len = 0;  // input bytes the piece stands for
  bool ends = false;      // the stream ends with this piece
  bool goes_on = false;   // the file has grown: more follows the last planned piece
  bool too_big = false;   // a whole job found more than one piece
};

// Compresses the piece at `offset`; `probe` reads one byte more to learn whether the file
// ends with this piece.
void compress_piece(int fd, std::uint64_t offset, bool probe, PackThread& t, PieceSlot& out) {
  out.ends = out.goes_on = false;
  auto got = support::pread_full(fd, t.in.get(), kPiece + (probe ? 1 : 0), offset);
  if (!got) {
    out.error = got.error();
    return;
  }
  std::size_t n = *got;
  bool last = n < kPiece || (n == kPiece && probe);
  if (n > kPiece) {
    n = kPiece;
    out.goes_on = true;
    last = false;
  }
  const unsigned char* data = t.in.get();
  if (!t.deflater.piece(data, n, last, out.out)) {
    out.error = IoError::custom("deflate failed");
    return;
  }
  out.crc = codec::crc32(0, data, n);
  out.len = n;
  out.ends = last;
}

void compress_unit(const FileList& list, const Unit& u, PackThread& t, PieceSlot& out) {
  out.error.reset();
  out.len = 0;
  out.ends = out.goes_on = out.too_big = false;
  auto in = support::open_regular(list[u.file].second);
  if (!in) {
    out.error = in.error();
    return;
  }
  if (!u.whole) return compress_piece(in->get(), u.offset, u.last, t, out);
  auto got = support::pread_full(in->get(), t.in.get(), kPiece + 1, 0);
  if (!got) {
    out.error = got.error();
    return;
  }
  if (*got > kPiece) {
    out.too_big = true;
    return;
  }
  t.deflater.whole(t.in.get(), *got, out.out);
  out.crc = codec::crc32(0, t.in.get(), *got);
  out.len = *got;
  out.ends = true;
}

std::expected<void, IoError> write_piece(zip::Writer& zip, const PieceSlot& s) {
  return zip.write_deflated(
      std::string_view(reinterpret_cast<const char*>(s.out.data.get()), s.out.size), s.crc, s.len);
}

// The rest of a file that has grown since its digest was taken, from `offset` to its end,
// by the thread handing its entry over.
std::expected<void, IoError> write_rest(zip::Writer& zip, const std::string& src,
                                        std::uint64_t offset, PackThread& t) {
  auto in = support::open_regular(src);
  if (!in) return std::unexpected(in.error());
  PieceSlot s;
  for (;; offset += kPiece) {
    compress_piece(in->get(), offset, true, t, s);
    if (s.error) return std::unexpected(*s.error);
    if (auto w = write_piece(zip, s); !w) return w;
    if (s.ends) return {};
  }
}

}  // namespace

Result<Digests> digest_files(const FileList& list, std::string_view secret, unsigned workers) {
  workers = threads_for(list.size(), workers);
  std::vector<std::unique_ptr<DigestThread>> threads(workers);
  for (auto& t : threads) t = std::make_unique<DigestThread>();
  Digests d;
  d.rows.reserve(list.size());
  d.sizes.reserve(list.size());
  std::optional<DvpError> failure;
  support::run_ordered<DigestSlot>(
      list.size(), workers, workers + 2,
      [&](std::size_t i, unsigned w, DigestSlot& s) {
        digest_one(list[i].second, secret, *threads[w], s);
      },
      [&](std::size_t i, DigestSlot& s) {
        if (s.error) {
          failure = io_error(*s.error);
          return false;
        }
        if (s.holds_key) {
          failure = DvpError::format(
              fmt::format("产物目录含私钥文件 {}，私钥不得随包分发", list[i].first));
          return false;
        }
        d.rows.push_back({list[i].first, std::move(s.hex)});
        d.sizes.push_back(s.size);
        return true;
      });
  if (failure) return std::unexpected(*failure);
  return d;
}

Result<void> write_file_entries(zip::Writer& zip, const FileList& list,
                                const std::vector<std::uint64_t>& sizes, unsigned workers) {
  std::vector<Unit> units;
  units.reserve(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) {
    const std::uint64_t size = j < sizes.size() ? sizes[j] : 0;
    if (size <= kPiece) {
      units.push_back({j, 0, true, true});
      continue;
    }
    for (std::uint64_t off = 0; off < size; off += kPiece)
      units.push_back({j, off, false, off + kPiece >= size});
  }

  workers = threads_for(units.size(), workers);
  std::vector<std::unique_ptr<PackThread>> threads(workers);
  for (auto& t : threads) t = std::make_unique<PackThread>();
  std::unique_ptr<PackThread> own;  // for a file that has grown, while handing it over
  std::optional<DvpError> failure;
  std::size_t file = list.size();  // the entry being written
  bool file_ended = false;
  auto stop = [&](DvpError e) {
    failure = std::move(e);
    return false;
  };

  // Each waiting piece holds at most one piece's output; the window bounds how many wait.
  support::run_ordered<PieceSlot>(
      units.size(), workers, workers + 1,
      [&](std::size_t k, unsigned w, PieceSlot& s) {
        compress_unit(list, units[k], *threads[w], s);
      },
      [&](std::size_t k, PieceSlot& s) {
        const Unit& u = units[k];
        if (u.file != file) {
          file = u.file;
          file_ended = false;
          if (auto st = zip.start_entry(list[file].first); !st)
            return stop(zip_failure(st.error()));
        }
        if (file_ended) return true;  // the file shrank: its later pieces read nothing
        if (s.error) return stop(io_error(*s.error));
        std::uint64_t rest_from = 0;
        if (s.too_big) {
          rest_from = 0;
        } else {
          if (auto w = write_piece(zip, s); !w) return stop(io_error(w.error()));
          file_ended = s.ends;
          if (!s.goes_on) return true;
          rest_from = u.offset + kPiece;
        }
        if (!own) own = std::make_unique<PackThread>();
        if (auto r = write_rest(zip, list[file].second, rest_from, *own); !r)
          return stop(io_error(r.error()));
        file_ended = true;
        return true;
      });
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace dvp
