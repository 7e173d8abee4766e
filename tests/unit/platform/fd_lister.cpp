// Prints, one a line, every file descriptor this process was started with: the entries of
// /proc/self/fd, less the one the listing itself opens.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    return EXIT_FAILURE;
  }
  const int own = dirfd(fds);
  while (const dirent* entry = readdir(fds)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != std::to_string(own)) {
      std::printf("%s\n", entry->d_name);
    }
  }
  closedir(fds);
  return EXIT_SUCCESS;
}
