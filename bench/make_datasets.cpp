// Writes the benchmark datasets, the same bytes on every run on one machine:
//   large    180 MiB in 41 files: a third shared-library bytes, a third random, a third text
//   many     1,991 files of 1-64 KiB in 131 folders
//   small    1,000 files of 20 KiB
//   typical  20 MiB shaped like an application (libraries, assets, scripts, translations)
//   huge     one 1 GiB file (library, random and text blocks in turn)
//   budget   files adding up to just under the verifier's byte budget
// The library bytes are copies of this machine's /usr/lib/x86_64-linux-gnu/*.so* files,
// picked by a fixed seed from the sorted list, so they are real machine code but may differ
// between machines. A dataset <name> is complete once the stamp <name>.complete exists
// beside it (outside, so that it is not packed).
//
// Usage: make_datasets <root> <name>...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kLibDir = "/usr/lib/x86_64-linux-gnu";
constexpr const char* kStampVersion = "datasets v1\n";

// splitmix64: small, fast and the same everywhere.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
};

void fill_random(Rng& rng, std::string& out, std::size_t n) {
  std::size_t start = out.size();
  out.resize(start + n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng.next();
    std::memcpy(&out[start + i], &v, 8);
  }
  for (; i < n; ++i) out[start + i] = static_cast<char>(rng.next());
}

// English-looking prose and configuration lines from a fixed vocabulary with a skewed
// word frequency, so that it compresses about as well as real documentation does.
class TextSource {
 public:
  TextSource() {
    Rng rng(7);
    static const char* kSyllables[] = {"ka", "re", "lo",  "mi",  "tan", "sor", "ve",  "dex", "pli",
                                       "nu", "ar", "on",  "sta", "gra", "fe",  "ti",  "mo",  "qua",
                                       "el", "is", "ber", "chi", "do",  "ru",  "wen", "xa"};
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      const auto parts = rng.between(1, 4);
      for (std::uint64_t p = 0; p < parts; ++p) w += kSyllables[rng.below(26)];
      words_.push_back(w);
    }
  }
  void append(Rng& rng, std::string& out, std::size_t n) {
    const std::size_t end = out.size() + n;
    while (out.size() < end) {
      const auto kind = rng.below(10);
      if (kind < 7) {
        const auto len = rng.between(6, 18);
        for (std::uint64_t i = 0; i < len; ++i) {
          if (i) out += ' ';
          out += word(rng);
        }
        out += ".\n";
      } else if (kind < 9) {
        out += word(rng) + "." + word(rng) + " = \"" + word(rng) + "-" +
               std::to_string(rng.below(10000)) + "\"\n";
      } else {
        out += "    if (" + word(rng) + "_" + word(rng) + " > " + std::to_string(rng.below(512)) +
               ") { return " + word(rng) + "(" + word(rng) + "); }\n";
      }
    }
    out.resize(end);
  }

 private:
  const std::string& word(Rng& rng) {
    // The product of two uniforms favours small indices: a few words are very common.
    const auto a = rng.below(words_.size());
    const auto b = rng.below(words_.size());
    return words_[a * b / words_.size()];
  }
  std::vector<std::string> words_;
};

// The machine's shared libraries in a seeded order, read as one endless stream.
class LibSource {
 public:
  LibSource() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(kLibDir)) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.find(".so") == std::string::npos) continue;
        std::string p = std::string(kLibDir) + "/" + n;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size < 64 * 1024) continue;
        names.push_back(p);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    Rng rng(11);
    for (std::size_t i = names.size(); i > 1; --i) std::swap(names[i - 1], names[rng.below(i)]);
    paths_ = std::move(names);
    if (paths_.empty()) {
      std::fprintf(stderr, "no shared libraries found in %s\n", kLibDir);
      std::exit(1);
    }
  }
  // Continues where the last call stopped.
  void append(std::string& out, std::size_t n) {
    while (n > 0) {
      if (pos_ >= cur_.size()) {
        cur_ = slurp(paths_[next_++ % paths_.size()]);
        pos_ = 0;
        continue;
      }
      const std::size_t k = std::min(n, cur_.size() - pos_);
      out.append(cur_, pos_, k);
      pos_ += k;
      n -= k;
    }
  }
  // A slice of one library starting at a seeded place.
  void append_slice(Rng& rng, std::string& out, std::size_t n) {
    const std::string& lib = cached(paths_[rng.below(std::min<std::size_t>(paths_.size(), 64))]);
    std::size_t at = lib.size() > n ? rng.below(lib.size() - n) : 0;
    while (n > 0) {
      const std::size_t k = std::min(n, lib.size() - at);
      out.append(lib, at, k);
      n -= k;
      at = 0;
    }
  }

 private:
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& cached(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) it = cache_.emplace(path, slurp(path)).first;
    return it->second;
  }
  std::vector<std::string> paths_;
  std::size_t next_ = 0;
  std::string cur_;
  std::size_t pos_ = 0;
  std::map<std::string, std::string> cache_;
};

