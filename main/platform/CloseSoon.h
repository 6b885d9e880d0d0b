#pragma once
// Closing a descriptor whose close is slow, off the caller's thread: the
// last descriptor of a large file that has lost its name (a temporary given
// up, an unnamed store) frees the file's blocks and pages as it closes,
// which takes the better part of a second per gigabyte. A run that is
// stopped hands such a descriptor here and returns at once.
//
// One thread of the process closes the large ones in order; it is started on first
// use and finishes what it was handed before the process ends.
namespace CloseSoon {

// Takes over `fd` (nothing for a negative one) and closes it: at once for
// anything but a regular file of 64 MB or more, else on the closer's
// thread. Any thread.
void close(int fd);

// Waits until every descriptor handed over before the call is closed.
// Any thread.
void wait();

} // namespace CloseSoon
