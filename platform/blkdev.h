// Request queues, disks, partitions and block devices, and the submission path that carries a
// bio from its submitter to the request function of its disk's queue.
//
// Lifetimes: a request queue, a gendisk and a block_device are reference counted. A disk holds
// its queue once added; a block_device holds its disk; a submitted bio holds its disk until it is
// freed. So a block_device or a bio that outlives del_gendisk/put_disk still points at memory
// that is alive, and I/O through it ends with BLK_STS_IOERR.
//
// Each part has its own header, named as the kernel names its unit: platform/blk_settings.h
// (queue limits and flags), platform/blk_core.h (queue lifetime, submission, plugging),
// platform/genhd.h (disks, partitions, majors), platform/block_dev.h (block devices). This one
// includes them all.
#ifndef SNX_PLATFORM_BLKDEV_H
#define SNX_PLATFORM_BLKDEV_H

#include "platform/blk_core.h"
#include "platform/blk_settings.h"
#include "platform/block_dev.h"
#include "platform/genhd.h"

#endif  // SNX_PLATFORM_BLKDEV_H
