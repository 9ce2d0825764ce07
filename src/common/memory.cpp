/*
 * Reports how much memory the machine and this process have, from sysconf, /proc/meminfo,
 * /proc/self/statm and the address-space limit, formats byte counts, and hands freed heap memory
 * back to the system.
 */
#include "common/memory.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fenlo {

// Only glibc has malloc_trim; elsewhere this does nothing.
void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::size_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it cannot tell, so 0 stands for unknown.
  if (pages <= 0 || page_size <= 0) return 0;
  return std::size_t(pages) * std::size_t(page_size);
}

std::size_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (!line.starts_with("MemAvailable:")) continue;
    // The 13 characters of "MemAvailable:" are skipped; the value is in KiB, so "MemAvailable:
    // 2048 kB" gives 2097152.
    std::istringstream fields(line.substr(13));
    std::size_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  // Reached when the file cannot be read or has no such line.
  return physical_memory();
}

std::size_t available_memory_for_process() {
  std::size_t available = available_memory();
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // The address space in use: the first field of /proc/self/statm, in pages.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    // When statm cannot be read, pages stays 0 and the whole limit counts as room.
    statm >> pages;
    const std::size_t used = pages * std::size_t(::sysconf(_SC_PAGE_SIZE));
    // Clamped at 0 so that use above the limit cannot wrap around.
    const std::size_t room = limit.rlim_cur > used ? std::size_t(limit.rlim_cur) - used : 0;
    available = std::min(available, room);
  }
  return available;
}

std::string memory_text(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // 1536 becomes "1.5 KiB"; values stay in TiB beyond that.
  while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

}  // namespace fenlo
