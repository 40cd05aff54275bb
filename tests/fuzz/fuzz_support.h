// Small pieces the fuzz targets share: a reader over the input in pieces of
// varying size, a scratch directory per process, and file writing.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/net/conn.h"

namespace bk::fuzz {

// Hands out data in reads whose sizes follow a pattern taken from the
// input's first byte, so that every split of a frame or line is tried.
class PieceReader : public net::Reader {
 public:
  PieceReader(std::string_view data, uint8_t pattern) : data_(data), pattern_(pattern | 1) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return size_t{0};
    size_t piece = 1 + (pattern_ * (reads_++ + 7)) % 97;
    size_t k = std::min({n, piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  unsigned pattern_;
};

// A directory of this process's own, removed when the process ends.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/bk-fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    static std::string keep = tmpl;
    std::atexit([] {
      std::string cmd = "rm -rf '" + keep + "'";
      (void)std::system(cmd.c_str());
    });
    return tmpl;
  }();
  return dir;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace bk::fuzz
