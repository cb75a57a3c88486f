#!/usr/bin/env python3
"""An archive of many small members, written by Python's tarfile, for the front door's tests and
the benchmark of large archives.

    tarfile_members.py ARCHIVE N

Member k is d{k // 1000:03}/m{k:07}, holding the line "member k", so a directory holds 1,000
members; no directory has a header of its own. Each header is tarfile's own (TarInfo.tobuf, the
pax format tarfile writes by default, which for these names is a plain ustar header), and each
member takes exactly two blocks, so workers write their shares of the archive side by side; the
bytes are those of tarfile.open(ARCHIVE, "w") adding the same members one by one."""
import multiprocessing
import os
import sys
import tarfile

BLOCK = 512
MEMBER = 2 * BLOCK  # a header and one block of data
RECORD = 20 * BLOCK  # tarfile pads the archive to whole records


def member_name(k):
    return "d%03d/m%07d" % (k // 1000, k)


def write_share(args):
    path, first, end = args
    with open(path, "r+b") as out:
        out.seek(first * MEMBER)
        chunk = []
        for k in range(first, end):
            data = b"member %d\n" % k
            info = tarfile.TarInfo(member_name(k))
            info.size = len(data)
            chunk.append(info.tobuf(tarfile.PAX_FORMAT))
            chunk.append(data.ljust(BLOCK, b"\0"))
            if len(chunk) >= 2048:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, n = sys.argv[1], int(sys.argv[2])
    end_blocks = n * MEMBER + 2 * BLOCK
    with open(path, "wb") as out:
        out.truncate((end_blocks + RECORD - 1) // RECORD * RECORD)  # the end blocks and padding are zeros
    jobs = max(1, min(os.cpu_count() or 1, 8, n // 10000 or 1))
    shares = [(path, n * j // jobs, n * (j + 1) // jobs) for j in range(jobs)]
    if jobs == 1:
        write_share(shares[0])
    else:
        with multiprocessing.Pool(jobs) as pool:
            pool.map(write_share, shares)


if __name__ == "__main__":
    main()
