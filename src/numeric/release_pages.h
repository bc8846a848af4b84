// Gives the pages of a large block back to the system on the package's threads,
// just before the block is freed: the kernel takes about a tenth of a second to
// free a gigabyte of word codes on one thread, and about 40 % of that on eight.
// The block's contents are gone afterwards (it reads as zeros), so only its
// owner's last act may call this. Elsewhere than on Linux it does nothing.
#ifndef CORVANE_NUMERIC_RELEASE_PAGES_H
#define CORVANE_NUMERIC_RELEASE_PAGES_H

#include <cstddef>

void release_pages(void* block, std::size_t bytes);

#endif
