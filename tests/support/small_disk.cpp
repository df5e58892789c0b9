/*
 * Mounts a tmpfs on a fresh temporary folder and sets path only once that has worked, which is how
 * the destructor knows whether there is anything to unmount.
 */
#include "support/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/temp_folder.h"

SmallDisk::SmallDisk(size_t bytes) {
  std::string dir = temp_dir();
  if (dir.empty()) {
    reason = "no temporary folder";
    return;
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason = std::string("mounting a tmpfs is not allowed here: ") + strerror(errno);
    remove_tree(dir);
    return;
  }
  path = dir;
}

SmallDisk::~SmallDisk() {
  if (path.empty()) return;
  // Detached lazily, so a file still open cannot block it; remove_tree then meets only the bare
  // mount point.
  umount2(path.c_str(), MNT_DETACH);  // the files go with the file system
  remove_tree(path);
}
