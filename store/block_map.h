// Mapping a session's blocks onto the backing file: 131072-byte slots handed out in the order
// chunks are first written, zero-filled when handed out, found through the worker's extent map.
// The file has no header or index: it is scratch space for the life of the worker.
#ifndef SNX_STORE_BLOCK_MAP_H
#define SNX_STORE_BLOCK_MAP_H

#include "platform/bio.h"
#include "platform/fs.h"
#include "session/session.h"
#include "store/extent.h"
#include "store/kfc.h"

// All run in the worker thread and sleep; `pos` is the worker's next free slot, `em` its map.
// Serves every segment of `bio` and completes it.
void processBIO(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio);
// Byte counts; (u32)-1 never equals a segment's length.
u32 processBVEC(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                unsigned long long rw, sector_t sector, struct bio_vec *bvec);
u32 processBlocks(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                  struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                  unsigned long long rw, sector_t sector, struct bio_vec *bvec);
u32 processBlock(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                 struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                 unsigned long long rw, unsigned long long blk, struct bio_vec *bvec);
u32 processSectors(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                   struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                   unsigned long long rw, sector_t sector, struct bio_vec *bvec);
struct user_buffer *pickUB(struct cow_session *cs, unsigned long long rw, loff_t file_pos,
                           unsigned int len, struct user_buffer *ubread,
                           struct user_buffer *ubwrite);
// 1 when count * size bytes from file offset pos read as zeros, 0 on failure.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

#endif  // SNX_STORE_BLOCK_MAP_H
