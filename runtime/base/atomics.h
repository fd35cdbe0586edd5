// Loads, stores and counters on plain fields that several threads touch, named by their memory
// order so that a reader sees at each use what it pairs with. The fields stay plain (records are
// aggregates and zero-initialised); a field is then touched only through these or under its lock.
//
// The stored value's type follows the field (a literal 0 fills a uint64_t). Loads and stores take
// any field a lock-free atomic can hold, floats too; the counters take integers.
#pragma once

#include <type_traits>

template <class T>
inline T rt_load_relaxed(const T* p) {
    T v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}
template <class T>
inline T rt_load_acquire(const T* p) {
    T v;
    __atomic_load(p, &v, __ATOMIC_ACQUIRE);
    return v;
}
template <class T>
inline void rt_store_relaxed(T* p, std::type_identity_t<T> v) {
    __atomic_store(p, &v, __ATOMIC_RELAXED);
}
template <class T>
inline void rt_store_release(T* p, std::type_identity_t<T> v) {
    __atomic_store(p, &v, __ATOMIC_RELEASE);
}
// A counter any thread adds to, read for statistics only.
template <class T>
inline void rt_add_relaxed(T* p, std::type_identity_t<T> v) {
    __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
// A counter with one writer: a plain add published whole, with no locked instruction; readers may
// see a value a little old.
template <class T>
inline void rt_add_one_writer(T* p, std::type_identity_t<T> v) {
    __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + v, __ATOMIC_RELAXED);
}
// Reads a counter and clears it in one step, so that no add is lost between the two.
template <class T>
inline T rt_take_relaxed(T* p) {
    return __atomic_exchange_n(p, T{}, __ATOMIC_RELAXED);
}