TextSource g_text;
LibSource* g_libs = nullptr;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void write_manifest(const fs::path& dir, const std::string& name) {
  write_file(
      dir / "manifest.json",
      "{\n  \"name\": \"" + name +
          "\",\n  \"version\": \"1.0.0\",\n  \"entry\": {\"linux\": \"./lib/libapp.so\"}\n}\n");
}

enum class Kind { Lib, Random, Text };

void content(Kind kind, Rng& rng, std::string& out, std::size_t n) {
  switch (kind) {
    case Kind::Lib:
      g_libs->append(out, n);
      break;
    case Kind::Random:
      fill_random(rng, out, n);
      break;
    case Kind::Text:
      g_text.append(rng, out, n);
      break;
  }
}

// `count` sizes of at least `min` each, adding up to `total`.
std::vector<std::size_t> split(Rng& rng, std::size_t total, std::size_t count, std::size_t min) {
  std::vector<std::uint64_t> weights(count);
  std::uint64_t sum = 0;
  for (auto& w : weights) sum += (w = rng.between(1000, 3000));
  std::vector<std::size_t> sizes(count);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sizes[i] = min + static_cast<std::size_t>((total - count * min) * weights[i] / sum);
    used += sizes[i];
  }
  sizes.back() += total - used;
  return sizes;
}

void make_large(const fs::path& dir) {
  Rng rng(1);
  const std::size_t third = 60 * kMiB;
  struct Group {
    Kind kind;
    const char* folder;
    const char* ext;
    std::size_t count;
  };
  for (const Group& g :
       {Group{Kind::Lib, "lib", ".so", 14}, Group{Kind::Random, "data", ".bin", 14},
        Group{Kind::Text, "doc", ".txt", 13}}) {
    auto sizes = split(rng, third, g.count, kMiB);
    for (std::size_t i = 0; i < g.count; ++i) {
      std::string bytes;
      content(g.kind, rng, bytes, sizes[i]);
      write_file(dir / g.folder / (std::string("part") + std::to_string(i) + g.ext), bytes);
    }
  }
  write_manifest(dir, "large");
}

void make_many(const fs::path& dir) {
  Rng rng(2);
  // 131 folders: 11 top-level ones, each holding 11 more (but the last holds 10), minus
  // the root's own files.
  std::vector<fs::path> folders;
  for (int a = 0; a < 11 && folders.size() < 131; ++a) {
    fs::path top = dir / ("dir" + std::to_string(a));
    folders.push_back(top);
    for (int b = 0; b < 11 && folders.size() < 131; ++b)
      folders.push_back(top / ("sub" + std::to_string(b)));
  }
  for (std::size_t i = 0; i < 1991; ++i) {
    const fs::path& folder = folders[i % folders.size()];
    const std::size_t size = rng.between(1024, 64 * 1024);
    const Kind kind = static_cast<Kind>(rng.below(3));
    std::string bytes;
    if (kind == Kind::Lib)
      g_libs->append_slice(rng, bytes, size);
    else
      content(kind, rng, bytes, size);
    write_file(folder / ("file" + std::to_string(i) + ".dat"), bytes);
  }
  write_manifest(dir, "many");
}

void make_small(const fs::path& dir) {
  Rng rng(3);
  for (std::size_t i = 0; i < 1000; ++i) {
    const Kind kind = static_cast<Kind>(i % 3);
    std::string bytes;
    if (kind == Kind::Lib)
      g_libs->append_slice(rng, bytes, 20 * 1024);
    else
      content(kind, rng, bytes, 20 * 1024);
    write_file(dir / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), bytes);
  }
  write_manifest(dir, "small");
}

