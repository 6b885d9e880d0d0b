#pragma once
// Large fresh buffers backed by huge pages where the system offers them.
//
// The first write to each page of fresh memory costs a page fault. With 4 KiB
// pages a 90 MB buffer takes some 23 000 of them, and where a fault is dear
// (virtual machines, a fault costing tens of microseconds) filling such a
// buffer costs more than computing what goes into it. Advised memory is
// backed by 2 MiB pages instead (Linux transparent huge pages, in both the
// "always" and the "madvise" setting): one fault per 2 MiB.
//
//   Channel out = HugePages::reserved<double>(n); // empty, room for n
//   out.resize(n);                                // or assign(first, last)
//
// Small buffers are left alone (they may share pages with other data, and
// gain nothing), as is every system without the facility.
#include <cstddef>
#include <vector>

namespace HugePages {

// Buffers of at least this many bytes are advised.
constexpr std::size_t threshold = std::size_t(8) << 20;

// Asks for huge pages for the whole 2 MiB pages inside [data, data + bytes),
// before anything is written there. Harmless on memory already in use.
void advise(const void* data, std::size_t bytes);

// An empty vector with room for `count` elements, advised as above.
template <typename T>
std::vector<T> reserved(std::size_t count)
{
    std::vector<T> v;
    v.reserve(count);
    advise(v.data(), count * sizeof(T));
    return v;
}

} // namespace HugePages
