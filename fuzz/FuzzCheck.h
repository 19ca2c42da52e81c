#pragma once

#include "trust/Sha256.h"

#include <QtGlobal>

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// What every fuzz target shares: a broken promise stops the run as a crash does, and the heap a
// parse takes is measured against the input's size.

#define FUZZ_CHECK(condition) ((condition) ? void(0) : Fuzz::Broken(#condition, __FILE__, __LINE__))

namespace Fuzz {

[[noreturn]] inline void Broken(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, what);
    std::abort();
}

// Whether a parse of an input of inputSize bytes held at most perInputByte heap bytes for each
// of them, and slack more; says by how much it did not.
inline bool HeapWithin(qint64 peak, qint64 inputSize, qint64 perInputByte, qint64 slack)
{
    const qint64 bound = inputSize * perInputByte + slack;
    if (peak > bound)
        std::fprintf(stderr, "heap peak %lld bytes for %lld input bytes, bound %lld\n",
                     static_cast<long long>(peak), static_cast<long long>(inputSize),
                     static_cast<long long>(bound));
    return peak <= bound;
}

// The most heap bytes held at once, counted from the moment it is made: every allocation and
// release passes the sanitizer's hooks, which are installed once per process.
class MemoryPeak final
{
public:
    MemoryPeak()
    {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
        Q_UNUSED(installed);
        Live().store(0);
        Peak().store(0);
        Watching().store(true);
    }
    ~MemoryPeak() { Watching().store(false); }
    MemoryPeak(const MemoryPeak &) = delete;
    MemoryPeak &operator=(const MemoryPeak &) = delete;

    qint64 Bytes() const { return Peak().load(); }

private:
    static std::atomic<qint64> &Live()
    {
        static std::atomic<qint64> live{0};
        return live;
    }
    static std::atomic<qint64> &Peak()
    {
        static std::atomic<qint64> peak{0};
        return peak;
    }
    static std::atomic<bool> &Watching()
    {
        static std::atomic<bool> watching{false};
        return watching;
    }
    static void OnMalloc(const volatile void *, size_t size)
    {
        if (!Watching().load())
            return;
        const qint64 live = Live().fetch_add(qint64(size)) + qint64(size);
        qint64 peak = Peak().load();
        while (live > peak && !Peak().compare_exchange_weak(peak, live)) {
        }
    }
    static void OnFree(const volatile void *pointer)
    {
        if (Watching().load() && pointer != nullptr)
            Live().fetch_sub(
                qint64(__sanitizer_get_allocated_size(const_cast<const void *>(pointer))));
    }
};

} // namespace Fuzz

// OpenSSL sets its digests up at their first use, once per process: done before the first input,
// so that no parse is charged for it.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    CSha256::Of(QByteArray("x"));
    return 0;
}