// Native libraries, compressed assets, scripts, styles and translations, about 20 MiB.
void make_typical(const fs::path& dir) {
  Rng rng(4);
  std::size_t total = 0;
  auto put = [&](const fs::path& p, Kind kind, std::size_t size) {
    std::string bytes;
    if (kind == Kind::Lib)
      g_libs->append_slice(rng, bytes, size);
    else
      content(kind, rng, bytes, size);
    write_file(dir / p, bytes);
    total += size;
  };
  const char* libs[] = {"libapp.so", "libcore.so",  "librender.so",
                        "libnet.so", "libaudio.so", "libstorage.so"};
  const std::size_t lib_sizes[] = {4 * kMiB,   2 * kMiB,   2 * kMiB + 300 * 1024,
                                   900 * 1024, 700 * 1024, 600 * 1024};
  for (int i = 0; i < 6; ++i) put(fs::path("lib") / libs[i], Kind::Lib, lib_sizes[i]);
  for (int i = 0; i < 60; ++i)
    put(fs::path("assets/images") / ("img" + std::to_string(i) + ".png"), Kind::Random,
        rng.between(8 * 1024, 120 * 1024));
  for (int i = 0; i < 6; ++i)
    put(fs::path("assets/sounds") / ("snd" + std::to_string(i) + ".ogg"), Kind::Random,
        rng.between(200 * 1024, 500 * 1024));
  for (int i = 0; i < 80; ++i)
    put(fs::path("scripts") / ("module" + std::to_string(i % 8)) /
            ("m" + std::to_string(i) + ".js"),
        Kind::Text, rng.between(2 * 1024, 40 * 1024));
  for (int i = 0; i < 20; ++i)
    put(fs::path("styles") / ("s" + std::to_string(i) + ".css"), Kind::Text,
        rng.between(1024, 16 * 1024));
  for (const char* lang : {"en", "de", "fr", "ja", "zh", "es", "pt", "ru"})
    put(fs::path("locales") / lang / "messages.json", Kind::Text,
        rng.between(20 * 1024, 60 * 1024));
  // The remainder: one data pack of mixed content, filling up to 20 MiB.
  const std::size_t goal = 20 * kMiB;
  if (total < goal) {
    std::string bytes;
    const std::size_t rest = goal - total;
    content(Kind::Text, rng, bytes, rest / 2);
    content(Kind::Random, rng, bytes, rest - rest / 2);
    write_file(dir / "data" / "pack0.dat", bytes);
  }
  write_manifest(dir, "typical");
}

// Streams blocks of the three kinds in turn into one file.
void write_mixed(const fs::path& path, Rng& rng, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  for (std::size_t done = 0, i = 0; done < size; ++i) {
    block.clear();
    const std::size_t n = std::min(kMiB, size - done);
    content(static_cast<Kind>(i % 3), rng, block, n);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void make_huge(const fs::path& dir) {
  Rng rng(5);
  write_mixed(dir / "big.bin", rng, 1024 * kMiB);
  write_manifest(dir, "huge");
}

// Four files that, with the manifest and a signature.json of under 2 KiB, stay just inside
// the 200 MiB the verifier accepts.
void make_budget(const fs::path& dir) {
  Rng rng(6);
  write_manifest(dir, "budget");
  const std::size_t budget = 200 * kMiB;
  const std::size_t room = 4096;  // manifest.json and signature.json
  auto sizes = split(rng, budget - room, 4, kMiB);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    write_mixed(dir / ("part" + std::to_string(i) + ".bin"), rng, sizes[i]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root> <large|many|small|typical|huge|budget>...\n", argv[0]);
    return 2;
  }
  const std::map<std::string, std::function<void(const fs::path&)>> makers = {
      {"large", make_large},     {"many", make_many}, {"small", make_small},
      {"typical", make_typical}, {"huge", make_huge}, {"budget", make_budget}};
  LibSource libs;
  g_libs = &libs;
  for (int i = 2; i < argc; ++i) {
    auto it = makers.find(argv[i]);
    if (it == makers.end()) {
      std::fprintf(stderr, "unknown dataset: %s\n", argv[i]);
      return 2;
    }
    const fs::path dir = fs::path(argv[1]) / argv[i];
    const fs::path stamp = fs::path(argv[1]) / (std::string(argv[i]) + ".complete");
    {
      std::ifstream in(stamp);
      std::string line;
      if (in && std::getline(in, line) && line + "\n" == kStampVersion) continue;
    }
    fs::remove_all(dir);
    it->second(dir);
    std::ofstream(stamp) << kStampVersion;
  }
  return 0;
}
