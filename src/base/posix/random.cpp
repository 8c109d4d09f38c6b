/*
 * Fills a buffer from a replaceable random source and maps each byte onto an alphabet to build a
 * name.
 */
#include "base/posix/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace kestrane::base::posix {

ssize_t system_random(void* out, std::size_t size) { return ::getrandom(out, size, 0); }

base::Result<std::string, int> random_name(std::size_t length, std::string_view alphabet, RandomSource source) {
  std::vector<unsigned char> bytes(length);
  std::size_t got = 0;
  // The loop ends once length bytes have arrived; a short read asks only for the rest, and -1 with
  // EINTR matches no branch, so it simply loops again.
  while (got < length) {
    ssize_t n = source(bytes.data() + got, length - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return base::err(errno);
    } else if (n == 0) {
      return base::err(EIO);  // a source that gives nothing would loop for ever
    }
  }
  std::string out;
  out.reserve(length);
  for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

}  // namespace kestrane::base::posix
