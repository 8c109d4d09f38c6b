/*
 * Picks the temporary directory from TMPDIR or /tmp, joins a relative value to the current
 * directory, strips trailing slashes and checks with stat that a directory is there. Every message
 * goes through describe, which shows TMPDIR as written, adds the resolved path only when the two
 * differ, and ends with the shared remedy. describe reads TMPDIR anew on each call, so the two
 * message builders reflect the environment at the moment they run.
 */
#include "base/posix/temp_dir.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/posix/error.hpp"
#include "base/utf8.hpp"

namespace kestrane::base::posix {

namespace {

constexpr const char* kRemedy = "set TMPDIR to a directory you can write to";

// TMPDIR as given, when it is set and not empty.
std::optional<std::string> tmpdir_variable() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Keeps a lone "/", so "//" becomes "/" rather than empty.
std::string strip_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "TMPDIR `tmp` (`/home/me/tmp`)", "TMPDIR `/scratch`" or "the temporary directory `/tmp` (TMPDIR is not set)".
std::string describe(const std::string& directory) {
  const auto variable = tmpdir_variable();
  if (!variable) return "the temporary directory `" + utf8_decode_lossy(directory) + "` (TMPDIR is not set)";
  std::string text = "TMPDIR `" + utf8_decode_lossy(*variable) + "`";
  // Compared against the stripped variable, so "/x/" resolving to "/x" adds no bracket, while a
  // relative "rel" shows its absolute form.
  if (strip_trailing_separators(*variable) != directory) text += " (`" + utf8_decode_lossy(directory) + "`)";
  return text;
}

}  // namespace

base::Result<std::string, TemporaryDirectoryError> temporary_directory() {
  std::string directory = tmpdir_variable().value_or("/tmp");
  // front() has a character to read: an unset or empty TMPDIR has already become /tmp.
  if (directory.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      const int error = errno;
      return base::err(TemporaryDirectoryError{
          error, "TMPDIR `" + utf8_decode_lossy(directory) +
                     "` is relative and the current directory cannot be read: " + os_error_text(error) + "; " +
                     kRemedy + ", given as an absolute path"});
    }
    // Avoids a double slash when the current directory is the root: "tmp" run in / gives /tmp.
    directory = std::string(cwd) + (std::string_view(cwd) == "/" ? "" : "/") + directory;
  }
  // Stripping comes after joining, so "rel//" becomes <cwd>/rel.
  directory = strip_trailing_separators(std::move(directory));
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT)
      return base::err(TemporaryDirectoryError{error, describe(directory) + " does not exist; " + kRemedy});
    return base::err(TemporaryDirectoryError{
        error, describe(directory) + " cannot be used: " + os_error_text(error) + "; " + kRemedy});
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::err(TemporaryDirectoryError{ENOTDIR, describe(directory) + " is not a directory; " + kRemedy});
  }
  return directory;
}

std::string temporary_creation_error(const std::string& directory, int error) {
  return "cannot create files in " + describe(directory) + ": " + os_error_text(error) + "; " + kRemedy;
}

std::string temporary_names_exhausted(const std::string& directory) {
  return "too many temporary files exist in " + describe(directory) +
         ": every name tried was taken; remove the ones no longer needed or set TMPDIR to another directory";
}

}  // namespace kestrane::base::posix
