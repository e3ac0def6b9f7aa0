/*
 * Strips a process of what it could carry into a program it executes: the chance to gain
 * privileges through execve, its capabilities, and its open descriptors above 2. Dropping
 * capabilities goes from the bounding set to the ambient set to the thread's own sets, and then
 * reads all of them back. Closing descriptors uses close_range and falls back to walking
 * /proc/self/fd where the kernel lacks that call.
 */
#include "landlock/privileges.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"

namespace tessgate::landlock {
namespace {

// Version 3 of the interface splits 64 capabilities over two 32-bit words, so capget and capset
// need an array of both.
struct CapSets {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

Result<CapSets> capGet() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapSets sets;
  if (::syscall(SYS_capget, &header, sets.data) != 0) {
    return std::unexpected(errnoError("capget", "", errno));
  }
  return sets;
}

// CAP_SETPCAP is 8, so it is bit 8 of word 0; capability 38 would be bit 6 of word 1.
bool hasEffective(const CapSets& sets, int cap) {
  return (sets.data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

// The highest capability number the kernel knows. /proc may be missing (a
// fresh mount namespace), so fall back to asking the bounding set, which
// answers EINVAL beyond the last one.
int lastCapability() {
  if (Result<std::string> text = readFile("/proc/sys/kernel/cap_last_cap"); text) {
    int value = -1;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Values from 64 up would not fit the two words of CapSets, so they count as unreadable and
    // the probing below decides.
    if (ec == std::errc() && value >= 0 && value < 64) return value;
  }
  int cap = 0;
  while (cap < 63 && ::prctl(PR_CAPBSET_READ, cap + 1, 0, 0, 0) >= 0) ++cap;
  return cap;
}

Status closeByWalking(int keep) {
  // Collect first: closing while reading the directory would change it.
  UniqueFd dirFd(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return std::unexpected(errnoError("open", "/proc/self/fd", errno));
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) return std::unexpected(errnoError("fdopendir", "/proc/self/fd", errno));
  // The walk lists its own directory descriptor too; it is left out of the list because closedir
  // has already closed it by the time the others are closed.
  const int own = dirFd.release();  // closedir closes it
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    int fd = -1;
    const auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), fd);
    // The entries "." and ".." fail to parse as numbers and are skipped here.
    if (ec == std::errc() && fd > 2 && fd != keep && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  for (const int fd : fds) ::close(fd);
  return {};
}

}  // namespace

Status setNoNewPrivs() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(errnoError("prctl(PR_SET_NO_NEW_PRIVS)", "", errno));
  }
  return {};
}

Status dropAllCapabilities() {
  Result<CapSets> before = capGet();
  if (!before) return std::unexpected(before.error());
  // Must be read before capset clears the effective set. Without CAP_SETPCAP the kernel refuses
  // bounding set drops, so both the drop and its check are skipped and the bounding set stays as
  // it was.
  const bool canDropBounding = hasEffective(*before, CAP_SETPCAP);
  const int last = lastCapability();

  if (canDropBounding) {
    for (int cap = 0; cap <= last; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        return std::unexpected(
            errnoError("prctl(PR_CAPBSET_DROP, " + std::to_string(cap) + ")", "", errno));
      }
    }
  }
  // EINVAL: a kernel without ambient capabilities, so there are none to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return std::unexpected(errnoError("prctl(PR_CAP_AMBIENT_CLEAR_ALL)", "", errno));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapSets none;
  if (::syscall(SYS_capset, &header, none.data) != 0) {
    return std::unexpected(errnoError("capset", "", errno));
  }

  // Read everything back: a drop that did not take must stop the launch.
  Result<CapSets> after = capGet();
  if (!after) return std::unexpected(after.error());
  for (const auto& d : after->data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      return fail("capset: capabilities still present after dropping them");
    }
  }
  for (int cap = 0; cap <= last; ++cap) {
    // A result of -1, as on a kernel without ambient capabilities, passes; only 1 means the
    // capability is still set.
    const int ambient = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (ambient > 0) return fail("prctl(PR_CAP_AMBIENT): ambient capability still set");
    if (canDropBounding && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 0) {
      return fail("prctl(PR_CAPBSET_READ): bounding set still holds capability " +
                  std::to_string(cap));
    }
  }
  return {};
}

Status closeDescriptorsFrom3(int keep) {
  // close_range (Linux 5.9) in one or two spans around `keep`.
  long rc = 0;
  if (keep < 3) {
    rc = ::syscall(SYS_close_range, 3U, ~0U, 0U);
  } else {
    // With `keep` 7 the spans are 3 to 6 and 8 upwards. With 3 the first span would be 3 to 2,
    // which the kernel rejects with EINVAL, so it is skipped.
    if (keep > 3) rc = ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    if (rc == 0) rc = ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
  }
  if (rc == 0) return {};
  if (errno != ENOSYS) return std::unexpected(errnoError("close_range", "", errno));
  return closeByWalking(keep);
}

}  // namespace tessgate::landlock
