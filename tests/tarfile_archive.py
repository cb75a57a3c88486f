#!/usr/bin/env python3
"""Archives written and read by Python's tarfile module, for the archive driver's tests.

    tarfile_archive.py create FORMAT ARCHIVE DIR NAME...   NAME... (paths under DIR, directories
                                                            with what they hold) into ARCHIVE;
                                                            FORMAT is gnu, pax or ustar
    tarfile_archive.py append FORMAT ARCHIVE DIR NAME...   the same, after what ARCHIVE holds
    tarfile_archive.py list ARCHIVE                         one line per member, in archive order:
                                                            DATA_OFFSET SIZE REGULAR NAME

In a listing, REGULAR is 1 for a regular file and NAME is the member's whole name as tarfile
resolves it (GNU long names and pax paths included). Extension headers are not members: they show
only in where the data of the member after them starts."""
import sys
import tarfile

FORMATS = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def write(mode, fmt, archive, root, names):
    with tarfile.open(archive, mode, format=FORMATS[fmt]) as tar:
        for name in names:
            tar.add(f"{root}/{name}", arcname=name)


def list_members(archive):
    with tarfile.open(archive) as tar:
        for m in tar:
            if "\n" in m.name:
                sys.exit(f"{archive}: a member name holds a newline")
            print(m.offset_data, m.size, int(m.isreg()), m.name)


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] in ("create", "append"):
        write("w" if sys.argv[1] == "create" else "a", sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif len(sys.argv) == 3 and sys.argv[1] == "list":
        list_members(sys.argv[2])
    else:
        sys.exit(__doc__)
