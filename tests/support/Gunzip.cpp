/*
 * Inflates a whole in-memory gzip stream with zlib, 4 KiB of output at a time.
 */
#include "tests/support/Gunzip.hpp"

#include <zlib.h>

namespace testsupport {

std::optional<std::string> gunzip(const std::vector<uint8_t>& bytes) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return std::nullopt;
  }
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // Any status other than Z_OK stops the loop; input that ends before the stream does leaves
  // Z_BUF_ERROR, which answers none.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

}  // namespace testsupport
