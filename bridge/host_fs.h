// The machine's own file systems on exported devices, as the platform's super blocks see them:
// the finder that platform/super.h asks. A platform device has a host file system when a loop
// device on its export file (found by the loop devices' backing files) is mounted (found in
// /proc/self/mountinfo by the loop device's number). Its block size is the file system's own
// (statfs f_bsize); a sync is syncfs, a freeze FIFREEZE and a thaw FITHAW on its mount point.
//
// The freeze is issued by whichever thread freezes the platform device, which must be one that
// serves no export request (the file system's flush comes back through the export). A freeze
// never outlives its process: a guard process spawned with it thaws the file system when the
// freezing process dies before the thaw (a writer held by a frozen file system cannot be
// killed).
#ifndef SNX_BRIDGE_HOST_FS_H
#define SNX_BRIDGE_HOST_FS_H

#include <string>
#include <vector>

// A mount of the machine, from /proc/self/mountinfo: its file system's "major:minor", where it
// is mounted (unescaped) and its file system's type.
struct machine_mount {
  std::string numbers;
  std::string point;
  std::string type;
};

// The machine's mounts as this process sees them, in the table's order. May sleep.
std::vector<struct machine_mount> machine_mounts();

// Adds / removes an export directory whose files the finder looks for; the first addition
// registers the finder with the platform. May sleep.
void host_fs_add_export(const std::string &dir);
void host_fs_remove_export(const std::string &dir);

// A frozen host file system and its guard.
struct host_freeze;

// Freezes the file system mounted at `mount_point` (its root or any directory of it), with a
// guard that thaws it should this process die first: 0 and *out, or -errno (nothing frozen, the
// error logged). May sleep: the freeze writes the file system out.
int host_freeze_mount(const char *mount_point, struct host_freeze **out);
// Thaws it and lets the guard go: 0 (also when it was thawed meanwhile) or -errno of FITHAW,
// and frees the record either way. May sleep.
int host_thaw_mount(struct host_freeze *f);

#endif  // SNX_BRIDGE_HOST_FS_H
