/* arcvol: a read-only file-system driver that serves the members of a tar archive.

   At "mount" it walks the archive once into an index of member names and data offsets, and
   builds an index by name beside it (name_index.h); "open" looks a name up there, with the
   answer a walk of the list would give, and gives the client a stream of the driver's own on
   the archive; "read" reads from there at the member's data offset plus the client's position.
   The archive is any file the VFS server can open, read like every other stream.

   Every handle a client sends comes back to this process as a bare pointer value that anyone
   may forge, so none is dereferenced before it has been found among the handles this process
   gave out. */
#ifndef ARCVOL_ARCVOL_H
#define ARCVOL_ARCVOL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TAR_BLOCK = 512 };

/* The leading fields of a tar header block, as stored: ASCII, the numbers in octal. The walk
   reads these 157 bytes of each 512-byte block and looks at nothing else: not the checksum, not
   the magic, not the type, not the name prefix of newer formats. */
typedef struct tar_header {
  char filename[100]; /* NUL-terminated when shorter than 100; a zero first byte ends the archive */
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag[1];
} tar_header;

/* One entry of an index: every header of the archive, whatever its type. */
typedef struct tar_file {
  int pos;               /* offset of the member's data in the archive: its header's offset + 512 */
  char name[100];        /* the header's filename, at most 99 bytes of it, NUL-terminated */
  char* dev;             /* the archive's path: the mount request itself, shared by every entry */
  struct tar_file* next; /* toward the start of the archive: the head is the last header read */
} tar_file;

/* One per successful "open"; its address is the open-file handle. Reads never change it, so reads
   of one handle may be served at once. */
typedef struct open_file_info {
  FILE* access_file; /* a stream of the driver's own on the archive, for this open alone; read
                        through copies, its own position stays 0 */
  int base_pos;      /* the pos of the index entry that was opened */
} open_file_info;

/* The value of the first 11 characters of in as an octal number, modulo 2^32. Nothing is
   checked: a space or any other byte counts as its code minus that of "0". */
size_t getsize(const char* in);

/* Opens the archive at dev and returns the head of its index: null for an archive whose first
   header has an empty name. When error is not null it is set to 0, to ARCVOL_NO_ARCHIVE when dev
   cannot be opened, or to ARCVOL_NO_MEMORY when the heap cannot hold the whole index; the index
   is null then. */
tar_file* get_file_list(char* dev, int* error);

/* The entry "open" serves for name: the first of the list from head whose name equals name up
   to its first NUL byte, the latest of its copies in the archive; null when none does. */
tar_file* walk_index(tar_file* head, const char* name);

/* Frees every entry of an index that is given up. */
void free_file_list(tar_file* head);

/* Reads size bytes of the archive from position at into into, with the stream's driver and
   handle but not its position: the stream is never moved, so reads of one stream may run at
   once. A read the archive's driver answers with fewer bytes is continued at the advanced
   position, until size bytes are there or a read delivers none (the end of the archive) or the
   position would pass the last one a request can name, or the heap has no room for a request:
   then *unsent, where unsent is not null, is 1 (else 0). Returns the bytes delivered, never more
   than size. A size of 0 still sends the one 0-byte read. */
size_t read_archive(const FILE* archive, int64_t at, void* into, size_t size, int* unsent);

enum {
  ARCVOL_NOT_FOUND = 1,  /* "open": no member of that name */
  ARCVOL_NO_ARCHIVE = 2, /* "mount": the archive file cannot be opened */
  ARCVOL_NO_MEMORY = 3,  /* "mount": no room for the index or for keeping its handle */
};

/* The handlers, registered as "mount", "open" and "read". */
void arcvol_mount(void* buf);
void open(void* buf);
void read(void* buf);

#ifdef __cplusplus
}
#endif

#endif
