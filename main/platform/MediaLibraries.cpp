#include "platform/MediaLibraries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

// Made by scripts/gen_media_calls.py from MediaCalls.list.
extern "C" {
__attribute__((visibility("hidden"))) extern void* veloran_media_slots[];
__attribute__((visibility("hidden"))) extern const char* const veloran_media_names[];
__attribute__((visibility("hidden"))) extern const unsigned veloran_media_count;
// Called by an entry point's first call: the address of function `index`.
void* veloran_media_resolve(unsigned index);
}

namespace {

std::once_flag g_once;
std::atomic<bool> g_opened { false };

[[noreturn]] void fail(const char* what, const char* why)
{
    std::fprintf(stderr, "Veloran cannot use FFmpeg: %s (%s)\n", what, why ? why : "unknown reason");
    std::fflush(stderr);
    std::abort();
}

void openAll()
{
    std::vector<void*> handles;
    for (const QString& name : MediaLibraries::names()) {
        const QByteArray file = name.toLocal8Bit();
        void* handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            fail(file.constData(), dlerror());
        handles.push_back(handle);
    }
    for (unsigned i = 0; i < veloran_media_count; ++i) {
        void* address = nullptr;
        for (void* handle : handles) {
            if ((address = dlsym(handle, veloran_media_names[i])))
                break;
        }
        if (!address)
            fail(veloran_media_names[i], "not in the libraries opened");
        // Entry points read their slot with a plain load; a thread that still
        // sees the first-call stub comes here and waits for this to end.
        __atomic_store_n(&veloran_media_slots[i], address, __ATOMIC_RELEASE);
    }
    g_opened.store(true, std::memory_order_release);
}

} // namespace

void* veloran_media_resolve(unsigned index)
{
    std::call_once(g_once, openAll);
    return __atomic_load_n(&veloran_media_slots[index], __ATOMIC_ACQUIRE);
}

namespace MediaLibraries {

QStringList names()
{
    return QString::fromLatin1(VELORAN_MEDIA_LIBRARIES).split(QLatin1Char(':'));
}

bool opened()
{
    return g_opened.load(std::memory_order_acquire);
}

} // namespace MediaLibraries
